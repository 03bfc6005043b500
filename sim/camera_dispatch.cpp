// Commands in, answers out: the knobs that pre-empt the model (scripts,
// refusals, silences), the session rules, and the operations about the camera
// itself (device info, battery, live view).
#include <algorithm>
#include <iterator>

#include "camera_state.hpp"
#include "picture.hpp"
#include "wire.hpp"

namespace tavro::sim {

namespace {

// Lists the same operations as the switch in on_command, and the two must stay in step. An
// operation with a case there but missing here is refused as not supported, while one listed here
// without a case falls to the empty default and gets no response at all.
bool is_known(std::uint16_t op) {
  switch (op) {
    case ptp::PTP_OC_GetDeviceInfo:
    case ptp::PTP_OC_OpenSession:
    case ptp::PTP_OC_CloseSession:
    case ptp::PTP_OC_GetStorageIDs:
    case ptp::PTP_OC_GetStorageInfo:
    case ptp::PTP_OC_GetObjectHandles:
    case ptp::PTP_OC_GetObjectInfo:
    case ptp::PTP_OC_GetObject:
    case ptp::PTP_OC_DeleteObject:
    case ptp::PTP_OC_FormatStore:
    case ptp::PTP_OC_GetDevicePropValue:
    case ptp::PANASONIC_OC_GetPropertyValue:
    case ptp::PANASONIC_OC_SetPropertyValue:
    case ptp::PANASONIC_OC_Capture:
    case ptp::PANASONIC_OC_GetLiveViewFrame:
      return true;
    default:
      return false;
  }
}

// A small valid JPEG: a baseline JFIF image of 8 x 8 grey pixels (one
// component, quantisation all ones, one Huffman code each for a DC
// difference of 0 and for end of block).
// clang-format off
constexpr std::uint8_t kGreyJpeg[] = {
    0xFF, 0xD8,                                                  // SOI
    0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01,      // APP0 JFIF 1.01,
    0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,              //   no density, no thumbnail
    0xFF, 0xDB, 0x00, 0x43, 0x00,                                // DQT table 0, 8-bit,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,              //   64 entries of 1
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08,        // SOF0 8-bit, 8 x 8,
    0x01, 0x01, 0x11, 0x00,                                      //   component 1, 1x1, table 0
    0xFF, 0xC4, 0x00, 0x14, 0x00,                                // DHT DC table 0:
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,        //   one 1-bit code, symbol 0
    0xFF, 0xC4, 0x00, 0x14, 0x10,                                // DHT AC table 0:
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00,        //   one 1-bit code, EOB
    0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00,  // SOS component 1, 0-63
    0x3F,                                                        // DC 0, EOB, 1-bit padding
    0xFF, 0xD9,                                                  // EOI
};
// clang-format on

// The built-in frame as the body sends it: behind a 16-byte vendor header,
// with a trailer. Sized whole, then filled.
Bytes default_live_view() {
  // The 16 header bytes and the 4 trailer bytes stay zero; the JPEG starts at offset 16.
  Bytes frame(16 + sizeof kGreyJpeg + 4, 0x00);
  std::copy(std::begin(kGreyJpeg), std::end(kGreyJpeg), frame.begin() + 16);
  return frame;
}

}  // namespace

// State is written without the mutex here because no other thread can reach the object during
// construction.
Camera::Camera() : s_(std::make_unique<CameraState>()) {
  const RealBodyTraits& habits = real_body_defaults();
  s_->structured_handles = habits.structured_handles;
  // The lead is copied only together with the listing habit; otherwise both fields keep
  // CameraState's own defaults.
  if (habits.lists_before_event) {
    s_->lists_new_at_once = true;
    s_->list_lead = habits.list_lead;
  }
  s_->pair_gap = habits.pair_gap;
  s_->zero_size_while_writing = habits.zero_size_while_writing;
  s_->size_tail = habits.size_tail;
  s_->busy_while_storing = habits.busy_while_storing;
  s_->stale_answer = habits.stale_answer;
  set_unplug_error(habits.unplug_error);
  s_->pictures = habits.pictures;
  // Stored without setting live_view_given, so this grey frame goes out only while pictures are
  // off. set_live_view_frame sets that flag and so wins in both cases.
  s_->live_view = default_live_view();
  // Room for the first 64 entries without reallocation, not a limit.
  s_->record.host.reserve(64);
  s_->record.camera.reserve(64);
  s_->record.read_timeouts_ms.reserve(64);
  const std::uint32_t card = insert_card(1);
  dcim_subfolder(card);
}

// The first stage that claims the command ends it: a script, then a rule, then the check for
// unknown operations, then the session check, and last the operation itself. Scripts and rules can
// therefore answer operations the model doesn't know, and can answer with no session open.
void CameraState::on_command(std::uint16_t op, std::uint32_t tid,
                             std::span<const std::uint32_t> params) {
  // A parameter the host left out reads as 0, so OpenSession without one is refused like session
  // id 0.
  const auto param = [&](std::size_t i) { return i < params.size() ? params[i] : 0u; };
  const bool takes_data = op == ptp::PANASONIC_OC_SetPropertyValue;
  // Whatever answers the command, a data phase that follows it is absorbed.
  const auto absorb_data = [&] {
    if (takes_data) await_data(op, tid, param(0), true);
  };

  // The first script in order that names this operation, or names none, is used once and removed.
  // No response is queued besides its chunks.
  for (auto it = scripts.begin(); it != scripts.end(); ++it) {
    if (it->op && *it->op != op) continue;
    for (auto& chunk : it->chunks) queue_raw_chunk(std::move(chunk));
    scripts.erase(it);
    absorb_data();
    return;
  }
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    // A rule without first_param matches whatever the parameter is; one with it compares against 0
    // when the command carries no parameters.
    if (it->op != op || (it->first_param && *it->first_param != param(0))) continue;
    // Copied because the erase on the next line invalidates the iterator, and the code and silent
    // flag are still needed after it.
    const OpRule rule = *it;
    // A positive count is used up: with times 2, the first match leaves 1 and the second reaches 0
    // and removes the rule. A count of 0 is never decremented, so that rule stays.
    if (it->times > 0 && --it->times == 0) rules.erase(it);
    absorb_data();
    if (!rule.silent) queue_response(rule.code, tid);
    return;
  }
  // Tested before the session, so an unknown operation gets this code even when no session is
  // open.
  if (!is_known(op)) {
    absorb_data();
    queue_response(ptp::PTP_RC_OperationNotSupported, tid);
    return;
  }
  if (!session_open && op != ptp::PTP_OC_GetDeviceInfo && op != ptp::PTP_OC_OpenSession) {
    absorb_data();
    queue_response(ptp::PTP_RC_SessionNotOpen, tid);
    return;
  }

