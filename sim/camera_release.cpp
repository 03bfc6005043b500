// Releases: single shots, bulb and burst, the files they store and the
// object-stored events they queue.
#include <algorithm>
#include <cstdio>

#include "camera_state.hpp"

namespace tavro::sim {

namespace {

// "100_PANA" -> 100; folders without three leading digits count as 100.
std::uint32_t folder_number(const std::string& name) {
  // The length is checked first because the loop reads three characters.
  if (name.size() < 3) return 100;
  std::uint32_t n = 0;
  for (int i = 0; i < 3; ++i) {
    if (name[i] < '0' || name[i] > '9') return 100;
    n = n * 10 + static_cast<std::uint32_t>(name[i] - '0');
  }
  return n;
}

// Folder 100 and number 12 give P1000012.RW2 for a RAW file; every other format is named JPG. The
// remainders keep the name to seven digits, so number 10001 comes out as 0001 again.
std::string image_name(std::uint32_t folder, std::uint32_t number, std::uint16_t format) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "P%03u%04u.%s", folder % 1000, number % 10000,
                format == ptp::PTP_OFC_RAW ? "RW2" : "JPG");
  return buf;
}

}  // namespace

// ---- Releases ----

void CameraState::release(std::uint32_t tid, std::uint32_t sub_code) {
  switch (sub_code) {
    case ptp::PANASONIC_CAPTURE_SINGLE: {
      const std::uint16_t code = bulb_open || storing_burst()
                                     ? ptp::PTP_RC_DeviceBusy
                                     : store_shot(tid, exposure_of(shutter));
      // A refused shot counts neither as a release nor towards the unplug limit.
      if (code == ptp::PTP_RC_OK) {
        ++releases;
        count_shot();
      }
      queue_response(code, tid);
      return;
    }
    case ptp::PANASONIC_CAPTURE_BULB_START:
      if (bulb_open || storing_burst()) {
        queue_response(ptp::PTP_RC_DeviceBusy, tid);
        return;
      }
      bulb_open = true;
      bulb_started = now();
      // Start and stop each count as a release, so one hold adds two to releases but only one to
      // shots.
      ++releases;
      queue_response(ptp::PTP_RC_OK, tid);
      return;
    case ptp::PANASONIC_CAPTURE_BULB_STOP: {
      // Letting go of a button that is not pressed is harmless.
      std::uint16_t code = ptp::PTP_RC_OK;
      if (bulb_open) {
        bulb_open = false;
        // Drive mode 1 takes a burst; in any other mode a hold is one exposure, however long it
        // lasts.
        const int frames = drive_mode == 1 ? burst_frame_count() : 1;
        // The exposure is over; the frames of a burst reach the card one
        // after another at the rate they were taken.
        const Clock::duration frame_gap = burst_fps > 0
                                              ? Clock::duration(std::chrono::seconds(1)) / burst_fps
                                              : Clock::duration{};
        // Frame i waits i gaps: at 5 frames per second the third is 400 ms behind the first. The
        // loop ends at the first frame the card refuses. Without a burst rate the gap is zero.
        for (int i = 0; i < frames && code == ptp::PTP_RC_OK; ++i)
          code = store_shot(tid, {}, frame_gap * i);
        // With a write time of 300 ms, four frames at 5 per second keep the card busy for 300 +
        // 600 = 900 ms.
        if (frames > 1) storing_until = now() + event_delay_for({}, frame_gap * (frames - 1));
        // The shutter has closed whatever the card said.
        code = ptp::PTP_RC_OK;
        ++releases;
        count_shot();
      }
      queue_response(code, tid);
      return;
    }
    default:
      queue_response(ptp::PTP_RC_InvalidParameter, tid);
  }
}

bool CameraState::storing_burst() const {
  return busy_while_storing && now() < storing_until;
}

// ---- The camera's own button ----

namespace {

// The transaction ID of what the camera does on its own.
constexpr std::uint32_t kNoTransaction = 0xFFFFFFFF;
// A host that has not reached the camera for a long while finds at most this
// many presses come due at once; the rest are skipped, as a body would skip
// presses while its buffer is full.
constexpr int kMaxDuePresses = 1000;

}  // namespace

// One exposure at the current shutter setting, whatever the drive mode. It is refused during a
// bulb hold but not while a burst is being stored, and it adds to neither releases nor shots.
bool CameraState::press_button() {
  if (bulb_open) return false;
  if (store_shot(kNoTransaction, exposure_of(shutter)) != ptp::PTP_RC_OK) return false;
  ++button_presses;
  return true;
}

void CameraState::check_button() {
  if (!next_button_press) return;
  // Read once, so that time passing during the loop brings no further presses due.
  const Clock::time_point t = now();
  // With a period of 100 ms, a press due at 1000 and the time at 1250, presses fall at 1000, 1100
  // and 1200, and the next is set to 1300.
  for (int n = 0; *next_button_press <= t; ++n) {
    if (n == kMaxDuePresses) {
      // The backlog is dropped and the rhythm starts afresh, one full period from now.
      next_button_press = t + button_every;
      break;
    }
    // A press that stores nothing is used up all the same; it is not tried again.
    press_button();
    *next_button_press += button_every;
  }
}

