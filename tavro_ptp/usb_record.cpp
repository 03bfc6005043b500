// The recording backend: a decorator of the USB seam whose devices and
// handles pass every call to the wrapped backend and write what went over the
// wire as usbmon events in a pcapng file (record_sink.hpp).
#include "tavro/usb_record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "record_ptp.hpp"
#include "record_sink.hpp"
#include "tavro/atomic_file.hpp"
#include "tavro/bytes.hpp"
#include "tavro/constants.hpp"

namespace tavro::usb {

namespace {

constexpr std::int32_t kLinuxEIO = 5;

// Standard requests, as the recording shows the seam's calls.
constexpr std::uint8_t kRequestInStandardDevice = 0x80;
constexpr std::uint8_t kRequestOutStandardDevice = 0x00;
constexpr std::uint8_t kRequestOutStandardEndpoint = 0x02;
constexpr std::uint8_t kRequestOutClassOther = 0x23;  // a hub's port
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint8_t kFeaturePortReset = 4;
constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfig = 2;
constexpr std::uint8_t kDescriptorString = 3;
constexpr std::uint16_t kLangEnglishUs = 0x0409;
// Linux gives a bus's root hub address 1, so a port reset is shown as sent to this address and not
// to the device being reset.
constexpr std::uint8_t kRootHubAddress = 1;

Setup setup_packet(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                   std::uint16_t index, std::uint16_t length) {
  Setup s{};
  s[0] = request_type;
  s[1] = request;
  store_u16(s.data() + 2, value);
  store_u16(s.data() + 4, index);
  store_u16(s.data() + 6, length);
  return s;
}

// The device descriptor from what the seam tells of it, for a backend that
// keeps not the device's own bytes; the rest is what every high-speed device
// of one configuration says, strings not named.
std::vector<std::uint8_t> device_descriptor_bytes(const DeviceDescriptor& d) {
  std::vector<std::uint8_t> b(18, 0);
  b[0] = 18;
  b[1] = kDescriptorDevice;
  store_u16(b.data() + 2, 0x0200);
  b[7] = 64;
  store_u16(b.data() + 8, d.vendor_id);
  store_u16(b.data() + 10, d.product_id);
  b[16] = d.serial_index;
  b[17] = 1;
  return b;
}

// The configuration descriptor with its interfaces and endpoints in wire
// order.
std::vector<std::uint8_t> config_descriptor_bytes(const ConfigDescriptor& c) {
  std::vector<std::uint8_t> b(9, 0);
  std::set<std::uint8_t> numbers;
  for (const auto& intf : c.interfaces) {
    numbers.insert(intf.number);
    b.insert(b.end(), {9, 4, intf.number, intf.alternate_setting,
                       static_cast<std::uint8_t>(intf.endpoints.size()), intf.interface_class,
                       intf.interface_subclass, intf.interface_protocol, 0});
    for (const auto& ep : intf.endpoints) {
      b.insert(b.end(),
               {7, 5, ep.address, ep.attributes, static_cast<std::uint8_t>(ep.max_packet_size),
                static_cast<std::uint8_t>(ep.max_packet_size >> 8), ep.interval});
    }
  }
  b[0] = 9;
  b[1] = kDescriptorConfig;
  store_u16(b.data() + 2, static_cast<std::uint16_t>(b.size()));
  b[4] = static_cast<std::uint8_t>(numbers.size());
  b[5] = c.value;
  b[7] = 0x80;
  return b;
}

// Runs a seam call as one transfer: its submission is written before the
// call, its completion after it, whether the call returns or throws (a throw
// passes on unchanged). `finish` puts what a returning call gave into `t`.
template <typename Call, typename Finish>
auto recorded(Sink& sink, Transfer t, Call&& call, Finish&& finish) -> decltype(call()) {
  using Result = decltype(call());
  const std::uint64_t id = sink.submit(t);
  try {
    if constexpr (std::is_void_v<Result>) {
      call();
      sink.complete(id, t);
    } else {
      Result result = call();
      finish(t, result);
      sink.complete(id, t);
      return result;
    }
  } catch (const UsbError& e) {
    t.status = usbmon_status(e.code());
    sink.complete(id, t);
    throw;
  } catch (...) {
    t.status = -kLinuxEIO;
    sink.complete(id, t);
    throw;
  }
}

constexpr auto kNothing = [](Transfer&, auto&&...) {};

// A GET_DESCRIPTOR request to the device.
Transfer get_descriptor(std::uint16_t bus, std::uint8_t address, std::uint8_t type,
                        std::uint8_t index, std::uint16_t language, std::uint16_t asked) {
  Transfer t;
  t.type = TransferType::kControl;
  t.endpoint = 0x80;
  t.bus = bus;
  t.device = address;
  t.setup = setup_packet(kRequestInStandardDevice, kGetDescriptor,
                         static_cast<std::uint16_t>((type << 8) | index), language, asked);
  t.asked = asked;
  return t;
}

// A descriptor the device gave, as one exchange.
void record_descriptor(Sink& sink, Transfer t, std::span<const std::uint8_t> bytes) {
  t.in = bytes;
  t.done = static_cast<std::uint32_t>(bytes.size());
  sink.exchange(t);
}

class RecordingHandle final : public DeviceHandle {
 public:
  RecordingHandle(std::shared_ptr<DeviceHandle> inner, std::shared_ptr<Sink> sink,
                  std::uint16_t bus, std::uint8_t address, std::uint8_t serial_index)
      : inner_(std::move(inner)),
        sink_(std::move(sink)),
        bus_(bus),
        address_(address),
        serial_index_(serial_index) {}

