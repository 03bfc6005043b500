// Cards and the DCIM tree: storage queries, object listing, information,
// download, deletion and formatting, and the API that fills the cards.
#include <ctime>
#include <stdexcept>

#include "camera_state.hpp"
#include "object_pattern.hpp"
#include "picture.hpp"
#include "wire.hpp"

namespace tavro::sim {

namespace {

// Answers storage and object requests from an in-memory set of cards and objects, and lets
// Camera's callers change that same set. Each request handler queues its data, if it has any, and
// then exactly one response; a bad handle or storage ID gets the error response alone. The Camera
// methods hold the state mutex while they touch the maps, whereas the CameraState methods here do
// not take it themselves. Objects from both sides are created in new_object, which hands out the
// handle and the storing order. Stored override datasets are consulted before the real cards and
// objects.
constexpr std::uint32_t kImageWidth = 6000;
constexpr std::uint32_t kImageHeight = 4000;
constexpr const char* kCaptureDate = "20240501T120000";

// Both values mean that the request does not filter by format.
bool is_any_format(std::uint32_t format) {
  return format == 0 || format == 0xFFFFFFFF;
}

// The slot goes in the upper 16 bits and 1 in the lower, so slot 2 gives 0x00020001. Callers run
// this before taking the lock, so a bad slot throws with nothing changed.
std::uint32_t storage_id_of(int slot) {
  if (slot != 1 && slot != 2) throw std::invalid_argument("card slot must be 1 or 2");
  return (static_cast<std::uint32_t>(slot) << 16) | 1;
}

}  // namespace

// ---- Storage queries ----

void CameraState::get_storage_ids(std::uint32_t tid) {
  constexpr std::uint16_t op = ptp::PTP_OC_GetStorageIDs;
  // The override is sent byte for byte, count included, so it may disagree with the cards present.
  if (storage_ids_override) {
    queue_data(op, tid, std::span<const std::uint8_t>(*storage_ids_override));
  } else {
    Bytes payload;
    // The count comes before the IDs; with no cards the payload is just a zero count.
    wire::put_u32(payload, static_cast<std::uint32_t>(cards.size()));
    for (const auto& card : cards) wire::put_u32(payload, card.first);
    queue_data(op, tid, std::move(payload));
  }
  queue_response(ptp::PTP_RC_OK, tid);
}

void CameraState::get_storage_info(std::uint32_t tid, std::uint32_t storage_id) {
  constexpr std::uint16_t op = ptp::PTP_OC_GetStorageInfo;
  // Tested before the card lookup, so an override answers even for a storage ID that has no card.
  if (auto it = storage_info_overrides.find(storage_id); it != storage_info_overrides.end()) {
    queue_data(op, tid, std::span<const std::uint8_t>(it->second));
    queue_response(ptp::PTP_RC_OK, tid);
    return;
  }
  auto card = cards.find(storage_id);
  if (card == cards.end()) {
    queue_response(ptp::PTP_RC_InvalidStorageID, tid);
    return;
  }
  const StorageSpec& card_spec = card->second.card_spec;
  Bytes payload;
  // The dataset has no field tags: the reader finds each value by position. The order and widths
  // here must stay as they are, with 26 bytes of numbers before the two strings.
  wire::put_u16(payload, card_spec.storage_type);
  wire::put_u16(payload, card_spec.filesystem_type);
  wire::put_u16(payload, card_spec.access_capability);
  wire::put_u64(payload, card_spec.max_capacity_bytes);
  wire::put_u64(payload, card_spec.free_space_bytes);
  wire::put_u32(payload, card_spec.free_objects);
  wire::put_ptp_string(payload, card_spec.description);
  wire::put_ptp_string(payload, card_spec.volume_label);
  queue_data(op, tid, std::move(payload));
  queue_response(ptp::PTP_RC_OK, tid);
}

// ---- Objects ----

// The camera lists an object only in a session opened after it was stored
// (unless it is a body that lists them at once).
bool CameraState::visible(const StoredObject& obj) const {
  // Session 0 marks an object that was not shot in an open session and is listed at once. One
  // stored in session 3 stays hidden while the generation is 3 and appears when it reaches 4.
  if (obj.stored_in_session == 0 || obj.stored_in_session < session_generation) return true;
  return lists_new_at_once && now() >= obj.listed_at;
}

void CameraState::get_object_handles(std::uint32_t tid, std::uint32_t storage, std::uint32_t format,
                                     std::uint32_t parent) {
  constexpr std::uint16_t op = ptp::PTP_OC_GetObjectHandles;
  // Overrides are keyed by parent alone; the storage and format asked for are ignored, and neither
  // storage nor parent is checked.
  if (auto it = handles_overrides.find(parent); it != handles_overrides.end()) {
    queue_data(op, tid, std::span<const std::uint8_t>(it->second));
    queue_response(ptp::PTP_RC_OK, tid);
    return;
  }
  // The storage is checked before the parent, so a request wrong in both gets the storage error.
  if (storage != ptp::PTP_STORAGE_ALL && !cards.count(storage)) {
    queue_response(ptp::PTP_RC_InvalidStorageID, tid);
    return;
  }
  // These two values are not handles and skip the lookup: the root value lists objects whose
  // parent is 0, and 0 lists at any depth. Any other parent must be an existing folder; a file's
  // handle is refused.
  if (parent != ptp::PTP_PARENT_ROOT && parent != 0) {
    auto it = objects.find(parent);
    if (it == objects.end() || it->second.entry.format != ptp::PTP_OFC_Folder) {
      queue_response(ptp::PTP_RC_InvalidParentObject, tid);
      return;
    }
  }
  // Four bytes are held for the count, which is known only after filtering. Three matches end as
  // 16 bytes.
  Bytes payload(4);
  std::uint32_t count = 0;
  // In the order stored, as a body keeps its card: nothing says a listing
  // rises.
  for (const StoredObject* stored : in_stored_order()) {
    const StoredObject& obj = *stored;
    const ObjectEntry& e = obj.entry;
    const std::uint32_t handle = e.handle;
    if (!visible(obj)) continue;
    if (storage != ptp::PTP_STORAGE_ALL && e.storage_id != storage) continue;
    if (!is_any_format(format) && e.format != format) continue;
    // Parent 0 asks for every object whatever its folder.
    if (parent == ptp::PTP_PARENT_ROOT ? e.parent != 0 : (parent != 0 && e.parent != parent))
      continue;
    wire::put_u32(payload, handle);
    ++count;
  }
  wire::store_u32(payload.data(), count);
  queue_data(op, tid, std::move(payload));
  queue_response(ptp::PTP_RC_OK, tid);
}

// Builds the information block that get_object_info sends, again read by position, so unused
// fields must still be written as zeros.
Bytes CameraState::object_info_dataset(const StoredObject& obj) const {
  const ObjectEntry& e = obj.entry;
  const bool folder = e.format == ptp::PTP_OFC_Folder;
  const bool image = e.format == ptp::PTP_OFC_RAW || e.format == ptp::PTP_OFC_EXIF_JPEG;
  Bytes payload;
  payload.reserve(128);
  wire::put_u32(payload, e.storage_id);
  wire::put_u16(payload, e.format);
  wire::put_u16(payload, 0);  // protection: none
  // A file still being written is described with 0 bytes, as real bodies do.
  const bool writing = zero_size_while_writing && now() < obj.written_at;
  // Only the description says 0; the entry keeps its real size.
  const std::uint64_t size = writing ? 0 : e.size;
  // The field has 32 bits, so a 5 GiB file is reported as 0xFFFFFFFF rather than wrapping to 1
  // GiB.
  wire::put_u32(payload, size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
  wire::put_u16(payload, 0);  // no thumbnail format
  wire::put_u32(payload, 0);  // thumbnail size
  wire::put_u32(payload, 0);  // thumbnail width
  wire::put_u32(payload, 0);  // thumbnail height
  wire::put_u32(payload, image ? kImageWidth : 0);
  wire::put_u32(payload, image ? kImageHeight : 0);
  // Bit depth. RAW is tested first because image is true for it as well.
  wire::put_u32(payload, e.format == ptp::PTP_OFC_RAW ? 14 : (image ? 24 : 0));
  wire::put_u32(payload, e.parent);
  wire::put_u16(payload, folder ? ptp::PTP_AT_GenericFolder : 0);
  wire::put_u32(payload, 0);  // association description
  wire::put_u32(payload, 0);  // sequence number
  wire::put_ptp_string(payload, e.name);
  // An object without a capture time gets the fixed date. One branch is a temporary, so the
  // expression yields a new string, which the reference keeps alive to the end of the function.
  const std::string& date = obj.captured.empty() ? std::string(kCaptureDate) : obj.captured;
  wire::put_ptp_string(payload, date);  // capture date
  wire::put_ptp_string(payload, date);  // modification date
  wire::put_ptp_string(payload, "");    // keywords
  return payload;
}

void CameraState::get_object_info(std::uint32_t tid, std::uint32_t handle) {
  constexpr std::uint16_t op = ptp::PTP_OC_GetObjectInfo;
  // Wins over the lookup below, so it can describe a handle that has no object.
  if (auto it = object_info_overrides.find(handle); it != object_info_overrides.end()) {
    queue_data(op, tid, std::span<const std::uint8_t>(it->second));
    queue_response(ptp::PTP_RC_OK, tid);
    return;
  }
  auto it = objects.find(handle);
  if (it == objects.end()) {
    queue_response(ptp::PTP_RC_InvalidObjectHandle, tid);
    return;
  }
  queue_data(op, tid, object_info_dataset(it->second));
  queue_response(ptp::PTP_RC_OK, tid);
}

void CameraState::get_object(std::uint32_t tid, std::uint32_t handle) {
  auto it = objects.find(handle);
  if (it == objects.end()) {
    queue_response(ptp::PTP_RC_InvalidObjectHandle, tid);
    return;
  }
  queue_object_data(ptp::PTP_OC_GetObject, tid, it->second);
  queue_response(ptp::PTP_RC_OK, tid);
}

// Deletes a folder's contents before the folder itself and credits the card for each file. An
// unknown handle is ignored.
void CameraState::remove_object(std::uint32_t handle) {
  auto it = objects.find(handle);
  if (it == objects.end()) return;
  // Handles are collected first because the recursive calls erase from the map this loop walks.
  // The h != handle test stops an object that is its own parent from recursing forever.
  std::vector<std::uint32_t> children;
  for (const auto& [h, obj] : objects) {
    if (obj.entry.parent == handle && h != handle) children.push_back(h);
  }
  for (std::uint32_t child : children) remove_object(child);
  it = objects.find(handle);
  if (it == objects.end()) return;
  const ObjectEntry& e = it->second.entry;
  if (e.format != ptp::PTP_OFC_Folder) {
    if (auto card = cards.find(e.storage_id); card != cards.end()) {
      StorageSpec& card_spec = card->second.card_spec;
      // The credit is capped at the card's capacity: with 100 bytes in all, 95 free and a file of
      // 10, the result is 100, not 105. Folders give back neither space nor an object slot.
      card_spec.free_space_bytes =
          std::min(card_spec.max_capacity_bytes, card_spec.free_space_bytes + e.size);
      ++card_spec.free_objects;
    }
  }
  // Erased last, since e refers into this element.
  objects.erase(it);
}

// Gives no space back to the card; callers reset the figures or replace the card. Taking the
// iterator that erase returns keeps the loop valid.
void CameraState::remove_storage_objects(std::uint32_t storage_id) {
  for (auto it = objects.begin(); it != objects.end();) {
    it = it->second.entry.storage_id == storage_id ? objects.erase(it) : std::next(it);
  }
}

void CameraState::delete_object(std::uint32_t tid, std::uint32_t handle) {
  // Empties every card. The loop starts again from the first object each time, because removing a
  // folder can take several entries with it.
  if (handle == ptp::PTP_HANDLE_ALL) {
    while (!objects.empty()) remove_object(objects.begin()->first);
    queue_response(ptp::PTP_RC_OK, tid);
    return;
  }
  if (!objects.count(handle)) {
    queue_response(ptp::PTP_RC_InvalidObjectHandle, tid);
    return;
  }
  remove_object(handle);
  queue_response(ptp::PTP_RC_OK, tid);
}

void CameraState::format_store(std::uint32_t tid, std::uint32_t storage_id) {
  auto card = cards.find(storage_id);
  if (card == cards.end()) {
    queue_response(ptp::PTP_RC_InvalidStorageID, tid);
    return;
  }
  // Counted before the objects are erased. Three files in two folders make 3, matching how
  // remove_object counts.
  std::uint32_t files = 0;
  for (const auto& [h, obj] : objects) {
    if (obj.entry.storage_id == storage_id && obj.entry.format != ptp::PTP_OFC_Folder) ++files;
  }
  remove_storage_objects(storage_id);
  StorageSpec& card_spec = card->second.card_spec;
  card_spec.free_space_bytes = card_spec.max_capacity_bytes;
  card_spec.free_objects += files;
  queue_response(ptp::PTP_RC_OK, tid);
}

// Stores the given storage ID and parent without looking them up.
std::uint32_t CameraState::new_object(std::uint32_t storage_id, std::uint32_t parent,
                                      std::string name, std::uint16_t format, std::uint64_t size,
                                      bool from_shot, std::optional<std::uint32_t> serial) {
  const std::uint32_t handle = take_handle(format, serial);
  StoredObject obj;
  // Rises by one per object, so the storing order is kept apart from the handle numbers.
  obj.seq = next_seq++;
  obj.entry.handle = handle;
  obj.entry.storage_id = storage_id;
  obj.entry.format = format;
  obj.entry.parent = parent;
  obj.entry.name = std::move(name);
  obj.entry.size = size;
  // Zero when the object is not from a shot or no session is open, which visible() takes as listed
  // at once.
  obj.stored_in_session = from_shot && session_open ? session_generation : 0;
  if (from_shot) {
    // A camera stamps a shot with its own clock, set to local time.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    // The stamp takes 15 characters for a four-digit year. On failure captured stays empty and the
    // fixed date is sent instead.
    if (std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &local) > 0) obj.captured = stamp;
  }
  objects[handle] = std::move(obj);
  return handle;
}

// Adds renumber_step to every handle and to what refers to one: parents, queued events and
// information overrides. The objects map keeps its old keys until all of these are translated,
// because they are looked up by old handle.
void CameraState::renumber_objects() {
  const std::uint32_t step = renumber_step;
  // With a step of 0x100, handle 5 becomes 0x105; a number that matches no object is returned
  // unchanged. This works during the loop below because moving the values out leaves the keys in
  // place.
  const auto moved = [&](std::uint32_t h) { return objects.count(h) != 0 ? h + step : h; };
  std::map<std::uint32_t, StoredObject> renumbered;
  for (auto& [handle, obj] : objects) {
    // Remembers the first handle so that generated content does not change with the number. It is
    // set only once, so later renumberings keep it.
    if (obj.pattern_key == 0) obj.pattern_key = handle;
    obj.entry.handle = handle + step;
    if (obj.entry.parent != 0) obj.entry.parent = moved(obj.entry.parent);
    renumbered.emplace(handle + step, std::move(obj));
  }
  {
    // Events still queued name the objects as they are now numbered; the
    // listener may be reading them.
    std::lock_guard events_lock(interrupt.mutex);
    for (PendingEvent& e : interrupt.events) {
      // Too short to carry a parameter after the header.
      if (e.bytes.size() < ptp::PTP_USB_HEADER_SIZE + 4) continue;
      std::uint8_t* p = e.bytes.data() + ptp::PTP_USB_HEADER_SIZE;
      // Reads the first parameter as little-endian. The cast keeps a top byte of 0x80 or more from
      // being shifted into the sign bit of an int.
      const std::uint32_t h =
          p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
      if (objects.count(h) == 0) continue;
      const std::uint32_t n = h + step;
      for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
  }
  std::map<std::uint32_t, Bytes> overrides;
  for (auto& [h, bytes] : object_info_overrides) overrides.emplace(moved(h), std::move(bytes));
  object_info_overrides = std::move(overrides);
  // Must follow the lookups above, which need the old keys.
  objects = std::move(renumbered);
  next_handle += step;
}

// Matches folders only; a file of the same name is passed over. If several match, the lowest
// handle is returned.
std::optional<std::uint32_t> CameraState::find_child(std::uint32_t storage_id, std::uint32_t parent,
                                                     const std::string& name) const {
  for (const auto& [handle, obj] : objects) {
    const ObjectEntry& e = obj.entry;
    if (e.storage_id == storage_id && e.parent == parent && e.name == name &&
        e.format == ptp::PTP_OFC_Folder) {
      return handle;
    }
  }
  return std::nullopt;
}

// Creates DCIM and the subfolder only where missing, so repeated calls return the same handle.
// Folders made for a shot carry from_shot and stay hidden like the shot itself.
std::uint32_t CameraState::ensure_subfolder(std::uint32_t storage_id, const std::string& name,
                                            bool from_shot) {
  auto dcim = find_child(storage_id, 0, "DCIM");
  if (!dcim) dcim = new_object(storage_id, 0, "DCIM", ptp::PTP_OFC_Folder, 0, from_shot);
  if (auto sub = find_child(storage_id, *dcim, name)) return *sub;
  return new_object(storage_id, *dcim, name, ptp::PTP_OFC_Folder, 0, from_shot);
}

// ---- Camera: cards and objects ----

std::uint32_t Camera::insert_card(int slot, StorageSpec card_spec) {
  const std::uint32_t id = storage_id_of(slot);
  std::lock_guard lock(s_->mutex);
  // The ID depends only on the slot, so the old card's objects would otherwise appear on the new
  // one.
  s_->remove_storage_objects(id);
  s_->cards[id] = Card{std::move(card_spec)};
  return id;
}

void Camera::remove_card(int slot) {
  const std::uint32_t id = storage_id_of(slot);
  std::lock_guard lock(s_->mutex);
  s_->remove_storage_objects(id);
  s_->cards.erase(id);
}

// Replaces the figures only; objects on the card stay, and free space is not recomputed from them.
void Camera::set_storage(std::uint32_t storage_id, StorageSpec card_spec) {
  std::lock_guard lock(s_->mutex);
  auto it = s_->cards.find(storage_id);
  if (it == s_->cards.end()) throw std::invalid_argument("no card with that storage ID");
  it->second.card_spec = std::move(card_spec);
}

std::optional<StorageSpec> Camera::storage(std::uint32_t storage_id) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->cards.find(storage_id);
  if (it == s_->cards.end()) return std::nullopt;
  return it->second.card_spec;
}

std::vector<std::uint32_t> Camera::storage_ids() const {
  std::lock_guard lock(s_->mutex);
  std::vector<std::uint32_t> ids;
  for (const auto& card : s_->cards) ids.push_back(card.first);
  return ids;
}

std::uint32_t Camera::add_folder(std::uint32_t storage_id, std::uint32_t parent, std::string name) {
  std::lock_guard lock(s_->mutex);
  return s_->new_object(storage_id, parent, std::move(name), ptp::PTP_OFC_Folder, 0, false);
}

// Records a size without content; object_bytes generates the bytes when asked.
std::uint32_t Camera::add_file(std::uint32_t storage_id, std::uint32_t parent, std::string name,
                               std::uint16_t format, std::uint64_t size) {
  std::lock_guard lock(s_->mutex);
  return s_->new_object(storage_id, parent, std::move(name), format, size, false);
}

std::uint32_t Camera::add_file_bytes(std::uint32_t storage_id, std::uint32_t parent,
                                     std::string name, std::uint16_t format, Bytes content) {
  std::lock_guard lock(s_->mutex);
  const std::uint32_t handle =
      s_->new_object(storage_id, parent, std::move(name), format, content.size(), false);
  StoredObject& obj = s_->objects.at(handle);
  // Makes object_bytes return the stored content even when it is empty, instead of generating
  // some.
  obj.entry.has_explicit_bytes = true;
  obj.bytes = std::move(content);
  return handle;
}

std::uint32_t Camera::dcim_subfolder(std::uint32_t storage_id, const std::string& name) {
  std::lock_guard lock(s_->mutex);
  return s_->ensure_subfolder(storage_id, name, false);
}

void Camera::set_next_handle(std::uint32_t handle) {
  std::lock_guard lock(s_->mutex);
  // Structured handles take only the low 24 bits from here: 0x12345678 becomes 0x345678.
  s_->next_handle = s_->structured_handles ? (handle & 0x00FFFFFF) : handle;
}

std::optional<ObjectEntry> Camera::object(std::uint32_t handle) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->objects.find(handle);
  if (it == s_->objects.end()) return std::nullopt;
  ObjectEntry e = it->second.entry;
  // Worked out on the returned copy at the time of the call; the stored entry is not updated.
  e.hidden_until_next_session = !s_->visible(it->second);
  return e;
}