void CameraState::arm_button() {
  if (session_open && button_every.count() > 0) {
    next_button_press = now() + button_every;
  } else {
    next_button_press.reset();
  }
}

std::optional<std::uint32_t> CameraState::first_storage() const {
  // A chosen storage whose card is absent is passed over for the card with the lowest ID.
  if (capture_storage && cards.count(*capture_storage)) return capture_storage;
  if (cards.empty()) return std::nullopt;
  return cards.begin()->first;
}

std::uint32_t CameraState::capture_folder(std::uint32_t storage_id, bool from_shot) {
  std::optional<std::uint32_t> dcim;
  for (const auto& [handle, obj] : objects) {
    if (obj.entry.storage_id == storage_id && obj.entry.parent == 0 && obj.entry.name == "DCIM" &&
        obj.entry.format == ptp::PTP_OFC_Folder) {
      dcim = handle;
      break;
    }
  }
  // The last match in stored order is the newest folder. Handles cannot tell, since they need not
  // rise with the order of storing.
  if (dcim) {
    std::optional<std::uint32_t> newest;
    for (const StoredObject* obj : in_stored_order()) {
      if (obj->entry.parent == *dcim && obj->entry.format == ptp::PTP_OFC_Folder)
        newest = obj->entry.handle;
    }
    if (newest) return *newest;
  }
  // Reached both without a DCIM folder and with one that has no folder inside.
  return ensure_subfolder(storage_id, "100_PANA", from_shot);
}

std::uint32_t CameraState::add_image(std::uint32_t storage_id, std::uint32_t folder,
                                     std::uint32_t number, std::uint16_t format, std::uint64_t size,
                                     bool from_shot, std::optional<std::uint32_t> serial) {
  // The folder must exist: at() throws on an unknown handle.
  const std::uint32_t handle = new_object(
      storage_id, folder, image_name(folder_number(objects.at(folder).entry.name), number, format),
      format, size, from_shot, serial);
  if (auto card = cards.find(storage_id); card != cards.end()) {
    StorageSpec& card_spec = card->second.card_spec;
    // Takes away no more than is left, as the unsigned count would wrap: 100 bytes free less a
    // file of 150 leaves 0. store_image() comes here without checking for room.
    card_spec.free_space_bytes -= std::min(card_spec.free_space_bytes, size);
    if (card_spec.free_objects > 0) --card_spec.free_objects;
  }
  return handle;
}

std::uint16_t CameraState::store_shot(std::uint32_t tid, Clock::duration exposure,
                                      Clock::duration queued_behind) {
  const auto storage_id = first_storage();
  if (!storage_id) return ptp::PTP_RC_StoreNotAvailable;
  // A reference, not a copy, so the check for room below sees what recycling changed.
  const StorageSpec& card_spec = cards.at(*storage_id).card_spec;
  std::vector<std::pair<std::uint16_t, std::uint64_t>> files;
  // RAW goes before JPEG, and this order decides whose event comes first. At the default sizes a
  // pair needs two free objects and 2,500,000 bytes.
  if (capture_format != CaptureFormat::kJpeg) files.emplace_back(ptp::PTP_OFC_RAW, raw_size);
  if (capture_format != CaptureFormat::kRaw) files.emplace_back(ptp::PTP_OFC_EXIF_JPEG, jpeg_size);
  std::uint64_t needed = 0;
  for (const auto& f : files) needed += f.second;
  if (recycle_when_full) recycle_oldest(*storage_id, files.size(), needed);
  // A pair is stored whole or not at all. The check comes before a file number or serial is taken,
  // so a refused shot leaves no gap in the numbering.
  if (card_spec.free_objects < files.size() || card_spec.free_space_bytes < needed)
    return ptp::PTP_RC_StoreFull;

  const std::uint32_t folder = capture_folder(*storage_id, true);
  const std::uint32_t number = next_file_number++;
  // On the host's clock even when the camera has a clock of its own, because the event queue runs
  // on the host's.
  const auto due = Clock::now() + event_delay_for(exposure, queued_behind);
  // A shot's files share their number (structured handles).
  const std::optional<std::uint32_t> serial =
      structured_handles ? std::optional<std::uint32_t>(take_serial()) : std::nullopt;
  // When it is listed, on the camera's clock (events come on the host's).
  const Clock::time_point stored = now();
  Clock::time_point file_due = due;
  for (const auto& [format, size] : files) {
    const std::uint32_t handle = add_image(*storage_id, folder, number, format, size, true, serial);
    StoredObject& obj = objects.at(handle);
    // The wait still left on the host's clock; added to `stored`, it carries the event's time over
    // to the camera's clock.
    const Clock::duration event_after = file_due - Clock::now();
    // An event 500 ms away with a lead of 200 ms lists the file after 300 ms. A lead longer than
    // the wait is cut to it, so the file is listed at once and never before it was stored.
    obj.listed_at = stored + (event_after - std::min(list_lead, event_after));
    // With no delay the wait may already be slightly negative; it then counts as zero.
    obj.written_at = stored + std::max(event_after, Clock::duration{}) + size_tail;
    queue_event(ptp::PANASONIC_EC_ObjectStored, tid,
                std::span<const std::uint32_t>(&handle, stored_event_carries_handle ? 1 : 0),
                file_due);
    file_due += pair_gap;
  }
  // Once per shot, so a RAW and JPEG pair drains no more than a single file.
  drain_battery();
  return ptp::PTP_RC_OK;
}

