// What the host writes: commands, and data phases that may arrive over
// several writes. Every byte is the host's to get wrong; nothing here trusts a
// length field further than the bytes that came.
#include <algorithm>

#include "camera_state.hpp"
#include "wire.hpp"

namespace tavro::sim {

namespace {

// A data phase the camera keeps whole; longer ones are read and thrown away.
constexpr std::uint64_t kMaxDataOut = 1 << 20;

}  // namespace

void CameraState::receive(std::span<const std::uint8_t> data,
                          std::optional<std::chrono::system_clock::time_point> submitted) {
  if (data_out.arriving) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), data_out.remaining));
    if (!data_out.discarding)
      data_out.buffer.insert(data_out.buffer.end(), data.begin(), data.begin() + n);
    data_out.remaining -= n;
    data_out.data_size += n;
    if (data_out.remaining == 0) {
      data_out.arriving = false;
      finish_data_out();
    }
    return;
  }
  const auto length = wire::get_u32(data, 0);
  const auto type = wire::get_u16(data, 4);
  const auto code = wire::get_u16(data, 6);
  const auto tid = wire::get_u32(data, 8);
  if (!tid || *length < ptp::PTP_USB_HEADER_SIZE) {
    if (recording) {
      HostContainer c;
      c.size = data.size();
      c.length = length.value_or(0);
      c.type = type.value_or(0);
      c.code = code.value_or(0);
      c.payload.assign(data.begin(), data.end());
      c.malformed = true;
      record.host.push_back(std::move(c));
    }
    return;
  }
  if (*type == ptp::PTP_USB_CONTAINER_DATA) {
    receive_data_container(data);
    return;
  }
  const std::size_t used = std::min<std::size_t>(data.size(), *length);
  if (*type != ptp::PTP_USB_CONTAINER_COMMAND) {
    if (recording) {
      HostContainer c{data.size(), *length, *type, *code, *tid, {}, {}, false};
      c.payload.assign(data.begin() + 12, data.begin() + static_cast<std::ptrdiff_t>(used));
      record.host.push_back(std::move(c));
    }
    return;
  }
  // A command carries at most five parameters; more whole u32 are recorded but
  // only the first five reach the operation, as a responder would read them.
  std::array<std::uint32_t, 5> params{};
  const std::size_t count = (used - ptp::PTP_USB_HEADER_SIZE) / 4;
  for (std::size_t i = 0; i < count && i < params.size(); ++i)
    params[i] = *wire::get_u32(data, 12 + 4 * i);
  if (recording) {
    HostContainer c{data.size(), *length, *type, *code, *tid, {}, {}, false};
    c.received = std::chrono::system_clock::now();
    c.submitted = submitted.value_or(c.received);
    c.params.reserve(count);
    for (std::size_t i = 0; i < count; ++i) c.params.push_back(*wire::get_u32(data, 12 + 4 * i));
    record.host.push_back(std::move(c));
  }
  // A command while a data phase was awaited abandons that operation unanswered.
  data_out.expected = false;
  last_command_op = *code;
  const std::size_t from = out.size();
  on_command(*code, *tid,
             std::span<const std::uint32_t>(params.data(), std::min(count, params.size())));
  if (timing_real) time_answer(*code, from);
}

void CameraState::receive_data_container(std::span<const std::uint8_t> data) {
  const std::uint32_t length = *wire::get_u32(data, 0);
  data_out.data_code = *wire::get_u16(data, 6);
  data_out.data_tid = *wire::get_u32(data, 8);
  data_out.data_length = length;
  data_out.buffer.clear();
  data_out.discarding = length - ptp::PTP_USB_HEADER_SIZE > kMaxDataOut;
  const std::size_t present = std::min<std::size_t>(data.size(), length);
  if (!data_out.discarding)
    data_out.buffer.assign(data.begin() + 12, data.begin() + static_cast<std::ptrdiff_t>(present));
  data_out.data_size = present;
  if (length > data.size()) {
    data_out.arriving = true;
    data_out.remaining = length - data.size();
    return;
  }
  finish_data_out();
}

void CameraState::finish_data_out() {
  DataOut& d = data_out;
  if (recording) {
    HostContainer c{d.data_size, d.data_length, ptp::PTP_USB_CONTAINER_DATA,
                    d.data_code, d.data_tid,    {},
                    {},          false};
    if (!d.discarding) c.payload = d.buffer;
    record.host.push_back(std::move(c));
  }
  if (!d.expected) return;  // a stray data phase: nothing waits for it
  d.expected = false;
  if (d.answered) return;
  if (d.discarding) {
    queue_response(ptp::PTP_RC_GeneralError, d.transaction_id);
  } else if (d.data_tid != d.transaction_id) {
    queue_response(ptp::PTP_RC_InvalidTransactionID, d.transaction_id);
  } else if (d.data_code != d.op) {
    queue_response(ptp::PTP_RC_GeneralError, d.transaction_id);
  } else {
    on_data(d.op, d.transaction_id, d.param, d.buffer);
  }
}

}  // namespace tavro::sim