std::vector<ObjectEntry> Camera::objects() const {
  std::lock_guard lock(s_->mutex);
  std::vector<ObjectEntry> out;
  out.reserve(s_->objects.size());
  for (const StoredObject* obj : s_->in_stored_order()) {
    out.push_back(obj->entry);
    out.back().hidden_until_next_session = !s_->visible(*obj);
  }
  return out;
}

std::optional<Bytes> Camera::object_bytes(std::uint32_t handle) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->objects.find(handle);
  if (it == s_->objects.end()) return std::nullopt;
  const StoredObject& obj = it->second;
  // Explicit content comes first, then folders, which are empty, then a picture, and the pattern
  // last.
  if (obj.entry.has_explicit_bytes) return obj.bytes;
  if (obj.entry.format == ptp::PTP_OFC_Folder) return Bytes{};
  if (auto picture = s_->picture_of(obj)) return picture;
  // An object created as 5 and renumbered to 0x105 still yields the pattern for 5. A zero key
  // means it was never renumbered.
  return object_pattern(obj.pattern_key != 0 ? obj.pattern_key : handle, 0,
                        static_cast<std::size_t>(obj.entry.size));
}

// An empty result tells the caller to fall back to other content. Only EXIF JPEG files without
// explicit bytes qualify, and only while pictures is on.
std::optional<Bytes> CameraState::picture_of(const StoredObject& obj) const {
  if (!pictures || obj.entry.format != ptp::PTP_OFC_EXIF_JPEG || obj.entry.has_explicit_bytes)
    return std::nullopt;
  return picture_jpeg(obj.entry.name, obj.entry.size);
}