  // As libusb reads a string: the language list (string 0) first, then the
  // string in the first language it names.
  std::vector<std::uint8_t> string_descriptor(std::uint8_t index) override {
    const std::uint64_t list_id =
        sink_->submit(get_descriptor(bus_, address_, kDescriptorString, 0, 0, 255));
    std::vector<std::uint8_t> units;
    try {
      units = inner_->string_descriptor(index);
    } catch (const UsbError& e) {
      Transfer t = get_descriptor(bus_, address_, kDescriptorString, 0, 0, 255);
      t.status = usbmon_status(e.code());
      sink_->complete(list_id, t);
      throw;
    }
    std::vector<std::uint8_t> languages = inner_->string_languages();
    // A backend that keeps no list (the simulated cameras) offers US English.
    if (languages.size() < 4)
      languages = {4, kDescriptorString, static_cast<std::uint8_t>(kLangEnglishUs),
                   static_cast<std::uint8_t>(kLangEnglishUs >> 8)};
    record_descriptor_read(list_id, get_descriptor(bus_, address_, kDescriptorString, 0, 0, 255),
                           languages);
    const auto language = static_cast<std::uint16_t>(languages[2] | (languages[3] << 8));
    const std::size_t n = std::min<std::size_t>(units.size(), 253);
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(n + 2), kDescriptorString};
    bytes.insert(bytes.end(), units.begin(), units.begin() + static_cast<std::ptrdiff_t>(n));
    if (index != 0 && index == serial_index_ && sink_->anonymous()) anonymize(bytes);
    record_descriptor(
        *sink_, get_descriptor(bus_, address_, kDescriptorString, index, language, 255), bytes);
    return units;
  }

  std::vector<std::uint8_t> string_languages() override { return inner_->string_languages(); }

  ConfigDescriptor active_config() override {
    ConfigDescriptor c = inner_->active_config();
    describe_config(c);
    return c;
  }

  void set_configuration(int value) override {
    recorded(
        *sink_,
        control_out(setup_packet(kRequestOutStandardDevice, kSetConfiguration,
                                 static_cast<std::uint16_t>(value < 0 ? 0 : value), 0, 0),
                    address_),
        [&] { inner_->set_configuration(value); }, kNothing);
  }

  // Claiming and the kernel driver are the operating system's business: no
  // transfer goes over the wire for them.
  bool kernel_driver_active(std::uint8_t n) override { return inner_->kernel_driver_active(n); }
  void detach_kernel_driver(std::uint8_t n) override { inner_->detach_kernel_driver(n); }
  void claim_interface(std::uint8_t n) override { inner_->claim_interface(n); }
  void release_interface(std::uint8_t n) override { inner_->release_interface(n); }

  std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                         unsigned timeout_ms) override {
    Transfer t = transfer(TransferType::kBulk, endpoint, data.size());
    t.out = data;
    return recorded(
        *sink_, t, [&] { return inner_->bulk_write(endpoint, data, timeout_ms); },
        [](Transfer& x, std::size_t n) { x.done = static_cast<std::uint32_t>(n); });
  }

