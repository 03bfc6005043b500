/*
 * Answers usbdevfs ioctls for one emulated camera the way the Linux kernel would. on_ioctl
 * receives a request and handles it under mutex_. A submitted URB either finishes at once or waits
 * in its client's pending list; when the camera answers, or a cancel or unplug ends it, it moves
 * to that client's reapable list, and a reap copies its result into the client's memory. The gate
 * is open while some reapable list holds something, which is what wakes pollers. service(), called
 * from outside the ioctl path, retries waiting reads and says when to try again.
 */
#include "usbfs_device.hpp"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>

namespace tavro::e2e {

namespace {

// No camera transfer comes near this; a larger URB is a broken client.
constexpr int kMaxUrbBytes = 16 << 20;

constexpr std::uint8_t kDirIn = 0x80;
constexpr std::uint8_t kRequestTypeStandardIn = 0x80;
constexpr std::uint8_t kRequestGetDescriptor = 6;
constexpr std::uint8_t kRequestGetConfiguration = 8;
constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfig = 2;
constexpr std::uint8_t kDescriptorString = 3;
constexpr long kSpeedHigh = 3;  // USB_SPEED_HIGH
constexpr unsigned long kGetSpeed = _IO('U', 31);
constexpr char kUsbfsDriver[] = "usbfs";

// The URB status a transfer error of the camera stands for, as Linux reports
// it after the host controller gave up.
int urb_status(int libusb_code) {
  switch (libusb_code) {
    case usb::kErrorPipe:
      return -EPIPE;
    case usb::kErrorNoDevice:
      return -ESHUTDOWN;
    case usb::kErrorOverflow:
      return -EOVERFLOW;
    default:
      return -EPROTO;
  }
}

template <typename T>
T read_struct(UMockdevIoctlData* d) {
  T v{};
  std::memcpy(&v, d->data, std::min(sizeof v, static_cast<std::size_t>(d->data_len)));
  return v;
}

// Writes v whole or not at all: with 8 bytes of data, a 4-byte value fits at offset 4 but is
// dropped at offset 5.
template <typename T>
void write_field(UMockdevIoctlData* d, std::size_t offset, const T& v) {
  if (offset + sizeof v <= static_cast<std::size_t>(d->data_len)) {
    std::memcpy(d->data + offset, &v, sizeof v);
  }
}

// The ioctl argument as the pointer it carries, resolved to `len` bytes.
GRef<UMockdevIoctlData> resolve_arg(UMockdevIoctlClient* client, std::size_t len) {
  GError* error = nullptr;
  UMockdevIoctlData* d =
      umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, len, &error);
  if (error) g_error_free(error);
  return GRef<UMockdevIoctlData>(d);
}

// The ioctl argument as a plain value (for ioctls that pass no pointer).
unsigned long arg_value(UMockdevIoctlClient* client) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  unsigned long v = 0;
  if (arg->data_len >= static_cast<int>(sizeof v)) std::memcpy(&v, arg->data, sizeof v);
  return v;
}

// A zero-length URB has no buffer and gives an empty span. The span only borrows the memory, so
// the URB must outlive it.
std::span<std::uint8_t> buffer_of(UMockdevIoctlData* buffer) {
  if (!buffer) return {};
  return {buffer->data, static_cast<std::size_t>(buffer->data_len)};
}

}  // namespace

// Lets client callbacks find out whether the device still exists. The device and its ClientTags
// share it; the destructor sets the pointer to null under the mutex, so a later callback does
// nothing and one already running is waited for. The lock order is this mutex first, then the
// device's mutex_.
struct UsbfsDevice::Anchor {
  std::mutex mutex;
  UsbfsDevice* device = nullptr;
};

namespace {
// User data of one client's signal connection, deleted by on_client_gone. The client pointer holds
// no reference and serves as a lookup key, since the client may be on its way out when it is used.
struct ClientTag {
  std::shared_ptr<void> anchor;  // UsbfsDevice::Anchor, private to the class
  UMockdevIoctlClient* client;
};
}  // namespace

