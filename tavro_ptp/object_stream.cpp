// Downloading an object straight into a file, chunk by chunk.
#include <exception>
#include <stdexcept>

#include "object_download.hpp"
#include "tavro/atomic_file.hpp"
#include "tavro/tavro_ptp.hpp"
#include "transport.hpp"

namespace tavro {
namespace {

// The object's data phase into `file`; the bytes written, or absent (logged)
// when the camera refused or did not deliver all `size` bytes. A file error
// does not end the transaction: the rest of the data phase and the response
// are still read, so the camera's next answer is not taken for this one's;
// then the file error is thrown. The file is left to the caller to commit.
std::optional<std::uint64_t> stream_object(ptp::Transport& link, std::uint32_t handle,
                                           std::uint64_t size, AtomicFile& file) {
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
  const auto r = link.transact_object(ptp::get_object(handle), size, sink, received);
  if (file_error) std::rethrow_exception(file_error);
  if (!ptp::came_whole(handle, r, received, size)) return std::nullopt;
  return received;
}

}  // namespace

std::optional<std::uint64_t> TavroPTP::download_object_to_file(std::uint32_t handle,
                                                               std::uint64_t size,
                                                               const std::string& path) {
  // The file first: a folder that cannot take it costs no transfer.
  AtomicFile file(path);
  auto received = stream_object(*link_, handle, size, file);
  if (received) file.commit();
  return received;
}

std::optional<SavedFile> TavroPTP::download_object_to_new_file(std::uint32_t handle,
                                                               std::uint64_t size,
                                                               const std::string& dir,
                                                               const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw std::invalid_argument("not a file name: " + name);
  }
  const std::string path = path_in(dir, name);
  AtomicFile file(path);
  auto received = stream_object(*link_, handle, size, file);
  if (!received) return std::nullopt;
  SavedFile saved;
  saved.filename = file.commit_new();
  saved.path = path_in(dir, saved.filename);
  saved.bytes = *received;
  return saved;
}

}  // namespace tavro
