// The in-process USB backend. Each attached camera is a Port holding the
// device-level state a Linux host keeps (active configuration, kernel driver,
// which open handle claimed which interface); Device and handle objects share
// the Port, so a handle outliving its backend or an unplug stays safe.
#include "sim_backend.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

namespace tavro::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Interrupt reads and real-time bulk reads check back this often for an unplug.
constexpr auto kPollSlice = std::chrono::milliseconds(5);

}  // namespace

struct SimBackend::Timeouts {
  std::atomic<bool> real_time{false};
  Sleeper sleeper;  // empty: the wall clock
};

struct SimBackend::Port {
  std::mutex mutex;
  std::shared_ptr<Camera> camera;
  UsbIdentity identity;
  std::shared_ptr<const Timeouts> timeouts;
  bool attached = true;
  bool configured = true;
  bool kernel_driver_bound = false;
  std::map<std::uint8_t, std::uint64_t> claims;  // interface -> handle serial
  int open_handles = 0;
  int resets = 0;
  int hidden_lookups = 0;
  bool gone_for_good = false;
  std::uint64_t generation = 0;  // handles of an earlier generation lost the device
  std::uint64_t next_serial = 1;
  std::vector<StopSource> interrupt_reads;  // in flight; stopped on unplug

  bool has_interface(std::uint8_t number) const {
    const usb::ConfigDescriptor config = config_descriptor(identity);
    return std::any_of(config.interfaces.begin(), config.interfaces.end(),
                       [&](const auto& i) { return i.number == number; });
  }
  void wake_readers() {
    for (auto& source : interrupt_reads) source.request_stop();
  }
};

namespace {

using Port = SimBackend::Port;

class SimHandle : public usb::DeviceHandle {
 public:
  SimHandle(std::shared_ptr<Port> port, std::uint64_t serial, std::uint64_t generation)
      : port_(std::move(port)), serial_(serial), generation_(generation) {}

  ~SimHandle() override {
    std::lock_guard lock(port_->mutex);
    std::erase_if(port_->claims, [&](const auto& c) { return c.second == serial_; });
    --port_->open_handles;
  }

  std::vector<std::uint8_t> string_descriptor(std::uint8_t index) override {
    std::lock_guard lock(port_->mutex);
    check_alive();
    const UsbIdentity& id = port_->identity;
    if (id.serial_read_fails && index != 0 && index == id.effective_serial_index()) {
      throw usb::UsbError(usb::kErrorPipe);
    }
    auto units = string_descriptor_units(id, index);
    if (!units) throw usb::UsbError(usb::kErrorPipe);  // the device stalls the request
    return *units;
  }

  usb::ConfigDescriptor active_config() override {
    std::lock_guard lock(port_->mutex);
    check_alive();
    if (!port_->configured) throw usb::UsbError(usb::kErrorNotFound);
    return config_descriptor(port_->identity);
  }

  void set_configuration(int value) override {
    std::lock_guard lock(port_->mutex);
    check_alive();
    const bool unconfigure = value <= 0;
    if (!unconfigure && value != port_->identity.configuration_value) {
      throw usb::UsbError(usb::kErrorNotFound);
    }
    if (port_->configured == !unconfigure) return;
    // Linux refuses to change the configuration under a claimed interface.
    if (!port_->claims.empty()) throw usb::UsbError(usb::kErrorBusy);
    port_->configured = !unconfigure;
  }

  bool kernel_driver_active(std::uint8_t interface_number) override {
    std::lock_guard lock(port_->mutex);
    check_interface(interface_number);
    return interface_number == port_->identity.ptp_interface_number() && port_->kernel_driver_bound;
  }

  void detach_kernel_driver(std::uint8_t interface_number) override {
    std::lock_guard lock(port_->mutex);
    check_interface(interface_number);
    if (interface_number != port_->identity.ptp_interface_number() || !port_->kernel_driver_bound) {
      throw usb::UsbError(usb::kErrorNotFound);
    }
    port_->kernel_driver_bound = false;
  }

  void claim_interface(std::uint8_t interface_number) override {
    std::lock_guard lock(port_->mutex);
    check_interface(interface_number);
    claim_locked(interface_number, usb::kErrorBusy);
  }

  void release_interface(std::uint8_t interface_number) override {
    std::lock_guard lock(port_->mutex);
    check_alive();
    auto it = port_->claims.find(interface_number);
    if (it == port_->claims.end() || it->second != serial_)
      throw usb::UsbError(usb::kErrorNotFound);
    port_->claims.erase(it);
  }