void CameraState::recycle_oldest(std::uint32_t storage_id, std::size_t files, std::uint64_t bytes) {
  const StorageSpec& card_spec = cards.at(storage_id).card_spec;
  // The oldest images go first, in the order stored.
  std::vector<std::uint32_t> images;
  // Handles are collected first, so that nothing is removed while the pointers from
  // in_stored_order() are still being walked. Folders are never recycled.
  for (const StoredObject* obj : in_stored_order()) {
    if (obj->entry.storage_id == storage_id && obj->entry.format != ptp::PTP_OFC_Folder)
      images.push_back(obj->entry.handle);
  }
  for (std::size_t i = 0;
       i < images.size() && (card_spec.free_objects < files || card_spec.free_space_bytes < bytes);
       ++i) {
    // The loop reads the card's free counts again before each removal and stops as soon as the
    // shot fits. If the images run out first, store_shot() answers that the store is full.
    remove_object(images[i]);
  }
}

// ---- Camera: release knobs ----

void Camera::set_recycle_when_full(bool on) {
  std::lock_guard lock(s_->mutex);
  s_->recycle_when_full = on;
}

void Camera::set_lists_new_objects_at_once(bool on) {
  std::lock_guard lock(s_->mutex);
  s_->lists_new_at_once = on;
  // The longest possible lead is cut to each event's wait, which means at once.
  s_->list_lead = Clock::duration::max();
}

void Camera::set_lists_before_events(std::chrono::milliseconds lead) {
  std::lock_guard lock(s_->mutex);
  // Setting a lead also turns the early listing on; the later of this call and
  // set_lists_new_objects_at_once() decides the lead.
  s_->lists_new_at_once = true;
  s_->list_lead = lead;
}

void Camera::set_zero_size_while_writing(bool on, std::chrono::milliseconds tail) {
  std::lock_guard lock(s_->mutex);
  s_->zero_size_while_writing = on;
  s_->size_tail = tail;
}

void Camera::set_busy_while_storing(bool on) {
  std::lock_guard lock(s_->mutex);
  s_->busy_while_storing = on;
}

void Camera::set_pair_gap(std::chrono::milliseconds gap) {
  std::lock_guard lock(s_->mutex);
  s_->pair_gap = gap;
}

void Camera::set_renumber_on_open(bool on) {
  std::lock_guard lock(s_->mutex);
  s_->renumber_step = on ? 0x1000 : 0;
}

void Camera::set_capture_format(CaptureFormat format) {
  std::lock_guard lock(s_->mutex);
  s_->capture_format = format;
}

void Camera::set_capture_sizes(std::uint64_t raw_bytes, std::uint64_t jpeg_bytes) {
  std::lock_guard lock(s_->mutex);
  s_->raw_size = raw_bytes;
  s_->jpeg_size = jpeg_bytes;
}

void Camera::set_capture_storage(std::uint32_t storage_id) {
  std::lock_guard lock(s_->mutex);
  // Not checked against the cards here; first_storage() falls back when there is no such card.
  s_->capture_storage = storage_id;
}

void Camera::set_event_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(s_->mutex);
  s_->event_delay = delay;
  // Marks even a delay of 0 as chosen, so a write time no longer moves the events.
  s_->event_delay_fixed = true;
}

void Camera::set_stored_event_carries_handle(bool carries) {
  std::lock_guard lock(s_->mutex);
  s_->stored_event_carries_handle = carries;
}

void Camera::set_burst_frames(int frames) {
  std::lock_guard lock(s_->mutex);
  // At least one frame, so that a burst without a rate still stores something.
  s_->burst_frames = frames < 1 ? 1 : frames;
}

bool Camera::bulb_open() const {
  std::lock_guard lock(s_->mutex);
  return s_->bulb_open;
}

int Camera::releases() const {
  std::lock_guard lock(s_->mutex);
  return s_->releases;
}

// Puts an image on the card without a shot: no check for room, no event and no battery drain. It
// does use up a file number, so the next shot is numbered after it.
std::uint32_t Camera::store_image(std::uint32_t storage_id, std::uint16_t format,
                                  std::uint64_t size) {
  std::lock_guard lock(s_->mutex);
  const std::uint32_t folder = s_->capture_folder(storage_id, false);
  return s_->add_image(storage_id, folder, s_->next_file_number++, format, size, false);
}

}  // namespace tavro::sim
