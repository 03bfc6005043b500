// libusb implementation of the USB seam. The only file that includes libusb.
//
// One libusb context serves the whole process. Every transfer is an
// asynchronous one that the calling thread drives with libusb's event loop
// until its callback has run: the interrupt read so that a stop request can
// cancel it while the owning thread goes on with bulk traffic on the other
// endpoints, bulk transfers so that their completion is ordered with the
// listener's event loop (see run()).
#include "tavro/usb.hpp"

#include <libusb.h>

#include <atomic>
#include <climits>
#include <memory>
#include <set>
#include <utility>

namespace tavro::usb {
namespace {

// Made on the first call that needs USB, not before: libusb_init reads the
// bus and may start a thread, which a process that never asks for a camera
// should not pay for. A failed init is tried again on the next call.
// The context is never torn down: a background reader may still be inside
// libusb's event loop while the process exits, and libusb_exit under it would
// pull the context away mid-call.
libusb_context* process_context() {
  static libusb_context* const ctx = [] {
    libusb_context* c = nullptr;
    if (const int r = libusb_init(&c); r < 0) throw UsbError(r);
    return c;
  }();
  return ctx;
}

void check(int r) {
  if (r == LIBUSB_ERROR_TIMEOUT) throw UsbTimeout();
  if (r < 0) throw UsbError(r);
}

int checked_length(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw UsbError(kErrorInvalidParam);
  return static_cast<int>(n);
}

struct ConfigFree {
  void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
struct TransferFree {
  void operator()(libusb_transfer* t) const { libusb_free_transfer(t); }
};

void put_extra(std::vector<std::uint8_t>& b, const unsigned char* extra, int length) {
  if (extra != nullptr && length > 0) b.insert(b.end(), extra, extra + length);
}

// The device descriptor's bytes, as the device gave them to libusb.
std::vector<std::uint8_t> device_bytes(const libusb_device_descriptor& d) {
  return {d.bLength,
          d.bDescriptorType,
          static_cast<std::uint8_t>(d.bcdUSB),
          static_cast<std::uint8_t>(d.bcdUSB >> 8),
          d.bDeviceClass,
          d.bDeviceSubClass,
          d.bDeviceProtocol,
          d.bMaxPacketSize0,
          static_cast<std::uint8_t>(d.idVendor),
          static_cast<std::uint8_t>(d.idVendor >> 8),
          static_cast<std::uint8_t>(d.idProduct),
          static_cast<std::uint8_t>(d.idProduct >> 8),
          static_cast<std::uint8_t>(d.bcdDevice),
          static_cast<std::uint8_t>(d.bcdDevice >> 8),
          d.iManufacturer,
          d.iProduct,
          d.iSerialNumber,
          d.bNumConfigurations};
}

void put_endpoint(std::vector<std::uint8_t>& b, const libusb_endpoint_descriptor& ep) {
  b.insert(b.end(), {ep.bLength, ep.bDescriptorType, ep.bEndpointAddress, ep.bmAttributes,
                     static_cast<std::uint8_t>(ep.wMaxPacketSize),
                     static_cast<std::uint8_t>(ep.wMaxPacketSize >> 8), ep.bInterval});
  if (ep.bLength >= 9) b.insert(b.end(), {ep.bRefresh, ep.bSynchAddress});
  put_extra(b, ep.extra, ep.extra_length);
}

// The configuration descriptor's bytes in wire order, as the device gave
// them to libusb: every descriptor's fields, then what libusb keeps as its
// "extra" (class and vendor descriptors after it).
std::vector<std::uint8_t> config_bytes(const libusb_config_descriptor& c) {
  std::vector<std::uint8_t> b = {
      c.bLength,        c.bDescriptorType, 0,         0, c.bNumInterfaces, c.bConfigurationValue,
      c.iConfiguration, c.bmAttributes,    c.MaxPower};
  put_extra(b, c.extra, c.extra_length);
  for (int i = 0; i < c.bNumInterfaces; ++i) {
    const libusb_interface& itf = c.interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      b.insert(b.end(), {alt.bLength, alt.bDescriptorType, alt.bInterfaceNumber,
                         alt.bAlternateSetting, alt.bNumEndpoints, alt.bInterfaceClass,
                         alt.bInterfaceSubClass, alt.bInterfaceProtocol, alt.iInterface});
      put_extra(b, alt.extra, alt.extra_length);
      for (int e = 0; e < alt.bNumEndpoints; ++e) put_endpoint(b, alt.endpoint[e]);
    }
  }
  b[2] = static_cast<std::uint8_t>(b.size());
  b[3] = static_cast<std::uint8_t>(b.size() >> 8);
  return b;
}

ConfigDescriptor copy_config(const libusb_config_descriptor& c) {
  ConfigDescriptor out;
  out.value = c.bConfigurationValue;
  out.raw = config_bytes(c);
  for (int i = 0; i < c.bNumInterfaces; ++i) {
    const libusb_interface& itf = c.interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      InterfaceDescriptor d;
      d.number = alt.bInterfaceNumber;
      d.alternate_setting = alt.bAlternateSetting;
      d.interface_class = alt.bInterfaceClass;
      d.interface_subclass = alt.bInterfaceSubClass;
      d.interface_protocol = alt.bInterfaceProtocol;
      d.endpoints.reserve(alt.bNumEndpoints);
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        d.endpoints.push_back(
            {ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize, ep.bInterval});
      }
      out.interfaces.push_back(std::move(d));
    }
  }
  return out;
}