  std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                         unsigned /*timeout_ms*/) override {
    std::shared_ptr<Camera> camera =
        prepare_transfer(endpoint, port_->identity.bulk_out_endpoint, Pipe::kBulkOut);
    camera->bulk_out(data);
    return data.size();
  }

  std::size_t bulk_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                        unsigned timeout_ms) override {
    std::shared_ptr<Camera> camera =
        prepare_transfer(endpoint, port_->identity.bulk_in_endpoint, Pipe::kBulkIn);
    if (port_->timeouts->real_time.load() && !camera->bulk_in_ready()) {
      if (port_->timeouts->sleeper) {
        port_->timeouts->sleeper(std::chrono::milliseconds(timeout_ms));
      } else {
        // Another thread may queue an answer while the host waits, or pull
        // the cable: both end the wait.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (Clock::now() < deadline && !camera->bulk_in_ready()) {
          std::this_thread::sleep_for(
              std::min<Clock::duration>(kPollSlice, deadline - Clock::now()));
          std::lock_guard lock(port_->mutex);
          check_alive(Pipe::kBulkIn);
        }
      }
    }
    auto n = camera->bulk_in_into(buf, timeout_ms);
    if (!n) throw usb::UsbTimeout();
    return *n;
  }

  std::size_t interrupt_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                             unsigned timeout_ms, StopToken stop) override {
    if (stop.stop_requested()) throw usb::UsbError(usb::kErrorInterrupted);
    StopSource unplug;
    std::shared_ptr<Camera> camera;
    {
      std::lock_guard lock(port_->mutex);
      check_alive(Pipe::kInterrupt);
      if (!port_->identity.has_interrupt_endpoint ||
          endpoint != port_->identity.interrupt_endpoint) {
        throw usb::UsbError(usb::kErrorIo);
      }
      check_claim_for_transfer();
      port_->interrupt_reads.push_back(unplug);
      camera = port_->camera;
    }
    struct Deregister {
      Port& port;
      StopSource& source;
      ~Deregister() {
        std::lock_guard lock(port.mutex);
        std::erase_if(port.interrupt_reads, [&](const StopSource& s) { return s == source; });
      }
    } deregister{*port_, unplug};

    // One token that either the caller's stop or an unplug ends.
    StopCallback forward(stop, [&] { unplug.request_stop(); });
    // libusb reads a time-out of 0 as "no time-out".
    const auto deadline = timeout_ms == 0 ? Clock::time_point::max()
                                          : Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto bytes = camera->wait_event(buf.size(), deadline, unplug.get_token());
    if (bytes) {
      std::memcpy(buf.data(), bytes->data(), bytes->size());
      return bytes->size();
    }
    if (stop.stop_requested()) throw usb::UsbError(usb::kErrorInterrupted);
    {
      std::lock_guard lock(port_->mutex);
      check_alive(Pipe::kInterrupt);
    }
    throw usb::UsbTimeout();
  }

  void clear_halt(std::uint8_t endpoint) override {
    std::shared_ptr<Camera> camera;
    Pipe pipe = Pipe::kAny;
    {
      std::lock_guard lock(port_->mutex);
      check_alive();
      if (endpoint == port_->identity.bulk_in_endpoint) {
        pipe = Pipe::kBulkIn;
      } else if (endpoint == port_->identity.bulk_out_endpoint) {
        pipe = Pipe::kBulkOut;
      } else if (!port_->identity.has_interrupt_endpoint ||
                 endpoint != port_->identity.interrupt_endpoint) {
        throw usb::UsbError(usb::kErrorNotFound);
      }
      check_claim_for_transfer();
      camera = port_->camera;
    }
    camera->clear_halt(pipe);
  }

  void reset_device() override {
    std::shared_ptr<Camera> camera;
    bool vanished = false;
    {
      std::lock_guard lock(port_->mutex);
      check_alive();
      ++port_->resets;
      camera = port_->camera;
      const int vanish = port_->identity.vanish_after_reset;
      if (vanish != 0) {
        // The device comes back as a new device: every handle on the old one is dead.
        vanished = true;
        ++port_->generation;
        port_->claims.clear();
        if (vanish == kForever) {
          port_->gone_for_good = true;
        } else {
          port_->hidden_lookups = vanish;
        }
        port_->wake_readers();
      }
    }
    camera->reset();
    // libusb's answer when the device had to re-enumerate.
    if (vanished) throw usb::UsbError(usb::kErrorNotFound);
  }

 private:
  void check_alive() const {
    if (!port_->attached || port_->generation != generation_ || port_->camera->disconnected()) {
      throw usb::UsbError(usb::kErrorNoDevice);
    }
  }
  // The same for a transfer on `pipe`: an unplugged camera's transfers fail
  // as its platform reports an unplug.
  void check_alive(Pipe pipe) const {
    if (port_->attached && port_->generation == generation_ && port_->camera->disconnected()) {
      throw usb::UsbError(port_->camera->unplug_error(pipe));
    }
    check_alive();
  }

  void check_interface(std::uint8_t number) const {
    check_alive();
    if (!port_->configured || !port_->has_interface(number)) {
      throw usb::UsbError(usb::kErrorNotFound);
    }
  }

  void claim_locked(std::uint8_t number, int refusal) {
    auto it = port_->claims.find(number);
    if (it != port_->claims.end()) {
      if (it->second == serial_) return;
      throw usb::UsbError(refusal);
    }
    if (number == port_->identity.ptp_interface_number() && port_->kernel_driver_bound) {
      throw usb::UsbError(refusal);
    }
    port_->claims[number] = serial_;
  }

  // Linux claims an unclaimed interface on its first transfer; when another
  // handle (or a kernel driver) holds it, the URB is refused and libusb
  // reports an I/O error.
  void check_claim_for_transfer() {
    if (!port_->configured) throw usb::UsbError(usb::kErrorIo);
    claim_locked(port_->identity.ptp_interface_number(), usb::kErrorIo);
  }

  std::shared_ptr<Camera> prepare_transfer(std::uint8_t endpoint, std::uint8_t expected,
                                           Pipe pipe) {
    std::lock_guard lock(port_->mutex);
    check_alive(pipe);
    if (endpoint != expected) throw usb::UsbError(usb::kErrorIo);
    check_claim_for_transfer();
    return port_->camera;
  }

  std::shared_ptr<Port> port_;
  std::uint64_t serial_;
  std::uint64_t generation_;
};