  switch (op) {
    case ptp::PTP_OC_GetDeviceInfo:
      if (device_info_raw) {
        queue_data(op, tid, std::span<const std::uint8_t>(*device_info_raw));
      } else {
        queue_data(op, tid, device_info_dataset());
      }
      queue_response(ptp::PTP_RC_OK, tid);
      break;
    case ptp::PTP_OC_OpenSession:
      open_session(tid, param(0));
      break;
    case ptp::PTP_OC_CloseSession:
      close_session(tid);
      break;
    case ptp::PTP_OC_GetDevicePropValue:
      if (param(0) == ptp::PTP_DPC_BatteryLevel) {
        const std::uint8_t level = battery;
        queue_data(op, tid, std::span<const std::uint8_t>(&level, 1));
        queue_response(ptp::PTP_RC_OK, tid);
      } else {
        queue_response(ptp::PTP_RC_DevicePropNotSupported, tid);
      }
      break;
    case ptp::PANASONIC_OC_GetPropertyValue:
      get_property(tid, param(0));
      break;
    case ptp::PANASONIC_OC_SetPropertyValue:
      // No response is queued yet: on_data sends it once the payload has been applied.
      await_data(op, tid, param(0), false);
      break;
    case ptp::PANASONIC_OC_Capture:
      release(tid, param(0));
      break;
    case ptp::PANASONIC_OC_GetLiveViewFrame:
      queue_data(op, tid, live_view_frame());
      queue_response(ptp::PTP_RC_OK, tid);
      break;
    case ptp::PTP_OC_GetStorageIDs:
      get_storage_ids(tid);
      break;
    case ptp::PTP_OC_GetStorageInfo:
      get_storage_info(tid, param(0));
      break;
    case ptp::PTP_OC_GetObjectHandles:
      get_object_handles(tid, param(0), param(1), param(2));
      break;
    case ptp::PTP_OC_GetObjectInfo:
      get_object_info(tid, param(0));
      break;
    case ptp::PTP_OC_GetObject:
      get_object(tid, param(0));
      break;
    case ptp::PTP_OC_DeleteObject:
      delete_object(tid, param(0));
      break;
    case ptp::PTP_OC_FormatStore:
      format_store(tid, param(0));
      break;
    default:
      break;
  }
}

// Starts from a fresh DataOut so that nothing of an earlier transaction survives. Only one data
// phase is remembered at a time.
void CameraState::await_data(std::uint16_t op, std::uint32_t tid, std::uint32_t param,
                             bool answered) {
  data_out = DataOut{};
  data_out.expected = true;
  data_out.answered = answered;
  data_out.op = op;
  data_out.transaction_id = tid;
  data_out.param = param;
}

void CameraState::on_data(std::uint16_t op, std::uint32_t tid, std::uint32_t param,
                          std::span<const std::uint8_t> payload) {
  if (op != ptp::PANASONIC_OC_SetPropertyValue) return;
  // The result of set_property is the response code as it stands; only accepted writes are
  // counted.
  const std::uint16_t code = set_property(param, payload);
  if (code == ptp::PTP_RC_OK) ++property_writes;
  queue_response(code, tid);
}

