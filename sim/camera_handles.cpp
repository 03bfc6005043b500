// How the camera numbers its objects: flat handles 1, 2, 3, ... or handles
// whose upper byte carries the kind of object, as real bodies give them, and
// the order in which it stores and lists them (never the handles' order).
#include <algorithm>

#include "camera_state.hpp"

namespace tavro::sim {

namespace {

constexpr std::uint32_t kSerialMask = 0x00FFFFFF;

std::uint32_t kind_bits(std::uint16_t format) {
  switch (format) {
    case ptp::PTP_OFC_Folder:
      return 0x11000000;
    case ptp::PTP_OFC_EXIF_JPEG:
      return 0x13000000;
    case ptp::PTP_OFC_RAW:
      return 0x16000000;
    default:
      return 0x19000000;
  }
}

}  // namespace

std::uint32_t CameraState::take_serial() {
  if ((next_handle & kSerialMask) == 0) next_handle = 1;
  return next_handle++ & kSerialMask;
}

std::uint32_t CameraState::take_handle(std::uint16_t format, std::optional<std::uint32_t> serial) {
  if (!structured_handles) {
    if (next_handle == 0 || next_handle == 0xFFFFFFFF) next_handle = 1;
    return next_handle++;
  }
  std::uint32_t handle = kind_bits(format) | ((serial ? *serial : take_serial()) & kSerialMask);
  // A number already taken by an object of the same kind (after the counter
  // was set back) is skipped.
  while (objects.count(handle) != 0) handle = kind_bits(format) | take_serial();
  return handle;
}

std::vector<const StoredObject*> CameraState::in_stored_order() const {
  std::vector<const StoredObject*> order;
  order.reserve(objects.size());
  for (const auto& entry : objects) order.push_back(&entry.second);
  std::sort(order.begin(), order.end(),
            [](const StoredObject* a, const StoredObject* b) { return a->seq < b->seq; });
  return order;
}

void CameraState::renumber_in_order() {
  std::vector<StoredObject> old;
  for (const StoredObject* obj : in_stored_order()) old.push_back(*obj);
  objects.clear();
  next_handle = 1;
  std::map<std::uint32_t, std::uint32_t> moved;
  for (StoredObject& obj : old) {
    const std::uint32_t handle = take_handle(obj.entry.format, std::nullopt);
    moved[obj.entry.handle] = handle;
    obj.entry.handle = handle;
    obj.pattern_key = 0;
    if (auto it = moved.find(obj.entry.parent); it != moved.end()) obj.entry.parent = it->second;
    objects.emplace(handle, std::move(obj));
  }
}

std::uint32_t Camera::next_handle(std::uint16_t format) const {
  std::lock_guard lock(s_->mutex);
  // The counter is put back: taking a handle only advances it.
  CameraState& state = *s_;
  const std::uint32_t saved = state.next_handle;
  const std::uint32_t handle = state.take_handle(format, std::nullopt);
  state.next_handle = saved;
  return handle;
}

void Camera::set_structured_handles(bool on) {
  std::lock_guard lock(s_->mutex);
  if (s_->structured_handles == on) return;
  s_->structured_handles = on;
  s_->renumber_in_order();
}

}  // namespace tavro::sim
