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
  std::size_t size() const;
  sim::Camera& camera(std::size_t index);

 private:
  struct Entry {
    std::string syspath;
    std::string devnode;
    GRef<UMockdevIoctlBase> handler;
    std::unique_ptr<UsbfsDevice> device;
    bool plugged = true;
  };

  std::optional<Scheduler::TimePoint> service_all();

  GRef<UMockdevTestbed> testbed_;
  mutable std::mutex mutex_;  // over entries_ (the list, and `plugged`)
  std::vector<std::unique_ptr<Entry>> entries_;
  Scheduler scheduler_;  // last: its thread uses the rest
};

}  // namespace tavro::e2e