  std::size_t bulk_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                        unsigned timeout_ms) override {
    return recorded(
        *sink_, transfer(TransferType::kBulk, endpoint, buf.size()),
        [&] { return inner_->bulk_read(endpoint, buf, timeout_ms); },
        [&](Transfer& t, std::size_t n) { received(t, buf, n); });
  }

  std::size_t interrupt_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                             unsigned timeout_ms, StopToken stop) override {
    Transfer t = transfer(TransferType::kInterrupt, endpoint, buf.size());
    t.interval = interval_of(endpoint);
    return recorded(
        *sink_, t,
        [&] { return inner_->interrupt_read(endpoint, buf, timeout_ms, std::move(stop)); },
        [&](Transfer& x, std::size_t n) { received(x, buf, n); });
  }

  void clear_halt(std::uint8_t endpoint) override {
    // CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
    recorded(
        *sink_,
        control_out(setup_packet(kRequestOutStandardEndpoint, kClearFeature, 0, endpoint, 0),
                    address_),
        [&] { inner_->clear_halt(endpoint); }, kNothing);
  }

  // A port reset goes to the hub the device hangs on, as usbmon shows it:
  // SET_FEATURE(PORT_RESET) to the bus's root hub. The seam does not say
  // which port; the request names port 0.
  void reset_device() override {
    recorded(
        *sink_,
        control_out(setup_packet(kRequestOutClassOther, kSetFeature, kFeaturePortReset, 0, 0),
                    kRootHubAddress),
        [&] { inner_->reset_device(); }, kNothing);
  }

  // The configuration's descriptor, once per device and file.
  void describe_config(const ConfigDescriptor& c) {
    {
      std::lock_guard lock(intervals_mutex_);
      for (const auto& i : c.interfaces) {
        for (const auto& ep : i.endpoints) {
          if ((ep.attributes & 3u) == 3u) intervals_[ep.address] = ep.interval;
        }
      }
    }
    if (!sink_->first_description(bus_, address_, kDescriptorConfig)) return;
    const std::vector<std::uint8_t> bytes = c.raw.size() >= 9 ? c.raw : config_descriptor_bytes(c);
    record_descriptor(*sink_,
                      get_descriptor(bus_, address_, kDescriptorConfig, 0, 0,
                                     static_cast<std::uint16_t>(bytes.size())),
                      bytes);
  }

 private:
  Transfer transfer(TransferType type, std::uint8_t endpoint, std::size_t asked) const {
    Transfer t;
    t.type = type;
    t.endpoint = endpoint;
    t.bus = bus_;
    t.device = address_;
    t.asked = static_cast<std::uint32_t>(asked);
    return t;
  }

  // A serial string descriptor with the serial's stand-in in its code units.
  static void anonymize(std::vector<std::uint8_t>& descriptor) {
    std::string serial;
    for (std::size_t at = 2; at + 1 < descriptor.size(); at += 2) {
      serial += static_cast<char>(descriptor[at]);
    }
    const std::string text = stand_in(serial);
    for (std::size_t i = 0; i < text.size(); ++i) {
      descriptor[2 + 2 * i] = static_cast<std::uint8_t>(text[i]);
      descriptor[3 + 2 * i] = 0;
    }
  }

  void record_descriptor_read(std::uint64_t id, Transfer t, std::span<const std::uint8_t> bytes) {
    t.in = bytes;
    t.done = static_cast<std::uint32_t>(bytes.size());
    sink_->complete(id, t);
  }

  static void received(Transfer& t, std::span<const std::uint8_t> buf, std::size_t n) {
    t.in = buf.first(n);
    t.done = static_cast<std::uint32_t>(n);
  }

  Transfer control_out(const Setup& setup, std::uint8_t device) const {
    Transfer t = transfer(TransferType::kControl, 0x00, 0);
    t.device = device;
    t.setup = setup;
    return t;
  }

  std::uint8_t interval_of(std::uint8_t endpoint) {
    std::lock_guard lock(intervals_mutex_);
    const auto it = intervals_.find(endpoint);
    return it == intervals_.end() ? 0 : it->second;
  }

  std::shared_ptr<DeviceHandle> inner_;
  std::shared_ptr<Sink> sink_;
  std::uint16_t bus_;
  std::uint8_t address_;
  std::uint8_t serial_index_;                       // iSerialNumber
  // The listener's thread reads them while the driver's may read the
  // configuration anew.
  std::mutex intervals_mutex_;
  std::map<std::uint8_t, std::uint8_t> intervals_;  // of the interrupt endpoints
};