// How an interrupt read learns that its transfer came back. libusb reads
// `libusb_flag` under its own event lock, which is also held while the
// callback runs; this thread reads `done` outside libusb's locks while another
// thread's event loop may be running the callback, so that one is atomic.
struct Completion {
  int libusb_flag = 0;
  std::atomic<bool> done{false};
};

void mark_completed(libusb_transfer* t) {
  auto* c = static_cast<Completion*>(t->user_data);
  c->libusb_flag = 1;
  c->done.store(true, std::memory_order_release);
}

class LibusbHandle final : public DeviceHandle {
 public:
  explicit LibusbHandle(libusb_device_handle* h) : h_(h) {}

  ~LibusbHandle() override {
    for (const std::uint8_t n : claimed_) libusb_release_interface(h_, n);
    libusb_close(h_);
  }

  std::vector<std::uint8_t> string_descriptor(std::uint8_t index) override {
    unsigned char buf[255];
    // Descriptor 0 lists the language IDs; the first one is the device's own.
    int r = libusb_get_string_descriptor(h_, 0, 0, buf, sizeof buf);
    check(r);
    languages_.assign(buf, buf + r);
    if (r < 4 || buf[1] != LIBUSB_DT_STRING) throw UsbError(kErrorIo);
    const auto lang = static_cast<std::uint16_t>(buf[2] | (buf[3] << 8));
    r = libusb_get_string_descriptor(h_, index, lang, buf, sizeof buf);
    check(r);
    if (r < 2 || buf[1] != LIBUSB_DT_STRING) throw UsbError(kErrorIo);
    // The length byte and the transfer length may disagree; trust neither
    // beyond the other.
    const int end = buf[0] < r ? buf[0] : r;
    if (end <= 2) return {};
    return std::vector<std::uint8_t>(buf + 2, buf + end);
  }

  std::vector<std::uint8_t> string_languages() override { return languages_; }

  ConfigDescriptor active_config() override {
    libusb_config_descriptor* raw = nullptr;
    check(libusb_get_active_config_descriptor(libusb_get_device(h_), &raw));
    const std::unique_ptr<libusb_config_descriptor, ConfigFree> cfg(raw);
    return copy_config(*cfg);
  }

