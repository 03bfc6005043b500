// The in-process USB backend: presents simulated cameras to the driver through
// the USB seam, with the rules of a Linux host (configuration, kernel driver,
// interface claims per open handle, port reset, unplugging).
//
// A bulk read with nothing queued throws usb::UsbTimeout at once, without
// sleeping, so that tests of long time-outs run instantly; the time-out asked
// for is still recorded by the camera. set_real_time_timeouts makes such reads
// wait out their time-out, as over real USB (the programs' simulated cameras
// do); set_timeout_sleeper lets a test's clock take that wait instead of the
// wall clock. Interrupt reads always wait for real, and a stop request ends
// them at once with UsbError(kErrorInterrupted).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "camera.hpp"
#include "tavro/usb.hpp"
#include "usb_identity.hpp"

namespace tavro::sim {

// The USB-side state of one attached camera, for tests to inspect.
struct PortState {
  bool attached = false;  // false after detach
  bool configured = false;
  bool kernel_driver_bound = false;
  int open_handles = 0;
  std::vector<std::uint8_t> claimed_interfaces;  // by any open handle
  int resets = 0;
  int lookups_hidden = 0;  // enumerations still to miss it after a reset
};

class SimBackend : public usb::Backend {
 public:
  SimBackend();
  ~SimBackend() override;

  // Plugs the camera in; devices are listed in attach order.
  void attach(std::shared_ptr<Camera> camera, UsbIdentity identity = {});
  // Unplugs it: it leaves the enumeration and every transfer, open or string
  // read on its handles throws UsbError(kErrorNoDevice). The camera's session
  // ends (its USB power is gone).
  void detach(const std::shared_ptr<Camera>& camera);
  // Changes an attached camera's identity in place (for example the serial
  // knob); the state the host changed (configuration, kernel driver) is kept
  // unless the change sets it.
  void update_identity(const std::shared_ptr<Camera>& camera,
                       const std::function<void(UsbIdentity&)>& change);
  UsbIdentity identity(const std::shared_ptr<Camera>& camera) const;
  PortState port_state(const std::shared_ptr<Camera>& camera) const;

  void set_real_time_timeouts(bool on);
  bool real_time_timeouts() const;
  // How a real-time read with nothing to read waits out its time-out: by
  // default it sleeps, checking for an answer or an unplug every few
  // milliseconds; a sleeper given here is called once with the whole time-out
  // instead (a test moves its own clock). Set it before the first transfer.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;
  void set_timeout_sleeper(Sleeper sleeper);
  int enumerations() const;  // devices() calls so far

  std::vector<std::shared_ptr<usb::Device>> devices(std::uint16_t vendor_id) override;

  struct Port;  // one attached camera; shared with its Device and handle objects
  // Cameras whose staged replug came due come back at a new address; with
  // mutex_ held.
  void replug_due_cameras();

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Port>> ports_;
  int enumerations_ = 0;
  struct Timeouts;
  std::shared_ptr<Timeouts> timeouts_;  // shared with every port
};

// The camera that the executables' simulated mode presents where a host would
// find a real one (bus 1, address 5, serial "SIM0001"), set up to run for as
// long as the process does: it records no containers and its card recycles
// its oldest images instead of filling up. `camera`, when given, receives it.
std::shared_ptr<SimBackend> long_running_backend(std::shared_ptr<Camera>* camera = nullptr);

}  // namespace tavro::sim