class SimDevice : public usb::Device {
 public:
  SimDevice(std::shared_ptr<Port> port, const UsbIdentity& id, std::uint64_t generation)
      : port_(std::move(port)),
        bus_(id.bus),
        address_(id.address),
        descriptor_(device_descriptor(id)),
        generation_(generation) {}

  std::uint8_t bus_number() const override { return bus_; }
  std::uint8_t address() const override { return address_; }
  usb::DeviceDescriptor descriptor() const override { return descriptor_; }

  std::shared_ptr<usb::DeviceHandle> open() override {
    std::lock_guard lock(port_->mutex);
    if (!port_->attached || port_->generation != generation_ || port_->gone_for_good ||
        port_->camera->disconnected()) {
      throw usb::UsbError(usb::kErrorNoDevice);
    }
    ++port_->open_handles;
    return std::make_shared<SimHandle>(port_, port_->next_serial++, port_->generation);
  }

 private:
  std::shared_ptr<Port> port_;
  std::uint8_t bus_;
  std::uint8_t address_;
  usb::DeviceDescriptor descriptor_;
  std::uint64_t generation_;
};

}  // namespace

SimBackend::SimBackend() : timeouts_(std::make_shared<Timeouts>()) {}

SimBackend::~SimBackend() = default;

void SimBackend::attach(std::shared_ptr<Camera> camera, UsbIdentity identity) {
  auto port = std::make_shared<Port>();
  port->camera = std::move(camera);
  port->configured = identity.configured;
  port->kernel_driver_bound = identity.kernel_driver_bound;
  port->identity = std::move(identity);
  port->timeouts = timeouts_;
  port->camera->plugged_in();
  std::lock_guard lock(mutex_);
  ports_.push_back(std::move(port));
}

namespace {

std::shared_ptr<Port> find_port(const std::vector<std::shared_ptr<Port>>& ports,
                                const std::shared_ptr<Camera>& camera) {
  // The latest attachment: a camera unplugged and plugged in again has two.
  for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
    if ((*it)->camera == camera) return *it;
  }
  throw std::invalid_argument("camera is not attached to this backend");
}

}  // namespace

void SimBackend::detach(const std::shared_ptr<Camera>& camera) {
  std::shared_ptr<Port> port;
  {
    std::lock_guard lock(mutex_);
    port = find_port(ports_, camera);
  }
  {
    std::lock_guard lock(port->mutex);
    port->attached = false;
    port->claims.clear();
    port->wake_readers();
  }
  camera->reset();
}