// A kernel driver binds only to a configured device, so an unconfigured identity starts unbound
// even if it asks for a bound driver; set_configuration binds it later.
UsbfsDevice::UsbfsDevice(std::shared_ptr<sim::Camera> camera, sim::UsbIdentity identity,
                         std::string kernel_driver_name, std::unique_ptr<PollGate> gate,
                         DeviceHooks hooks)
    : camera_(std::move(camera)),
      identity_(std::move(identity)),
      kernel_driver_name_(std::move(kernel_driver_name)),
      gate_(std::move(gate)),
      hooks_(std::move(hooks)),
      configured_(identity_.configured),
      kernel_driver_bound_(identity_.kernel_driver_bound && identity_.configured),
      anchor_(std::make_shared<Anchor>()) {
  anchor_->device = this;
  camera_->set_ready_hook(hooks_.wake);
}

// The sources of new calls are cut first, the camera's hook and then the ioctl signal; clearing
// the anchor last shuts out client callbacks that may still come.
UsbfsDevice::~UsbfsDevice() {
  camera_->set_ready_hook({});
  if (handler_) g_signal_handler_disconnect(handler_, handler_id_);
  std::lock_guard lock(anchor_->mutex);
  anchor_->device = nullptr;
}

void UsbfsDevice::attach(UMockdevIoctlBase* handler) {
  handler_ = handler;
  handler_id_ = g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&UsbfsDevice::on_ioctl), this);
}

// Entry point for ioctls on the node. The handlers return zero or a positive result, or a negative
// errno: -EBUSY reaches the client as -1 with errno EBUSY. Returning TRUE tells umockdev that the
// request was handled.
gboolean UsbfsDevice::on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  // Taken before waiting for the lock, so a busy device does not shift the time the camera is
  // given for a write.
  const auto arrived = std::chrono::system_clock::now();
  auto* device = static_cast<UsbfsDevice*>(self);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  long result = 0;
  bool vanished = false;
  if (request == USBDEVFS_RESET) {
    std::lock_guard lock(device->mutex_);
    result = device->reset(vanished);
  } else {
    std::lock_guard lock(device->mutex_);
    result = device->dispatch_locked(client, request, arrived);
  }
  if (result < 0) {
    umockdev_ioctl_client_complete(client, -1, static_cast<gint>(-result));
  } else {
    umockdev_ioctl_client_complete(client, result, 0);
  }
  // By now mutex_ is released and the client has its answer, so the hook may lead to unplug(),
  // which takes mutex_ itself.
  if (vanished && device->hooks_.vanished) device->hooks_.vanished();
  return TRUE;
}

// Runs when the signal connection is destroyed, and frees its tag. on_client_notify may have
// forgotten the client already; forgetting it again finds nothing to erase.
void UsbfsDevice::on_client_gone(gpointer p, GClosure*) {
  const std::unique_ptr<ClientTag> tag(static_cast<ClientTag*>(p));
  auto* anchor = static_cast<Anchor*>(tag->anchor.get());
  std::lock_guard lock(anchor->mutex);
  if (anchor->device) anchor->device->forget_client(tag->client);
}

void UsbfsDevice::on_client_notify(UMockdevIoctlClient* client, GParamSpec*, gpointer p) {
  if (umockdev_ioctl_client_get_connected(client)) return;
  auto* tag = static_cast<ClientTag*>(p);
  auto* anchor = static_cast<Anchor*>(tag->anchor.get());
  std::lock_guard lock(anchor->mutex);
  if (anchor->device) anchor->device->forget_client(client);
}

