/*
 * Builds a fake USB bus in an umockdev testbed and wires each emulated camera to it: a sysfs
 * device that udev clients enumerate, a node to poll, and an ioctl handler that a UsbfsDevice
 * answers. Adding and replugging both end in plug_locked, which does that wiring. Entries are
 * never erased, and a replaced device moves into its entry's former list, so indexes and device
 * pointers stay good. Where locks nest, the testbed's mutex_ is taken before a device's own, and
 * the hooks handed to a device therefore keep off mutex_.
 */
#include "testbed.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace tavro::e2e {

namespace {

// Takes over a string umockdev allocated and frees it. Null becomes an empty string, which
// plug_locked reads as a refused device.
std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Pads with zeros as usbfs paths do: bus 1, address 5 gives /dev/bus/usb/001/005.
std::string three_digits(unsigned n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03u", n);
  return buf;
}

std::string configuration_text(int value) {
  // An unconfigured device shows an empty attribute, as Linux does.
  return value > 0 ? std::to_string(value) + "\n" : "";
}

}  // namespace

Testbed::Testbed()
    : testbed_(umockdev_testbed_new()), scheduler_([this] { return service_all(); }) {}

// Handlers are detached while the devices behind them still exist, each under the node path it was
// attached to, former ones included.
Testbed::~Testbed() {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e->handler) umockdev_testbed_detach_ioctl(testbed_.get(), e->devnode.c_str(), nullptr);
    for (auto& f : e->former) {
      if (f.handler) umockdev_testbed_detach_ioctl(testbed_.get(), f.devnode.c_str(), nullptr);
    }
  }
}

void Testbed::add_camera(CameraConfig config) {
  const sim::UsbIdentity& id = config.identity;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e->devnode == "/dev/bus/usb/" + three_digits(id.bus) + "/" + three_digits(id.address)) {
      throw std::invalid_argument("two cameras at bus " + std::to_string(id.bus) + " address " +
                                  std::to_string(id.address));
    }
  }
  auto entry = std::make_unique<Entry>();
  // Ports count up per bus from 2, as on a root hub: sysfs names 1-2, 1-3...
  unsigned port = 2;
  // With two cameras already on bus 1 the count ends at 4, so the third is usb1/1-4. Unplugged
  // entries count too, as they keep their name for a replug.
  for (const auto& e : entries_) {
    if (e->identity.bus == id.bus) ++port;
  }
  entry->name =
      "usb" + std::to_string(id.bus) + "/" + std::to_string(id.bus) + "-" + std::to_string(port);
  entry->identity = config.identity;
  entry->kernel_driver_name = config.kernel_driver_name;
  entry->camera = config.camera;
  entry->camera->plugged_in();
  // The current size is the position push_back gives this entry next; the vanished hook keeps it
  // as the camera's index.
  plug_locked(*entry, entries_.size());
  entries_.push_back(std::move(entry));
}

void Testbed::plug_locked(Entry& entry, std::size_t index) {
  const sim::UsbIdentity& id = entry.identity;
  entry.devnode = "/dev/bus/usb/" + three_digits(id.bus) + "/" + three_digits(id.address);

  char vendor[8];
  char product[8];
  std::snprintf(vendor, sizeof vendor, "%04x", id.vendor_id);
  std::snprintf(product, sizeof product, "%04x", id.product_id);
  const std::string busnum = std::to_string(id.bus) + "\n";
  const std::string devnum = std::to_string(id.address) + "\n";
  const std::string active_config = configuration_text(id.configured ? id.configuration_value : 0);
  const std::string vendor_attr = std::string(vendor) + "\n";
  const std::string product_attr = std::string(product) + "\n";
  const gchar* attributes[] = {"busnum",
                               busnum.c_str(),
                               "devnum",
                               devnum.c_str(),
                               "speed",
                               "480\n",
                               "bConfigurationValue",
                               active_config.c_str(),
                               "idVendor",
                               vendor_attr.c_str(),
                               "idProduct",
                               product_attr.c_str(),
                               nullptr};
  const std::string busnum_prop = three_digits(id.bus);
  const std::string devnum_prop = three_digits(id.address);
  const gchar* properties[] = {"DEVTYPE", "usb_device",        "DEVNAME", entry.devnode.c_str(),
                               "BUSNUM",  busnum_prop.c_str(), "DEVNUM",  devnum_prop.c_str(),
                               nullptr};
  entry.syspath = take_string(umockdev_testbed_add_devicev(
      testbed_.get(), "usb", entry.name.c_str(), nullptr, const_cast<gchar**>(attributes),
      const_cast<gchar**>(properties)));
  if (entry.syspath.empty()) throw std::runtime_error("umockdev refused device " + entry.name);

  // The attribute holds the device descriptor followed directly by the configuration descriptor,
  // as in Linux. It is set as binary with a length because descriptors contain zero bytes.
  sim::Bytes descriptors = sim::device_descriptor_bytes(id);
  const sim::Bytes config_bytes = sim::config_descriptor_bytes(id);
  descriptors.insert(descriptors.end(), config_bytes.begin(), config_bytes.end());
  umockdev_testbed_set_attribute_binary(testbed_.get(), entry.syspath.c_str(), "descriptors",
                                        descriptors.data(), static_cast<gint>(descriptors.size()));

  entry.handler = GRef<UMockdevIoctlBase>(umockdev_ioctl_base_new());
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_.get(), entry.devnode.c_str(), entry.handler.get(),
                                     &error)) {
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("attach_ioctl " + entry.devnode + ": " + message);
  }

  // devnode starts with a slash, so it is joined as text; the path operator / would drop the root
  // directory in front of an absolute path.
  const std::filesystem::path node =
      take_string(umockdev_testbed_get_root_dir(testbed_.get())) + entry.devnode;
  std::filesystem::create_directories(node.parent_path());
  auto gate = std::make_unique<PollGate>(node.string());

  Entry* raw = &entry;
  DeviceHooks hooks;
  // Called with the device's lock held. unplug takes mutex_ and then that lock, so taking mutex_
  // here could deadlock.
  hooks.configuration_changed = [this, raw](int value) {
    umockdev_testbed_set_attribute(testbed_.get(), raw->syspath.c_str(), "bConfigurationValue",
                                   configuration_text(value).c_str());
  };
  hooks.wake = [this] { scheduler_.poke(); };
  // Posted rather than called, since the reset that triggers it is handled on umockdev's thread,
  // where unplug must not run.
  hooks.vanished = [this, index] { scheduler_.post([this, index] { unplug(index); }); };
  entry.device = std::make_unique<UsbfsDevice>(entry.camera, id, entry.kernel_driver_name,
                                               std::move(gate), std::move(hooks));
  entry.device->attach(entry.handler.get());
  entry.plugged = true;
}