void SimBackend::update_identity(const std::shared_ptr<Camera>& camera,
                                 const std::function<void(UsbIdentity&)>& change) {
  std::shared_ptr<Port> port;
  {
    std::lock_guard lock(mutex_);
    port = find_port(ports_, camera);
  }
  std::lock_guard lock(port->mutex);
  UsbIdentity updated = port->identity;
  change(updated);
  if (updated.configured != port->identity.configured) port->configured = updated.configured;
  if (updated.kernel_driver_bound != port->identity.kernel_driver_bound) {
    port->kernel_driver_bound = updated.kernel_driver_bound;
  }
  port->identity = std::move(updated);
}

UsbIdentity SimBackend::identity(const std::shared_ptr<Camera>& camera) const {
  std::shared_ptr<Port> port;
  {
    std::lock_guard lock(mutex_);
    port = find_port(ports_, camera);
  }
  std::lock_guard lock(port->mutex);
  return port->identity;
}

PortState SimBackend::port_state(const std::shared_ptr<Camera>& camera) const {
  std::shared_ptr<Port> port;
  {
    std::lock_guard lock(mutex_);
    port = find_port(ports_, camera);
  }
  std::lock_guard lock(port->mutex);
  PortState state;
  state.attached = port->attached && !port->gone_for_good;
  state.configured = port->configured;
  state.kernel_driver_bound = port->kernel_driver_bound;
  state.open_handles = port->open_handles;
  for (const auto& claim : port->claims) state.claimed_interfaces.push_back(claim.first);
  state.resets = port->resets;
  state.lookups_hidden = port->hidden_lookups;
  return state;
}

void SimBackend::set_real_time_timeouts(bool on) {
  timeouts_->real_time.store(on);
}

bool SimBackend::real_time_timeouts() const {
  return timeouts_->real_time.load();
}

void SimBackend::set_timeout_sleeper(Sleeper sleeper) {
  timeouts_->sleeper = std::move(sleeper);
}

int SimBackend::enumerations() const {
  std::lock_guard lock(mutex_);
  return enumerations_;
}

std::vector<std::shared_ptr<usb::Device>> SimBackend::devices(std::uint16_t vendor_id) {
  std::lock_guard lock(mutex_);
  ++enumerations_;
  replug_due_cameras();
  std::vector<std::shared_ptr<usb::Device>> found;
  for (const auto& port : ports_) {
    std::lock_guard port_lock(port->mutex);
    if (!port->attached || port->gone_for_good || port->camera->disconnected()) continue;
    if (port->hidden_lookups > 0) {
      --port->hidden_lookups;
      continue;
    }
    if (port->identity.vendor_id != vendor_id) continue;
    found.push_back(std::make_shared<SimDevice>(port, port->identity, port->generation));
  }
  return found;
}

void SimBackend::replug_due_cameras() {
  std::vector<std::shared_ptr<Port>> again;
  for (const auto& port : ports_) {
    std::lock_guard port_lock(port->mutex);
    if (!port->attached || !port->camera->disconnected() || !port->camera->replug_if_due())
      continue;
    // The same body under the next free address, as the kernel numbers a
    // device anew each time it arrives.
    port->attached = false;
    port->claims.clear();
    port->wake_readers();
    auto next = std::make_shared<Port>();
    next->camera = port->camera;
    next->identity = port->identity;
    next->configured = next->identity.configured;
    next->kernel_driver_bound = next->identity.kernel_driver_bound;
    next->timeouts = timeouts_;
    const auto taken = [&](unsigned address) {
      for (const auto& other : ports_) {
        if (other != port && other->attached && other->identity.bus == next->identity.bus &&
            other->identity.address == address)
          return true;
      }
      return false;
    };
    unsigned address = next->identity.address;
    do {
      address = address >= 127 ? 1 : address + 1;
    } while (taken(address) && address != port->identity.address);
    next->identity.address = static_cast<std::uint8_t>(address);
    again.push_back(std::move(next));
  }
  for (auto& port : again) ports_.push_back(std::move(port));
}

std::shared_ptr<SimBackend> long_running_backend(std::shared_ptr<Camera>* camera) {
  auto backend = std::make_shared<SimBackend>();
  auto cam = std::make_shared<Camera>();
  cam->set_recording(false);
  cam->set_recycle_when_full(true);
  UsbIdentity identity;
  identity.bus = 1;
  identity.address = 5;
  identity.serial = "SIM0001";
  backend->attach(cam, identity);
  if (camera) *camera = std::move(cam);
  return backend;
}

}  // namespace tavro::sim
