// The umockdev testbed with the emulated cameras: their sysfs entries (what
// libusb enumerates through udev), their device nodes and the ioctl handlers
// behind them. Must be created in a process that runs under the preload.
#pragma once

#include <umockdev.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_config.hpp"
#include "scheduler.hpp"
#include "usbfs_device.hpp"

namespace tavro::e2e {

class Testbed {
 public:
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Plugs a camera in; cameras are numbered from 0 in the order added.
  void add_camera(CameraConfig config);
  // Takes camera `index` off the bus, as pulling its cable would. Any thread.
  void unplug(std::size_t index);
  // Puts an unplugged camera back on its bus, as plugging its cable in again
  // would: the same camera, card and USB serial, under the next free address
  // (the kernel numbers a device anew each time it arrives). Returns that
  // address. Any thread.
  unsigned replug(std::size_t index);
  std::size_t size() const;
  sim::Camera& camera(std::size_t index);

 private:
  // A device node the camera was reached through before it was unplugged:
  // kept, so that a program still holding it open meets a gone device.
  struct Former {
    std::string devnode;
    GRef<UMockdevIoctlBase> handler;
    std::unique_ptr<UsbfsDevice> device;
  };
  struct Entry {
    std::string name;  // under /sys/devices
    std::string syspath;
    std::string devnode;
    GRef<UMockdevIoctlBase> handler;
    std::unique_ptr<UsbfsDevice> device;
    bool plugged = true;
    // What a replug presents again.
    sim::UsbIdentity identity;
    std::string kernel_driver_name;
    std::shared_ptr<sim::Camera> camera;
    std::vector<Former> former;
  };

  // Creates the sysfs device, its node and its ioctl handler for `entry`
  // (its name, identity and camera set). mutex_ held.
  void plug_locked(Entry& entry, std::size_t index);
  std::optional<Scheduler::TimePoint> service_all();

  GRef<UMockdevTestbed> testbed_;
  mutable std::mutex mutex_;  // over entries_ (the list, and `plugged`)
  std::vector<std::unique_ptr<Entry>> entries_;
  Scheduler scheduler_;  // last: its thread uses the rest
};

}  // namespace tavro::e2e