void Testbed::unplug(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index >= entries_.size()) throw std::out_of_range("no camera " + std::to_string(index));
  Entry& e = *entries_[index];
  if (!e.plugged) return;
  e.plugged = false;
  // The device goes first: its transfers in flight become reapable with an error before udev
  // clients hear of the removal.
  e.device->unplug();
  // udev must hear of it while the sysfs entry still exists.
  umockdev_testbed_uevent(testbed_.get(), e.syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_.get(), e.syspath.c_str());
}

unsigned Testbed::replug(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index >= entries_.size()) throw std::out_of_range("no camera " + std::to_string(index));
  Entry& e = *entries_[index];
  if (e.plugged) throw std::invalid_argument("camera " + std::to_string(index) + " is plugged in");
  // The next address after its last that no device on the bus holds.
  const auto taken = [&](unsigned address) {
    for (const auto& other : entries_) {
      if (other->plugged && other->identity.bus == e.identity.bus &&
          other->identity.address == address) {
        return true;
      }
    }
    return false;
  };
  // Addresses run from 1 to 127. From 127 the search goes on with 1; if another plugged device on
  // this bus holds 1, it tries 2. Coming back to the old address ends the loop.
  unsigned address = e.identity.address;
  do {
    address = address >= 127 ? 1 : address + 1;
  } while (taken(address) && address != e.identity.address);
  // The node it was reached through stays, gone, for whoever still holds it.
  e.former.push_back(Former{e.devnode, std::move(e.handler), std::move(e.device)});
  // plug_locked derives the node path from the identity, so the new address must be set before it
  // runs.
  e.identity.address = static_cast<std::uint8_t>(address);
  e.camera->reconnect();
  plug_locked(e, index);
  // Adding the device announced it before its descriptors and node were
  // there; a client that looked then and gave up finds it whole now.
  umockdev_testbed_uevent(testbed_.get(), e.syspath.c_str(), "add");
  return address;
}

std::size_t Testbed::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

sim::Camera& Testbed::camera(std::size_t index) {
  std::lock_guard lock(mutex_);
  if (index >= entries_.size()) throw std::out_of_range("no camera " + std::to_string(index));
  return entries_[index]->device->camera();
}

// Returns the earliest time at which a device needs service: from 50 ms, 20 ms and none it picks
// 20 ms. An empty result means no device waits for a known time.
std::optional<Scheduler::TimePoint> Testbed::service_all() {
  std::vector<UsbfsDevice*> devices;
  {
    // Only the pointers are copied under mutex_. A replug may meanwhile move a device to former,
    // but the object lives on, and its service() returns at once because it is gone.
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) devices.push_back(e->device.get());
  }
  std::optional<Scheduler::TimePoint> next;
  for (UsbfsDevice* d : devices) {
    if (const auto t = d->service(); t && (!next || *t < *next)) next = t;
  }
  return next;
}

}  // namespace tavro::e2e