UsbfsDevice::Client& UsbfsDevice::client_locked(UMockdevIoctlClient* client) {
  auto [it, inserted] = clients_.try_emplace(client);
  if (inserted) {
    // umockdev tells no one when a client closes its descriptor; the client
    // object says so through its "connected" property, and its end (which
    // drops this handler) is the last word.
    g_signal_connect_data(client, "notify::connected", G_CALLBACK(&UsbfsDevice::on_client_notify),
                          new ClientTag{std::shared_ptr<void>(anchor_), client},
                          &UsbfsDevice::on_client_gone, GConnectFlags{});
  }
  return it->second;
}

// A closed descriptor gives up its claims and loses its URBs, finished or not. The gate is worked
// out again because those may have been the last reapable ones.
void UsbfsDevice::forget_client(UMockdevIoctlClient* client) {
  std::lock_guard lock(mutex_);
  std::erase_if(claims_, [&](const auto& c) { return c.second == client; });
  clients_.erase(client);
  update_gate_locked();
}

long UsbfsDevice::dispatch_locked(UMockdevIoctlClient* client, unsigned long request,
                                  std::chrono::system_clock::time_point arrived) {
  // Registers the client together with its disconnect callback, so that the clients_[client]
  // lookups in the handlers find this entry instead of creating an unwatched one.
  client_locked(client);
  // Reaping works after an unplug, as Linux lets a client collect what the
  // disconnection completed; everything else fails then.
  if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) return reap_urb(client);
  if (gone_) return -ENODEV;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
      return get_capabilities(client);
    case USBDEVFS_SUBMITURB:
      return submit_urb(client, arrived);
    case USBDEVFS_DISCARDURB:
      return discard_urb(client);
    case USBDEVFS_CLAIMINTERFACE:
      return claim(client);
    case USBDEVFS_RELEASEINTERFACE:
      return release(client);
    case USBDEVFS_GETDRIVER:
      return get_driver(client);
    case USBDEVFS_IOCTL:
      return driver_ioctl(client);
    case USBDEVFS_DISCONNECT_CLAIM:
      return disconnect_claim(client);
    case USBDEVFS_SETCONFIGURATION:
      return set_configuration(client);
    case USBDEVFS_CONNECTINFO:
      return connect_info(client);
    case USBDEVFS_SETINTERFACE:
      return set_interface(client);
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
      return endpoint_ioctl(client);
    case kGetSpeed:
      return kSpeedHigh;
    default:
      return -ENOTTY;
  }
}

long UsbfsDevice::get_capabilities(UMockdevIoctlClient* client) {
  auto d = resolve_arg(client, sizeof(std::uint32_t));
  if (!d) return -EFAULT;
  // Without these libusb cuts bulk transfers into 16 KiB URBs.
  const std::uint32_t caps = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                             USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
  write_field(d.get(), 0, caps);
  return 0;
}

// Accepts one URB. Control requests are answered on the spot, writes go to the camera at once, and
// reads wait in pending until data comes. A transfer the camera fails still returns 0 here; its
// error is delivered as the URB's status when it is reaped.
long UsbfsDevice::submit_urb(UMockdevIoctlClient* client,
                             std::chrono::system_clock::time_point arrived) {
  auto data = resolve_arg(client, sizeof(usbdevfs_urb));
  if (!data) return -EFAULT;
  const auto u = read_struct<usbdevfs_urb>(data.get());
  if (u.buffer_length < 0 || u.buffer_length > kMaxUrbBytes) return -EINVAL;
  Urb urb;
  urb.type = u.type;
  urb.endpoint = u.endpoint;
  urb.length = static_cast<std::size_t>(u.buffer_length);
  if (u.buffer_length > 0) {
    if (u.buffer == nullptr) return -EFAULT;
    GError* error = nullptr;
    urb.buffer = GRef<UMockdevIoctlData>(umockdev_ioctl_data_resolve(
        data.get(), offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u.buffer_length), &error));
    if (error) g_error_free(error);
    if (!urb.buffer) return -EFAULT;
  }
  // Kept until the reap: the results go into this struct, and discard_urb recognises the URB by
  // its client address.
  urb.data = std::move(data);
  Client& c = clients_[client];

  if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
    // Masking off the direction bit accepts both 0x00 and 0x80. The 8 bytes are the setup packet,
    // which complete_control relies on being there.
    if ((u.endpoint & 0x7F) != 0 || u.buffer_length < 8) return -EINVAL;
    complete_control(urb);
    c.reapable.push_back(std::move(urb));
    update_gate_locked();
    return 0;
  }
  if (u.type != USBDEVFS_URB_TYPE_BULK && u.type != USBDEVFS_URB_TYPE_INTERRUPT) return -EINVAL;
  const auto intf = interface_of(u.endpoint);
  if (!intf) return -ENOENT;
  // usbfs claims the interface on first use when the client did not.
  if (const long r = claim_locked(client, *intf); r < 0) return r;

  // service_locked tries the read at once. If it has to wait, the wake makes the scheduler ask
  // again for the next due time, which this URB may have brought closer.
  if (u.endpoint & kDirIn) {
    c.pending.push_back(std::move(urb));
    service_locked();
    if (hooks_.wake) hooks_.wake();
  } else {
    complete_out(urb, arrived);
    (urb.parked ? c.pending : c.reapable).push_back(std::move(urb));
    // What the camera queued in answer may complete a waiting read.
    service_locked();
  }
  return 0;
}

