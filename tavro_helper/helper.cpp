// Helper: the command service's one camera session (connect, status, storage,
// close) and the capture-confirmation listener.
#include <chrono>

#include "conversions.hpp"
#include "tavro/text.hpp"
#include "tavro_helper.hpp"

namespace tavro::helper {

namespace {

// Events recorded and not yet drained into the ledger; past this, the
// rest are counted only (the command thread drains them at its next look).
constexpr std::size_t kArrivedKept = Ledger::kBound + Ledger::kOwedRoom;

std::optional<std::string> optional_text(const std::optional<DeviceInfo>& info,
                                         std::string DeviceInfo::*field) {
  if (!info) return std::nullopt;
  return (*info).*field;
}

}  // namespace

Helper::Helper(std::shared_ptr<usb::Backend> backend, ProfileProvider profile)
    : backend_(std::move(backend)),
      profile_(std::move(profile)),
      tethering_([this]() -> TavroPTP& { return bound_cam(); }, listener_),
      listener_(kArrivedKept) {}

Helper::~Helper() {
  listener_.stop();
}

TavroPTP& Helper::bound_cam() {
  if (!cam_) throw TavroPTPError(kNoCameraMessage);
  // A re-opening of the session that the camera refused left none: the next
  // request opens it again rather than failing until the next connect.
  if (!cam_->session_open()) {
    cam_->open_session();
    tethering_.session_opened();
  }
  return *cam_;
}

// ---- capture-confirmation listener ----

void Helper::start_event_reader() {
  listener_.stop();
  if (!cam_) return;
  if (auto events = cam_->events()) listener_.start(std::move(*events));
}

Confirmation Helper::confirmation() {
  return listener_.confirmation();
}

// ---- session ----

ConnectResult Helper::connect(const ConnectRequest& request) {
  // The previous listener stops before the previous driver lets go of its
  // device, so no read is in flight on a handle being released, and the new
  // binding can claim the interface straight away.
  std::optional<Value> address = request.address;
  std::optional<Value> bus = request.bus;
  if (request.usb_serial) {
    // The camera with that USB serial, wherever it sits on the bus now.
    bool found = false;
    for (const CameraListing& c : list_cameras(*backend_)) {
      if (c.usb_serial != request.usb_serial) continue;
      address = Value(static_cast<std::int64_t>(c.address));
      bus = Value(static_cast<std::int64_t>(c.bus));
      found = true;
      break;
    }
    if (!found) {
      throw TavroPTPError(
          fmt::format("No Panasonic camera with USB serial {} found on USB", *request.usb_serial));
    }
  }
  listener_.stop();
  tethering_.unbound();
  cam_ = std::make_unique<TavroPTP>(backend_, profile_);
  cam_->connect(address, bus);
  cam_->open_session();
  listener_.take();  // the events of the last camera
  start_event_reader();
  exposure_.forget();

  std::optional<DeviceInfo> info;
  try {
    info = cam_->get_device_info();
  } catch (...) {
    info.reset();
  }
  ConnectResult result;
  result.model = optional_text(info, &DeviceInfo::model);
  result.serial = optional_text(info, &DeviceInfo::serial_number);
  result.device_version = optional_text(info, &DeviceInfo::device_version);
  result.battery = battery();
  result.drive_mode = drive_mode();
  // What the card holds is learned by the first request that needs it:
  // "connect" sends only its own transactions. The same body again (a cable
  // pulled and plugged in) keeps what was pending.
  tethering_.bound(*cam_, result.serial, result.model);
  return result;
}

std::optional<std::int64_t> Helper::battery() {
  try {
    return bound_cam().get_battery_level();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> Helper::drive_mode() {
  try {
    return bound_cam().get_drive_mode();
  } catch (...) {
    return std::nullopt;
  }
}

StatusResult Helper::status() {
  StatusResult result;
  result.settings = bound_cam().get_settings();
  result.battery = battery();
  result.confirmation = confirmation();
  return result;
}

StorageResult Helper::storage() {
  try {
    TavroPTP& cam = bound_cam();
    auto ids = cam.get_storage_ids();
    // A hostile camera could report free space summing past 64 bits.
    __extension__ using Sum = unsigned __int128;
    Sum sum = 0;
    for (auto id : ids) {
      if (auto info = cam.get_storage_info(id)) sum += info->free_space_bytes;
    }
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(sum % 10)));
      sum /= 10;
    } while (sum != 0);
    return {std::move(digits), static_cast<std::int64_t>(ids.size()), std::nullopt};
  } catch (const std::exception& e) {
    return {"", 0, e.what()};
  }
}

void Helper::close() noexcept {
  listener_.stop();
  if (cam_) {
    try {
      cam_->close();
    } catch (...) {
    }
  }
}

}  // namespace tavro::helper