void CameraState::open_session(std::uint32_t tid, std::uint32_t id) {
  if (id == 0) {
    queue_response(ptp::PTP_RC_InvalidParameter, tid);
    return;
  }
  if (session_open) {
    // The refusal carries the id of the session already open, which stays as it was.
    const std::uint32_t current = session_id;
    queue_response(ptp::PTP_RC_SessionAlreadyOpen, tid,
                   std::span<const std::uint32_t>(&current, 1));
    return;
  }
  session_open = true;
  session_id = id;
  ++sessions_opened;
  // The count is not reset by closing, so each session gets a new generation: 1 for the first, 2
  // for the next.
  session_generation = sessions_opened;
  // The first session keeps the original handles; renumbering starts with the second, and is done
  // before the OK is queued.
  if (renumber_step != 0 && sessions_opened > 1) renumber_objects();
  session_opened();
  queue_response(ptp::PTP_RC_OK, tid);
}

void CameraState::close_session(std::uint32_t tid) {
  session_open = false;
  session_id = 0;
  // An open bulb exposure must not carry over into the next session.
  bulb_open = false;
  arm_button();
  queue_response(ptp::PTP_RC_OK, tid);
}

// The dataset has no tags, so a reader finds each field only by its position. The order must
// remain that of the PTP DeviceInfo dataset; moving one field would garble those after it.
Bytes CameraState::device_info_dataset() const {
  const DeviceInfoFields& f = device_info;
  Bytes payload;
  payload.reserve(256);
  wire::put_u16(payload, f.standard_version);
  wire::put_u32(payload, f.vendor_extension_id);
  wire::put_u16(payload, f.vendor_extension_version);
  wire::put_ptp_string(payload, f.vendor_extension_desc);
  wire::put_u16(payload, f.functional_mode);
  wire::put_u16_array(payload, f.operations);
  wire::put_u16_array(payload, f.events);
  wire::put_u16_array(payload, f.properties);
  wire::put_u16_array(payload, f.capture_formats);
  wire::put_u16_array(payload, f.image_formats);
  wire::put_ptp_string(payload, f.manufacturer);
  wire::put_ptp_string(payload, f.model);
  wire::put_ptp_string(payload, f.device_version);
  wire::put_ptp_string(payload, f.serial_number);
  return payload;
}

// ---- Camera: session, device, live view ----

bool Camera::session_open() const {
  // The Camera accessors lock the mutex themselves, whereas the CameraState methods defined above
  // touch the same fields without locking.
  std::lock_guard lock(s_->mutex);
  return s_->session_open;
}

std::uint32_t Camera::session_id() const {
  std::lock_guard lock(s_->mutex);
  return s_->session_id;
}

int Camera::sessions_opened() const {
  std::lock_guard lock(s_->mutex);
  return s_->sessions_opened;
}

void Camera::set_device_info(DeviceInfoFields fields) {
  std::lock_guard lock(s_->mutex);
  s_->device_info = std::move(fields);
}

DeviceInfoFields Camera::device_info() const {
  std::lock_guard lock(s_->mutex);
  // Returned by value, so the caller's copy stays valid after the lock is released.
  return s_->device_info;
}

void Camera::set_device_info_raw(std::optional<Bytes> dataset) {
  std::lock_guard lock(s_->mutex);
  // While a raw dataset is set it replaces the one built from the fields, so set_device_info shows
  // no effect in GetDeviceInfo; nullopt brings the built one back.
  s_->device_info_raw = std::move(dataset);
}

void Camera::set_battery(std::uint8_t percent) {
  std::lock_guard lock(s_->mutex);
  s_->battery = percent;
}

Bytes CameraState::live_view_frame() const {
  // A frame that was given goes out unchanged, even with pictures on.
  if (live_view_given || !pictures) return live_view;
  // The body's 16-byte header, the picture, a 4-byte trailer.
  const Bytes jpeg = live_view_jpeg(std::to_string(next_file_number));
  // For a JPEG of 1000 bytes the frame is 1020 long, with the picture at offsets 16 to 1015 and
  // zeros around it.
  Bytes frame(16 + jpeg.size() + 4, 0x00);
  std::copy(jpeg.begin(), jpeg.end(), frame.begin() + 16);
  return frame;
}

void Camera::set_pictures(bool on) {
  std::lock_guard lock(s_->mutex);
  s_->pictures = on;
}

void Camera::set_live_view_frame(Bytes payload) {
  std::lock_guard lock(s_->mutex);
  s_->live_view = std::move(payload);
  // A flag rather than a test for content, so an empty payload counts as given too. The caller
  // supplies header and trailer, as none are added.
  s_->live_view_given = true;
}

}  // namespace tavro::sim