class RecordingDevice final : public Device {
 public:
  RecordingDevice(std::shared_ptr<Device> inner, std::shared_ptr<Sink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  std::uint8_t bus_number() const override { return inner_->bus_number(); }
  std::uint8_t address() const override { return inner_->address(); }
  DeviceDescriptor descriptor() const override { return inner_->descriptor(); }
  std::vector<std::uint8_t> raw_descriptor() const override { return inner_->raw_descriptor(); }

  std::shared_ptr<DeviceHandle> open() override {
    std::shared_ptr<DeviceHandle> inner = inner_->open();
    const std::uint8_t bus = inner_->bus_number();
    const std::uint8_t address = inner_->address();
    const DeviceDescriptor d = inner_->descriptor();
    auto handle =
        std::make_shared<RecordingHandle>(std::move(inner), sink_, bus, address, d.serial_index);
    if (sink_->first_description(bus, address, kDescriptorDevice)) {
      const std::vector<std::uint8_t> raw = inner_->raw_descriptor();
      record_descriptor(*sink_, get_descriptor(bus, address, kDescriptorDevice, 0, 0, 18),
                        raw.size() == 18 ? raw : device_descriptor_bytes(d));
    }
    // An unconfigured device has none active yet: it is described once the
    // driver has set one and reads it.
    try {
      handle->active_config();
    } catch (const UsbError&) {
    }
    return handle;
  }

 private:
  std::shared_ptr<Device> inner_;
  std::shared_ptr<Sink> sink_;
};

class RecordingBackend final : public Backend {
 public:
  RecordingBackend(std::shared_ptr<Backend> inner, std::shared_ptr<Sink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}

  std::vector<std::shared_ptr<Device>> devices(std::uint16_t vendor_id) override {
    std::vector<std::shared_ptr<Device>> out;
    for (auto& d : inner_->devices(vendor_id)) {
      // Each listing makes new wrappers, but they share one sink, so a device listed or opened
      // again is not described twice.
      out.push_back(std::make_shared<RecordingDevice>(std::move(d), sink_));
    }
    return out;
  }

  const std::string& path() const { return sink_->path(); }

 private:
  std::shared_ptr<Backend> inner_;
  std::shared_ptr<Sink> sink_;
};

bool names_folder(const std::string& path) {
  struct stat st {};
  return path.back() == '/' || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// A file in `dir` named by the time now and the first camera on the bus
// (its vendor and product IDs), so that the recordings of many starts sort
// by time and tell their cameras apart.
std::string file_in_folder(Backend& inner, const std::string& dir) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char name[64];
  std::size_t n = std::strftime(name, sizeof name, "%Y%m%d-%H%M%S", &local);
  try {
    const auto devices = inner.devices(PANASONIC_VENDOR_ID);
    if (!devices.empty()) {
      const DeviceDescriptor d = devices.front()->descriptor();
      std::snprintf(name + n, sizeof name - n, "-%04x-%04x", d.vendor_id, d.product_id);
    }
  } catch (const UsbError&) {
    // No camera to name: the time alone names the file.
  }
  return path_in(dir, std::string(name) + ".pcapng");
}

}  // namespace

std::shared_ptr<Backend> recording_backend(std::shared_ptr<Backend> inner, const std::string& path,
                                           RecordOptions options) {
  if (path.empty()) throw std::runtime_error("cannot record to an empty path");
  const std::string file = names_folder(path) ? file_in_folder(*inner, path) : path;
  auto sink = std::make_shared<Sink>(file, std::move(options));
  return std::make_shared<RecordingBackend>(std::move(inner), std::move(sink));
}

std::string recording_file(const Backend& backend) {
  const auto* r = dynamic_cast<const RecordingBackend*>(&backend);
  return r ? r->path() : std::string();
}

}  // namespace tavro::usb
