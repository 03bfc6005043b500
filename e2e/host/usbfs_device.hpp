// One simulated camera behind an emulated usbdevfs node: the ioctls libusb
// issues on Linux, answered the way the kernel answers them, on top of the
// same camera model the in-process backend uses.
//
// URBs are kept between ioctls: a submitted IN URB waits until the camera has
// something for it (or the host discards it at its time-out), and a completed
// URB waits until its client reaps it. Everything here runs on umockdev's one
// worker thread or on the host's scheduler thread, under one mutex; nothing
// blocks.
#pragma once

#include <umockdev.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "camera.hpp"
#include "poll_gate.hpp"
#include "usb_identity.hpp"

namespace tavro::e2e {

// Owns one reference to a GObject.
template <typename T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* p) : p_(p) {}  // takes the reference
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

struct DeviceHooks {
  // The active configuration changed (0: none), for the sysfs attribute.
  std::function<void(int)> configuration_changed;
  // Something may have become ready for a pending URB, or a new one waits.
  std::function<void()> wake;
  // A port reset took the device off the bus for good; called with no lock
  // held, on umockdev's thread: it must only arrange the unplug.
  std::function<void()> vanished;
};

class UsbfsDevice {
 public:
  UsbfsDevice(std::shared_ptr<sim::Camera> camera, sim::UsbIdentity identity,
              std::string kernel_driver_name, std::unique_ptr<PollGate> gate, DeviceHooks hooks);
  ~UsbfsDevice();
  UsbfsDevice(const UsbfsDevice&) = delete;
  UsbfsDevice& operator=(const UsbfsDevice&) = delete;

  // Starts answering the handler's ioctls. The handler must outlive nothing
  // of this object's: detach it before destroying this.
  void attach(UMockdevIoctlBase* handler);

  // The device leaves the bus: pending URBs complete with -ESHUTDOWN, and
  // every later submission fails with ENODEV.
  void unplug();

  // Completes pending IN URBs for which the camera has data now. Returns when
  // the next event becomes due, if an interrupt URB waits for one.
  std::optional<std::chrono::steady_clock::time_point> service();

  sim::Camera& camera() { return *camera_; }

 private:
  struct Urb {
    GRef<UMockdevIoctlData> data;    // the client's struct usbdevfs_urb
    GRef<UMockdevIoctlData> buffer;  // its buffer; empty for a zero-length URB
    std::size_t length = 0;          // of the buffer
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    bool parked = false;     // the camera let it time out: only a discard ends it
    bool attempted = false;  // the camera has seen this read once
    // The outcome, kept here until the URB is reaped: umockdev may still be
    // sending the submission's memory back to the client on its own thread.
    int status = 0;
    int actual_length = 0;
    sim::Bytes in;  // what an IN URB (or a control URB's data stage) brings
  };
  struct Client {
    std::deque<Urb> pending;
    std::deque<Urb> reapable;
  };

  struct Anchor;

  static gboolean on_ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
  static void on_client_gone(gpointer tag, GClosure* closure);
  static void on_client_notify(UMockdevIoctlClient* client, GParamSpec* pspec, gpointer tag);

  Client& client_locked(UMockdevIoctlClient* client);
  void forget_client(UMockdevIoctlClient* client);
  // Returns the errno to fail the ioctl with, or 0 after completing it.
  // The ioctl's result, or minus the errno it fails with.
  // `arrived`: when the ioctl reached this host, before any of the client's
  // memory was read (a kernel has the submission at that moment).
  long dispatch_locked(UMockdevIoctlClient* client, unsigned long request,
                       std::chrono::system_clock::time_point arrived);

  long get_capabilities(UMockdevIoctlClient* client);
  long submit_urb(UMockdevIoctlClient* client, std::chrono::system_clock::time_point arrived);
  long reap_urb(UMockdevIoctlClient* client);
  long discard_urb(UMockdevIoctlClient* client);
  long claim(UMockdevIoctlClient* client);
  long release(UMockdevIoctlClient* client);
  long get_driver(UMockdevIoctlClient* client);
  long driver_ioctl(UMockdevIoctlClient* client);
  long disconnect_claim(UMockdevIoctlClient* client);
  long set_configuration(UMockdevIoctlClient* client);
  long connect_info(UMockdevIoctlClient* client);
  long set_interface(UMockdevIoctlClient* client);
  long endpoint_ioctl(UMockdevIoctlClient* client);
  long reset(bool& vanished);

  long claim_locked(UMockdevIoctlClient* client, unsigned interface_number);
  bool has_interface(unsigned interface_number) const;
  // The interface that owns this endpoint in the active configuration.
  std::optional<unsigned> interface_of(std::uint8_t endpoint) const;
  void complete_control(Urb& urb);
  void complete_out(Urb& urb, std::chrono::system_clock::time_point submitted);
  bool try_complete_in(Urb& urb);
  void service_locked();
  void update_gate_locked();

  mutable std::mutex mutex_;
  std::shared_ptr<sim::Camera> camera_;
  sim::UsbIdentity identity_;
  std::string kernel_driver_name_;
  std::unique_ptr<PollGate> gate_;
  DeviceHooks hooks_;
  bool configured_;
  bool kernel_driver_bound_;
  bool gone_ = false;
  std::map<unsigned, UMockdevIoctlClient*> claims_;
  std::map<UMockdevIoctlClient*, Client> clients_;
  gulong handler_id_ = 0;
  UMockdevIoctlBase* handler_ = nullptr;
  // Shared with the destroy notifications of clients, which may come after
  // this object is gone.
  std::shared_ptr<Anchor> anchor_;
};

}  // namespace tavro::e2e