// Answers a control request without involving the camera. The setup packet's 16-bit fields are
// little-endian: the bytes 80 06 00 01 00 00 12 00 give value 0x0100, so descriptor type 1
// (device) and index 0, and length 18.
void UsbfsDevice::complete_control(Urb& urb) {
  const auto buf = buffer_of(urb.buffer.get());
  const std::uint8_t request_type = buf[0];
  const std::uint8_t request = buf[1];
  const auto value = static_cast<std::uint16_t>(buf[2] | (buf[3] << 8));
  const auto length = static_cast<std::uint16_t>(buf[6] | (buf[7] << 8));
  std::optional<sim::Bytes> answer;
  if (request_type == kRequestTypeStandardIn && request == kRequestGetDescriptor) {
    const auto type = static_cast<std::uint8_t>(value >> 8);
    const auto index = static_cast<std::uint8_t>(value);
    if (type == kDescriptorDevice) {
      answer = sim::device_descriptor_bytes(identity_);
    } else if (type == kDescriptorConfig && index == 0) {
      answer = sim::config_descriptor_bytes(identity_);
    } else if (type == kDescriptorString) {
      const bool failing_serial =
          identity_.serial_read_fails && index != 0 && index == identity_.effective_serial_index();
      if (auto units =
              failing_serial ? std::nullopt : sim::string_descriptor_units(identity_, index)) {
        // The descriptor's length field is a single byte: 253 plus the two header bytes gives its
        // limit of 255.
        const std::size_t n = std::min<std::size_t>(units->size(), 253);
        answer = sim::Bytes{static_cast<std::uint8_t>(n + 2), kDescriptorString};
        answer->insert(answer->end(), units->begin(), units->begin() + static_cast<long>(n));
      }
    }
  } else if (request_type == kRequestTypeStandardIn && request == kRequestGetConfiguration) {
    answer = sim::Bytes{configured_ ? identity_.configuration_value : std::uint8_t{0}};
  }
  if (!answer) {
    urb.status = -EPIPE;  // the device stalls what it does not know
    return;
  }
  // The smallest of three sizes wins: a 39-byte descriptor asked for with length 9 is cut to 9,
  // even if the buffer has room for more.
  answer->resize(std::min({answer->size(), std::size_t{length}, buf.size() - 8}));
  urb.actual_length = static_cast<int>(answer->size());
  urb.in = std::move(*answer);
}

void UsbfsDevice::complete_out(Urb& urb, std::chrono::system_clock::time_point submitted) {
  const auto buf = buffer_of(urb.buffer.get());
  try {
    camera_->bulk_out(buf, submitted);
    urb.actual_length = static_cast<int>(buf.size());
  } catch (const usb::UsbTimeout&) {
    urb.parked = true;  // the camera never takes it: the host's time-out ends it
  } catch (const usb::UsbError& e) {
    urb.status = urb_status(e.code());
  }
}

