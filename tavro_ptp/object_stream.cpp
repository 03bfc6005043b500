// Downloading an object straight into a file, chunk by chunk.
#include <cstring>
#include <exception>

#include "atomic_file.hpp"
#include "tavro_ptp.hpp"

namespace tavro {
namespace {

constexpr std::size_t kContainerHeaderSize = 12;
constexpr std::size_t kReadSize = 65536;
// Reads land in this buffer and it is written out when the next read might
// not fit: one write per megabyte rather than one per USB transfer.
constexpr std::size_t kWriteBuffer = 1024 * 1024;
constexpr unsigned kReadTimeout = 30000;

}  // namespace

std::optional<std::uint64_t> TavroPTP::download_object_to_file(std::uint32_t handle,
                                                               std::uint64_t size,
                                                               const std::string& path) {
  // The file first: a folder that cannot take it costs no transfer.
  AtomicFile file(path);
  _send_command(PTP_OC_GetObject, {handle});

  // A file error does not end the transaction: the rest of the data phase and
  // the response are still read, so the camera's next answer is not taken
  // for this one's.
  std::exception_ptr file_error;
  auto sink = [&](ByteView chunk) {
    if (file_error || chunk.empty()) return;
    try {
      file.write(chunk);
    } catch (...) {
      file_error = std::current_exception();
      file.discard();
    }
  };

  std::uint64_t received = 0;
  std::optional<std::uint16_t> early_response;  // a refusal in place of the data phase
  if (size == 0) {
    // The bare data container of an empty object (see download_object).
    _receive_data(kReadTimeout);
  } else {
    handle_for_transfer(ep_in_);
    Bytes buf(kWriteBuffer);
    std::size_t fill = 0;
    bool first_read = true;
    while (received < size) {
      if (buf.size() - fill < kReadSize) {
        sink(ByteView(buf.data(), fill));
        fill = 0;
      }
      std::size_t n = 0;
      try {
        // The first read drops what earlier abandoned transactions sent late.
        const std::span<std::uint8_t> into(buf.data() + fill, kReadSize);
        n = first_read ? read_container(into, kReadTimeout) : read_in(into, kReadTimeout);
      } catch (const usb::UsbTimeout&) {
        ptp_log.warning("Timeout during download at {}/{} bytes", received, size);
        drain_pending_ = true;
        break;
      }
      if (n == 0) break;
      if (first_read) {
        first_read = false;
        if (n < kContainerHeaderSize) continue;  // no header to strip: dropped
        const ByteView header(buf.data() + fill, kContainerHeaderSize);
        if (get_u16(header, 4) == PTP_USB_CONTAINER_RESPONSE) {
          early_response = get_u16(header, 6);
          answered_ = true;
          break;
        }
        std::memmove(buf.data() + fill, buf.data() + fill + kContainerHeaderSize,
                     n - kContainerHeaderSize);
        n -= kContainerHeaderSize;
      }
      fill += n;
      received += n;
    }
    sink(ByteView(buf.data(), fill));
    // Whatever the camera sent past the object's size goes with a drain.
    if (received > size) drain_pending_ = true;
  }

  auto code = early_response ? early_response : _receive_response();
  if (file_error) std::rethrow_exception(file_error);
  if (code != PTP_RC_OK) {
    if (code && *code != 0) {
      ptp_log.error("Download failed for handle {}: {:#06x}", handle, *code);
    } else {
      ptp_log.error("Timeout");
    }
    return std::nullopt;
  }
  if (received < size) {
    ptp_log.error("Download of handle {} ended at {}/{} bytes", handle, received, size);
    return std::nullopt;
  }
  file.commit();
  return received;
}

}  // namespace tavro
