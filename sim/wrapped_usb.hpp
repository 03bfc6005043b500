// USB seam wrappers for tests, fuzz targets and benchmarks: a backend that
// lists the devices of another (the simulated camera's) and hands out handles
// that pass every call through, except those a wrapper overrides to record,
// fail or answer itself.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "tavro/usb.hpp"

namespace tavro::sim {

// Base for handles that change a few calls: a subclass overrides those and inherits forwarding for
// the rest. Only calls made on the wrapper pass through an override; calls the inner handle makes
// on itself do not. The inner pointer must not be null, since every call dereferences it
// unchecked.
class ForwardingHandle : public usb::DeviceHandle {
 public:
  explicit ForwardingHandle(std::shared_ptr<usb::DeviceHandle> inner) : inner_(std::move(inner)) {}

  std::vector<std::uint8_t> string_descriptor(std::uint8_t index) override {
    return inner_->string_descriptor(index);
  }
  usb::ConfigDescriptor active_config() override { return inner_->active_config(); }
  void set_configuration(int value) override { inner_->set_configuration(value); }
  bool kernel_driver_active(std::uint8_t n) override { return inner_->kernel_driver_active(n); }
  void detach_kernel_driver(std::uint8_t n) override { inner_->detach_kernel_driver(n); }
  void claim_interface(std::uint8_t n) override { inner_->claim_interface(n); }
  void release_interface(std::uint8_t n) override { inner_->release_interface(n); }
  void reset_device() override { inner_->reset_device(); }
  void clear_halt(std::uint8_t endpoint) override { inner_->clear_halt(endpoint); }
  std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> bytes,
                         unsigned timeout_ms) override {
    return inner_->bulk_write(endpoint, bytes, timeout_ms);
  }
  std::size_t bulk_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                        unsigned timeout_ms) override {
    return inner_->bulk_read(endpoint, buf, timeout_ms);
  }
  std::size_t interrupt_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                             unsigned timeout_ms, StopToken stop) override {
    return inner_->interrupt_read(endpoint, buf, timeout_ms, std::move(stop));
  }

 protected:
  // Lets an override carry on to the real call after recording or altering it. The wrapper shares
  // ownership, so the reference holds at least as long as the wrapper.
  usb::DeviceHandle& inner() { return *inner_; }

 private:
  std::shared_ptr<usb::DeviceHandle> inner_;
};

// Wraps each handle that a listed device opens.
using HandleWrapper =
    std::function<std::shared_ptr<usb::DeviceHandle>(std::shared_ptr<usb::DeviceHandle>)>;

// Control runs from devices() to a private Device around each inner device, and from its open() to
// the wrap function, which decides what handle the caller receives. Bus number, address and
// descriptor come from the inner device unchanged.
class WrappingBackend : public usb::Backend {
 public:
  WrappingBackend(std::shared_ptr<usb::Backend> inner, HandleWrapper wrap)
      : inner_(std::move(inner)), wrap_(std::move(wrap)) {}

  std::vector<std::shared_ptr<usb::Device>> devices(std::uint16_t vendor_id) override {
    std::vector<std::shared_ptr<usb::Device>> out;
    // Fresh Device objects are made on every call, so pointers from two listings differ even for
    // the same device. Each one gets its own copy of the wrap function and can outlive this
    // backend; state that wrappers must share should therefore be captured by pointer or
    // reference, not by value.
    for (auto& d : inner_->devices(vendor_id)) out.push_back(std::make_shared<Device>(d, wrap_));
    return out;
  }

 private:
  class Device final : public usb::Device {
   public:
    Device(std::shared_ptr<usb::Device> inner, HandleWrapper wrap)
        : inner_(std::move(inner)), wrap_(std::move(wrap)) {}
    std::uint8_t bus_number() const override { return inner_->bus_number(); }
    std::uint8_t address() const override { return inner_->address(); }
    usb::DeviceDescriptor descriptor() const override { return inner_->descriptor(); }
    // The inner device is opened first, so if that throws, the wrap function is not called. Its
    // result is returned as is.
    std::shared_ptr<usb::DeviceHandle> open() override { return wrap_(inner_->open()); }

   private:
    std::shared_ptr<usb::Device> inner_;
    HandleWrapper wrap_;
  };

  std::shared_ptr<usb::Backend> inner_;
  HandleWrapper wrap_;
};

}  // namespace tavro::sim