// Returns true once the URB is finished, with data or with an error status; false leaves it
// pending. A time-out parks it, after which the camera is not asked again and only a discard,
// release, reset, unplug or the client's end removes it.
bool UsbfsDevice::try_complete_in(Urb& urb) {
  if (urb.parked) return false;
  try {
    if (urb.endpoint == identity_.bulk_in_endpoint) {
      // The first attempt is the read (it meets the camera's failure knobs);
      // later ones only collect what has come since.
      if (urb.attempted && !camera_->bulk_in_ready()) return false;
      urb.attempted = true;
      urb.in.resize(urb.length);
      const auto n = camera_->bulk_in_into(urb.in);
      if (!n) return false;
      urb.in.resize(*n);
    } else if (identity_.has_interrupt_endpoint && urb.endpoint == identity_.interrupt_endpoint) {
      auto event = camera_->take_event(urb.length);
      if (!event) return false;
      if (event->size() > urb.length) event->resize(urb.length);
      urb.in = std::move(*event);
    } else {
      return false;  // an endpoint the camera never sends on
    }
    urb.actual_length = static_cast<int>(urb.in.size());
    return true;
  } catch (const usb::UsbTimeout&) {
    urb.parked = true;
    return false;
  } catch (const usb::UsbError& e) {
    urb.status = urb_status(e.code());
    urb.in.clear();
    return true;
  }
}