// Passing no dataset drops the override, and the real object is described again. The handle need
// not exist.
void Camera::override_object_info(std::uint32_t handle, std::optional<Bytes> dataset) {
  std::lock_guard lock(s_->mutex);
  if (dataset) {
    s_->object_info_overrides[handle] = std::move(*dataset);
  } else {
    s_->object_info_overrides.erase(handle);
  }
}

void Camera::override_storage_info(std::uint32_t storage_id, std::optional<Bytes> dataset) {
  std::lock_guard lock(s_->mutex);
  if (dataset) {
    s_->storage_info_overrides[storage_id] = std::move(*dataset);
  } else {
    s_->storage_info_overrides.erase(storage_id);
  }
}

void Camera::override_storage_ids(std::optional<Bytes> dataset) {
  std::lock_guard lock(s_->mutex);
  // An empty optional brings back the list built from the cards.
  s_->storage_ids_override = std::move(dataset);
}

// The key is the parent exactly as requested, so 0 and the root value have separate overrides.
void Camera::override_object_handles(std::uint32_t parent, std::optional<Bytes> dataset) {
  std::lock_guard lock(s_->mutex);
  if (dataset) {
    s_->handles_overrides[parent] = std::move(*dataset);
  } else {
    s_->handles_overrides.erase(parent);
  }
}

}  // namespace tavro::sim
