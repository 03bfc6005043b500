// See unplug_watch.hpp.
#include "unplug_watch.hpp"

#include <atomic>
#include <utility>

namespace tavro {
namespace {

// Wraps an open device handle and forwards its calls, turning failures caused by an unplug into
// kErrorNoDevice. Apart from release_interface(), the forwarding methods here run through
// watched(), which refuses at once if gone_ is set and otherwise judges the error that the inner
// call throws. For an ambiguous error it asks listed(), which enumerates the bus again through the
// backend and compares with the identity copied at construction. Once set, gone_ is never cleared,
// so a camera that is plugged in again needs a new handle.
class WatchedHandle : public usb::DeviceHandle {
 public:
  WatchedHandle(std::shared_ptr<usb::DeviceHandle> inner, std::shared_ptr<usb::Backend> backend,
                const usb::Device& device)
      : inner_(std::move(inner)),
        backend_(std::move(backend)),
        bus_(device.bus_number()),
        address_(device.address()),
        descriptor_(device.descriptor()) {}

  std::vector<std::uint8_t> string_descriptor(std::uint8_t index) override {
    return watched([&] { return inner_->string_descriptor(index); });
  }
  usb::ConfigDescriptor active_config() override {
    return watched([&] { return inner_->active_config(); });
  }
  void set_configuration(int value) override {
    watched([&] { inner_->set_configuration(value); });
  }
  bool kernel_driver_active(std::uint8_t n) override {
    return watched([&] { return inner_->kernel_driver_active(n); });
  }
  void detach_kernel_driver(std::uint8_t n) override {
    watched([&] { inner_->detach_kernel_driver(n); });
  }
  void claim_interface(std::uint8_t n) override {
    watched([&] { inner_->claim_interface(n); });
  }
  // Letting go of what was held is never refused for a camera that is gone.
  void release_interface(std::uint8_t n) override {
    // An error from the inner release passes through unjudged and does not set gone_.
    if (!gone_) inner_->release_interface(n);
  }
  void reset_device() override {
    watched([&] { inner_->reset_device(); });
  }
  void clear_halt(std::uint8_t endpoint) override {
    watched([&] { inner_->clear_halt(endpoint); });
  }
  std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> bytes,
                         unsigned timeout_ms) override {
    return watched([&] { return inner_->bulk_write(endpoint, bytes, timeout_ms); });
  }
  std::size_t bulk_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                        unsigned timeout_ms) override {
    return watched([&] { return inner_->bulk_read(endpoint, buf, timeout_ms); });
  }
  std::size_t interrupt_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                             unsigned timeout_ms, StopToken stop) override {
    // The token is lent by pointer and not moved into the inner call, because watched() asks it
    // again after a failure.
    return watched([&] { return inner_->interrupt_read(endpoint, buf, timeout_ms, stop); }, &stop);
  }

 private:
  // Runs a call on the handle; an I/O error or a cancel that no stop of
  // ours asked for, with the camera no longer listed, is the unplug.
  template <typename Call>
  auto watched(Call&& call, const StopToken* stop = nullptr) -> decltype(call()) {
    if (gone_) throw usb::UsbError(usb::kErrorNoDevice);
    try {
      return call();
    } catch (const usb::UsbTimeout&) {
      // A time-out is an ordinary result of polling, so it is passed on before the bus is listed.
      throw;
    } catch (const usb::UsbError& e) {
      // Calls without a token pass null, so an interruption there never counts as ours.
      const bool ours = e.code() == usb::kErrorInterrupted && stop && stop->stop_requested();
      const bool maybe_unplug = e.code() == usb::kErrorIo || e.code() == usb::kErrorNoDevice ||
                                (e.code() == usb::kErrorInterrupted && !ours);
      // kErrorNoDevice is believed without a listing. For example, kErrorIo with the camera still
      // listed is rethrown unchanged and leaves gone_ false, while kErrorPipe never causes a
      // listing.
      if (maybe_unplug && (e.code() == usb::kErrorNoDevice || !listed())) {
        gone_ = true;
        throw usb::UsbError(usb::kErrorNoDevice);
      }
      throw;
    }
  }

  // Whether the camera is still enumerated where it was bound.
  bool listed() const {
    try {
      for (const auto& d : backend_->devices(descriptor_.vendor_id)) {
        // The vendor is already filtered by the listing. The same model at another address does
        // not match, so it cannot hide the unplug.
        if (d && d->bus_number() == bus_ && d->address() == address_ &&
            d->descriptor().product_id == descriptor_.product_id)
          return true;
      }
      return false;
    } catch (...) {
      return true;  // nothing learned: the error stays what it was
    }
  }

  std::shared_ptr<usb::DeviceHandle> inner_;
  std::shared_ptr<usb::Backend> backend_;
  std::uint8_t bus_;
  std::uint8_t address_;
  usb::DeviceDescriptor descriptor_;
  std::atomic<bool> gone_{false};  // the bulk and the event threads both look
};

}  // namespace

// The device is only read during this call; the handle shares ownership of the backend for later
// listings.
std::shared_ptr<usb::DeviceHandle> watch_unplug(std::shared_ptr<usb::DeviceHandle> inner,
                                                std::shared_ptr<usb::Backend> backend,
                                                const usb::Device& device) {
  return std::make_shared<WatchedHandle>(std::move(inner), std::move(backend), device);
}

}  // namespace tavro