// Retries the waiting reads of every client and moves finished ones to reapable. Writes found in
// pending are parked ones and stay put.
void UsbfsDevice::service_locked() {
  for (auto& [client, c] : clients_) {
    for (auto it = c.pending.begin(); it != c.pending.end();) {
      if ((it->endpoint & kDirIn) && try_complete_in(*it)) {
        c.reapable.push_back(std::move(*it));
        it = c.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  update_gate_locked();
}

// Completes what it can, then gives the earliest time a waiting read could be answered, or nothing
// if no due time is known. Parked URBs are left out, since no passing of time completes them.
std::optional<std::chrono::steady_clock::time_point> UsbfsDevice::service() {
  std::lock_guard lock(mutex_);
  if (gone_) return std::nullopt;
  service_locked();
  std::optional<std::chrono::steady_clock::time_point> next;
  const auto sooner = [&](std::optional<std::chrono::steady_clock::time_point> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  for (const auto& [client, c] : clients_) {
    for (const Urb& urb : c.pending) {
      if (urb.parked) continue;
      // An answer the camera is still working on (timing=real).
      if (urb.endpoint == identity_.bulk_in_endpoint) sooner(camera_->next_answer_due());
      if (identity_.has_interrupt_endpoint && urb.endpoint == identity_.interrupt_endpoint)
        sooner(camera_->next_event_due());
    }
  }
  return next;
}

// One gate serves all clients of the node, so a client may be woken by another's URB; its reap
// then returns -EAGAIN. This must run after a reapable list changes, or pollers sleep through
// finished work or spin when there is none.
void UsbfsDevice::update_gate_locked() {
  const bool work = std::any_of(clients_.begin(), clients_.end(),
                                [](const auto& c) { return !c.second.reapable.empty(); });
  gate_->set_open(work);
}

// Hands over the oldest finished URB. With nothing finished the answer is -EAGAIN even for
// USBDEVFS_REAPURB, so neither form blocks; after an unplug it is -ENODEV once the list is empty.
long UsbfsDevice::reap_urb(UMockdevIoctlClient* client) {
  Client& c = clients_[client];
  if (c.reapable.empty()) return gone_ ? -ENODEV : -EAGAIN;
  // Resolved before the URB leaves the list, so that a bad argument does not lose it.
  auto slot = resolve_arg(client, sizeof(void*));
  if (!slot) return -EFAULT;
  Urb urb = std::move(c.reapable.front());
  c.reapable.pop_front();
  write_field(urb.data.get(), offsetof(usbdevfs_urb, status), urb.status);
  write_field(urb.data.get(), offsetof(usbdevfs_urb, actual_length), urb.actual_length);
  const auto buf = buffer_of(urb.buffer.get());
  // Control data follows the 8-byte setup packet: an 18-byte descriptor fills bytes 8 to 25, and
  // actual_length counts only the 18.
  const std::size_t at = urb.type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
  if (!urb.in.empty() && buf.size() >= at + urb.in.size()) {
    std::copy(urb.in.begin(), urb.in.end(), buf.begin() + static_cast<long>(at));
  }
  // The client learns which URB completed by its own address; umockdev
  // writes the URB (and its buffer) back when the ioctl completes.
  umockdev_ioctl_data_set_ptr(slot.get(), 0, urb.data.get());
  update_gate_locked();
  return 0;
}

// Cancelling does not drop the URB: it becomes reapable with status -ENOENT, and the client still
// has to collect it.
long UsbfsDevice::discard_urb(UMockdevIoctlClient* client) {
  const unsigned long address = arg_value(client);
  Client& c = clients_[client];
  const auto it = std::find_if(c.pending.begin(), c.pending.end(),
                               [&](const Urb& u) { return u.data.get()->client_addr == address; });
  if (it == c.pending.end()) return -EINVAL;  // already completed: the client reaps it
  it->status = -ENOENT;
  c.reapable.push_back(std::move(*it));
  c.pending.erase(it);
  update_gate_locked();
  return 0;
}

bool UsbfsDevice::has_interface(unsigned interface_number) const {
  if (!configured_) return false;
  const usb::ConfigDescriptor config = sim::config_descriptor(identity_);
  return std::any_of(config.interfaces.begin(), config.interfaces.end(),
                     [&](const auto& i) { return i.number == interface_number; });
}

// Matches the whole address, direction bit included. Without a configuration no endpoint exists,
// so bulk and interrupt submits fail with -ENOENT.
std::optional<unsigned> UsbfsDevice::interface_of(std::uint8_t endpoint) const {
  if (!configured_) return std::nullopt;
  for (const auto& intf : sim::config_descriptor(identity_).interfaces) {
    for (const auto& ep : intf.endpoints) {
      if (ep.address == endpoint) return intf.number;
    }
  }
  return std::nullopt;
}

// A repeated claim by the same client succeeds; another client's claim, or a kernel driver bound
// to the PTP interface, gives -EBUSY.
long UsbfsDevice::claim_locked(UMockdevIoctlClient* client, unsigned interface_number) {
  if (!has_interface(interface_number)) return -ENOENT;
  const auto it = claims_.find(interface_number);
  if (it != claims_.end()) return it->second == client ? 0 : -EBUSY;
  if (kernel_driver_bound_ && interface_number == identity_.ptp_interface_number()) return -EBUSY;
  claims_[interface_number] = client;
  return 0;
}

long UsbfsDevice::claim(UMockdevIoctlClient* client) {
  auto d = resolve_arg(client, sizeof(unsigned));
  if (!d) return -EFAULT;
  return claim_locked(client, read_struct<unsigned>(d.get()));
}

long UsbfsDevice::release(UMockdevIoctlClient* client) {
  auto d = resolve_arg(client, sizeof(unsigned));
  if (!d) return -EFAULT;
  const auto n = read_struct<unsigned>(d.get());
  const auto it = claims_.find(n);
  if (it == claims_.end() || it->second != client) return -EINVAL;
  claims_.erase(it);
  // Linux kills the interface's URBs on release; they are never reaped.
  Client& c = clients_[client];
  std::erase_if(c.pending, [&](const Urb& u) { return interface_of(u.endpoint) == n; });
  update_gate_locked();
  return 0;
}

long UsbfsDevice::get_driver(UMockdevIoctlClient* client) {
  auto d = resolve_arg(client, sizeof(usbdevfs_getdriver));
  if (!d) return -EFAULT;
  const auto n = read_struct<usbdevfs_getdriver>(d.get()).interface;
  std::string name;
  if (claims_.contains(n)) {
    name = kUsbfsDriver;
  } else if (kernel_driver_bound_ && n == identity_.ptp_interface_number()) {
    name = kernel_driver_name_;
  } else {
    return -ENODATA;
  }
  // copy() adds no terminator; the extra zero byte provides it, even for a name cut to the maximum
  // length.
  char field[USBDEVFS_MAXDRIVERNAME + 1] = {};
  name.copy(field, USBDEVFS_MAXDRIVERNAME);
  write_field(d.get(), offsetof(usbdevfs_getdriver, driver), field);
  return 0;
}

// Handles a command wrapped in usbdevfs_ioctl and aimed at one interface. Disconnect only unbinds
// the kernel driver, so the client still has to claim the interface afterwards.
long UsbfsDevice::driver_ioctl(UMockdevIoctlClient* client) {
  auto d = resolve_arg(client, sizeof(usbdevfs_ioctl));
  if (!d) return -EFAULT;
  const auto cmd = read_struct<usbdevfs_ioctl>(d.get());
  if (cmd.ifno < 0 || !has_interface(static_cast<unsigned>(cmd.ifno))) return -EINVAL;
  const auto n = static_cast<unsigned>(cmd.ifno);
  const bool ptp = n == identity_.ptp_interface_number();
  // ioctl_code is an int; going through unsigned keeps a code with its top bit set from being
  // sign-extended to 64 bits.
  switch (static_cast<unsigned long>(static_cast<unsigned>(cmd.ioctl_code))) {
    case USBDEVFS_DISCONNECT:
      if (claims_.contains(n)) return -EINVAL;  // usbfs itself cannot be detached this way
      if (!(ptp && kernel_driver_bound_)) return -ENODATA;
      kernel_driver_bound_ = false;
      return 0;
    case USBDEVFS_CONNECT:
      if (claims_.contains(n)) return -EBUSY;
      if (ptp && identity_.kernel_driver_bound) kernel_driver_bound_ = true;
      return 0;
    default:
      return -ENOTTY;
  }
}

// Unbinds the kernel driver and claims in one step under mutex_, so no other client gets in
// between. With the IF_DRIVER flag the bound driver must be the named one, with EXCEPT_DRIVER it
// must be a different one; otherwise -EBUSY leaves it bound. With neither flag it is unbound
// whatever its name.
long UsbfsDevice::disconnect_claim(UMockdevIoctlClient* client) {
  auto d = resolve_arg(client, sizeof(usbdevfs_disconnect_claim));
  if (!d) return -EFAULT;
  const auto dc = read_struct<usbdevfs_disconnect_claim>(d.get());
  if (kernel_driver_bound_ && dc.interface == identity_.ptp_interface_number()) {
    const std::string named(dc.driver, strnlen(dc.driver, sizeof dc.driver));
    const bool same = named == kernel_driver_name_;
    const bool skip = ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !same) ||
                      ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && same);
    if (skip) return -EBUSY;
    kernel_driver_bound_ = false;
  }
  return claim_locked(client, dc.interface);
}

long UsbfsDevice::set_configuration(UMockdevIoctlClient* client) {
  auto d = resolve_arg(client, sizeof(int));
  if (!d) return -EFAULT;
  const int value = read_struct<int>(d.get());
  // Linux leaves the device alone while any interface is claimed, by a
  // program or by a kernel driver.
  if (!claims_.empty() || kernel_driver_bound_) return -EBUSY;
  // Both values unconfigure the device; the hook below then gets 0, which empties the sysfs
  // attribute.
  if (value == -1 || value == 0) {
    configured_ = false;
  } else if (value == identity_.configuration_value) {
    configured_ = true;
    // Configuring binds the kernel's driver again, as the kernel probes.
    kernel_driver_bound_ = identity_.kernel_driver_bound;
  } else {
    return -EINVAL;
  }
  if (hooks_.configuration_changed) {
    hooks_.configuration_changed(configured_ ? identity_.configuration_value : 0);
  }
  return 0;
}

long UsbfsDevice::connect_info(UMockdevIoctlClient* client) {
  auto d = resolve_arg(client, sizeof(usbdevfs_connectinfo));
  if (!d) return -EFAULT;
  usbdevfs_connectinfo info{};
  info.devnum = identity_.address;
  info.slow = 0;
  write_field(d.get(), 0, info);
  return 0;
}

long UsbfsDevice::set_interface(UMockdevIoctlClient* client) {
  auto d = resolve_arg(client, sizeof(usbdevfs_setinterface));
  if (!d) return -EFAULT;
  const auto si = read_struct<usbdevfs_setinterface>(d.get());
  if (!has_interface(si.interface) || si.altsetting != 0) return -EINVAL;
  return claim_locked(client, si.interface);
}

// Both ioctls check the endpoint and claim its interface. Only a clear-halt goes on to the camera,
// and only for the two bulk endpoints; otherwise success is the whole effect.
long UsbfsDevice::endpoint_ioctl(UMockdevIoctlClient* client) {
  auto d = resolve_arg(client, sizeof(unsigned));
  if (!d) return -EFAULT;
  const auto ep = static_cast<std::uint8_t>(read_struct<unsigned>(d.get()));
  const auto intf = interface_of(ep);
  if (!intf) return -ENOENT;
  if (const long r = claim_locked(client, *intf); r < 0) return r;
  if (umockdev_ioctl_client_get_request(client) == USBDEVFS_CLEAR_HALT) {
    if (ep == identity_.bulk_in_endpoint) camera_->clear_halt(sim::Pipe::kBulkIn);
    if (ep == identity_.bulk_out_endpoint) camera_->clear_halt(sim::Pipe::kBulkOut);
  }
  return 0;
}

// The caller holds mutex_. URBs already finished stay reapable, while pending ones are dropped
// without a status.
long UsbfsDevice::reset(bool& vanished) {
  if (gone_) return -ENODEV;
  camera_->reset();
  // The reset unbinds usbfs from every interface: claims and their URBs go,
  // and the client claims again if it wants to.
  claims_.clear();
  for (auto& [client, c] : clients_) c.pending.clear();
  update_gate_locked();
  if (identity_.vanish_after_reset != 0) {
    // Only noted here, as mutex_ is held; on_ioctl calls the hook afterwards. Until the posted
    // unplug runs, gone_ is still false and other ioctls are served.
    vanished = true;
    return -ENODEV;  // the device did not come back from the reset
  }
  return 0;
}

// Marks the device gone for good and ends what is waiting; a replug makes a new UsbfsDevice. The
// gate opens if anything was pending, so that sleeping pollers wake and reap the error.
void UsbfsDevice::unplug() {
  {
    std::lock_guard lock(mutex_);
    if (gone_) return;
    gone_ = true;
    claims_.clear();
    // Linux ends the transfers in flight as the device's removal; a camera
    // unplugged as macOS reports it ends them with a bus error, which libusb
    // gives as LIBUSB_TRANSFER_ERROR (a cancel it did not ask for cannot be
    // had through usbdevfs: it too comes as the error).
    const int status =
        camera_->unplug_kind() == sim::RealBodyTraits::Unplug::kNoDevice ? -ESHUTDOWN : -EPROTO;
    for (auto& [client, c] : clients_) {
      for (Urb& urb : c.pending) {
        urb.status = status;
        c.reapable.push_back(std::move(urb));
      }
      c.pending.clear();
    }
    update_gate_locked();
  }
  camera_->disconnect();
}

}  // namespace tavro::e2e
