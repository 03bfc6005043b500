// Downloading an object straight into a file, chunk by chunk.
#include <exception>

#include "tavro/atomic_file.hpp"
#include "tavro/tavro_ptp.hpp"
#include "transport.hpp"

namespace tavro {
namespace {

constexpr unsigned kReadTimeout = 30000;

}  // namespace

std::optional<std::uint64_t> TavroPTP::download_object_to_file(std::uint32_t handle,
                                                               std::uint64_t size,
                                                               const std::string& path) {
  // The file first: a folder that cannot take it costs no transfer.
  AtomicFile file(path);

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
  const auto code =
      link_
          ->transact_object(
              ptp::Request::query(PTP_OC_GetObject, {handle}).with_data_timeout(kReadTimeout), size,
              sink, received)
          .code;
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