  void set_configuration(int value) override { check(libusb_set_configuration(h_, value)); }

  bool kernel_driver_active(std::uint8_t interface_number) override {
    const int r = libusb_kernel_driver_active(h_, interface_number);
    check(r);
    return r == 1;
  }

  void detach_kernel_driver(std::uint8_t interface_number) override {
    check(libusb_detach_kernel_driver(h_, interface_number));
  }

  void claim_interface(std::uint8_t interface_number) override {
    check(libusb_claim_interface(h_, interface_number));
    claimed_.insert(interface_number);
  }

  void release_interface(std::uint8_t interface_number) override {
    claimed_.erase(interface_number);
    check(libusb_release_interface(h_, interface_number));
  }

  std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                         unsigned timeout_ms) override {
    // libusb's signature is not const-correct; an OUT transfer only reads.
    auto* bytes = const_cast<unsigned char*>(data.data());
    // A time-out after part of the data went out is still a time-out.
    return transfer_outcome(
        run(LIBUSB_TRANSFER_TYPE_BULK, endpoint, bytes, data.size(), timeout_ms, {}));
  }

  std::size_t bulk_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                        unsigned timeout_ms) override {
    return transfer_outcome(
        run(LIBUSB_TRANSFER_TYPE_BULK, endpoint, buf.data(), buf.size(), timeout_ms, {}));
  }

  std::size_t interrupt_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                             unsigned timeout_ms, StopToken stop) override {
    if (stop.stop_requested()) throw UsbError(kErrorInterrupted);
    const Outcome o =
        run(LIBUSB_TRANSFER_TYPE_INTERRUPT, endpoint, buf.data(), buf.size(), timeout_ms, stop);
    // Where libusb times a transfer out itself (macOS), a packet can land
    // just before the abort: what arrived is kept, not dropped.
    if (o.status == LIBUSB_TRANSFER_TIMED_OUT && o.length > 0) return o.length;
    // Only a stop cancels an interrupt read.
    if (o.status == LIBUSB_TRANSFER_CANCELLED) throw UsbError(kErrorInterrupted);
    return transfer_outcome(o);
  }

  void clear_halt(std::uint8_t endpoint) override { check(libusb_clear_halt(h_, endpoint)); }

  void reset_device() override { check(libusb_reset_device(h_)); }

 private:
  struct Outcome {
    libusb_transfer_status status;
    std::size_t length;
  };

  // One transfer on libusb's asynchronous API, waited for on this thread.
  //
  // Bulk transfers go this way too, not through libusb_bulk_transfer: while
  // the event listener runs libusb's event loop on its thread, a synchronous
  // call's completion flag is set there and read here without a lock that
  // orders the two, so the freeing of the transfer could race with libusb's
  // last writes to it (ThreadSanitizer saw it). Here the flag is atomic and
  // set last, in the callback, after which libusb no longer touches the
  // transfer.
  Outcome run(unsigned char type, std::uint8_t endpoint, unsigned char* data, std::size_t size,
              unsigned timeout_ms, const StopToken& stop) {
    const int length = checked_length(size);
    const std::unique_ptr<libusb_transfer, TransferFree> transfer(libusb_alloc_transfer(0));
    if (!transfer) throw UsbError(kErrorNoMem);
    libusb_transfer* const t = transfer.get();
    Completion completed;
    libusb_fill_bulk_transfer(t, h_, endpoint, data, length, mark_completed, &completed,
                              timeout_ms);
    t->type = type;
    check(libusb_submit_transfer(t));
    wait_for(t, &completed, stop);
    // From here libusb no longer holds the transfer; freeing it is safe.
    return {t->status, static_cast<std::size_t>(t->actual_length)};
  }

  // A transfer's outcome as libusb's synchronous calls report it.
  static std::size_t transfer_outcome(const Outcome& o) {
    switch (o.status) {
      case LIBUSB_TRANSFER_COMPLETED:
        return o.length;
      case LIBUSB_TRANSFER_TIMED_OUT:
        throw UsbTimeout();
      case LIBUSB_TRANSFER_STALL:
        throw UsbError(kErrorPipe);
      case LIBUSB_TRANSFER_NO_DEVICE:
        throw UsbError(kErrorNoDevice);
      case LIBUSB_TRANSFER_OVERFLOW:
        throw UsbError(kErrorOverflow);
      default:  // an error, or a cancel that no one asked for
        throw UsbError(kErrorIo);
    }
  }

  // Runs libusb's events until the transfer's callback has run. Another
  // thread may be handling events at the same time (the listener's read
  // does); libusb then wakes this one when any transfer completes.
  static void wait_for(libusb_transfer* t, Completion* completed, const StopToken& stop) {
    libusb_context* const ctx = process_context();
    {
      // Fires at once when the stop already came. Its destructor waits for a
      // cancel that is running on the stopping thread, so no cancel can
      // reach the transfer after this scope.
      const StopCallback cancel_on_stop(stop, [t] { libusb_cancel_transfer(t); });
      while (!completed->done.load(std::memory_order_acquire)) {
        timeval tv{1, 0};
        const int r = libusb_handle_events_timeout_completed(ctx, &tv, &completed->libusb_flag);
        if (r == LIBUSB_ERROR_INTERRUPTED) continue;
        // The loop failed for another reason: cancel, and keep handling
        // events until libusb hands the transfer back.
        if (r < 0) libusb_cancel_transfer(t);
      }
    }
  }

  libusb_device_handle* h_;
  std::set<std::uint8_t> claimed_;
  std::vector<std::uint8_t> languages_;  // the language list the last string read began with
};

class LibusbDevice final : public Device {
 public:
  LibusbDevice(libusb_device* d, const libusb_device_descriptor& desc)
      : d_(libusb_ref_device(d)),
        bus_(libusb_get_bus_number(d)),
        address_(libusb_get_device_address(d)),
        descriptor_{desc.idVendor, desc.idProduct, desc.iSerialNumber},
        raw_(device_bytes(desc)) {}
  ~LibusbDevice() override { libusb_unref_device(d_); }
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  std::uint8_t bus_number() const override { return bus_; }
  std::uint8_t address() const override { return address_; }
  DeviceDescriptor descriptor() const override { return descriptor_; }
  std::vector<std::uint8_t> raw_descriptor() const override { return raw_; }

  std::shared_ptr<DeviceHandle> open() override {
    libusb_device_handle* h = nullptr;
    check(libusb_open(d_, &h));
    return std::make_shared<LibusbHandle>(h);
  }

 private:
  libusb_device* d_;
  std::uint8_t bus_;
  std::uint8_t address_;
  DeviceDescriptor descriptor_;
  std::vector<std::uint8_t> raw_;
};

struct DeviceListFree {
  void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};

class LibusbBackend final : public Backend {
 public:
  std::vector<std::shared_ptr<Device>> devices(std::uint16_t vendor_id) override {
    libusb_device** raw = nullptr;
    const ssize_t n = libusb_get_device_list(process_context(), &raw);
    if (n < 0) throw UsbError(static_cast<int>(n));
    const std::unique_ptr<libusb_device*, DeviceListFree> list(raw);
    std::vector<std::shared_ptr<Device>> out;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor desc{};
      // A device whose descriptor cannot be read is not one we can drive.
      if (libusb_get_device_descriptor(list.get()[i], &desc) < 0) continue;
      if (desc.idVendor != vendor_id) continue;
      out.push_back(std::make_shared<LibusbDevice>(list.get()[i], desc));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<Backend> libusb_backend() {
  // No libusb call here: the context is made by the first listing, so that
  // an init failure is that request's error.
  static const std::shared_ptr<Backend> backend = std::make_shared<LibusbBackend>();
  return backend;
}

}  // namespace tavro::usb
