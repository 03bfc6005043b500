// A file that appears under its final name whole or not at all.
//
// The bytes go to a temporary file in the target's folder (so the final
// rename never crosses a file system), are flushed to the medium, and only
// then is the temporary renamed over the target. Any failure, or destruction
// before commit, removes the temporary: nothing half-written is ever left,
// neither under the final name nor beside it.
#pragma once

#include <string>

#include "tavro/bytes.hpp"

namespace tavro {

class AtomicFile {
 public:
  // Creates the temporary beside `path`. Throws std::system_error whose
  // message names `path` when the folder is missing or not writable.
  explicit AtomicFile(std::string path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes; throws std::system_error naming `path` (a full disk, a
  // file-size limit).
  void write(ByteView bytes);
  // Flushes to the medium (unless told not to), closes and renames into
  // place; throws as write does. Without the flush a crash may leave an
  // older or empty file under the name, never a partial one being written.
  void commit(bool flush = true);
  // Removes the temporary now (the destructor does it otherwise).
  void discard() noexcept;

  const std::string& path() const { return path_; }
  const std::string& temporary() const { return temporary_; }

 private:
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
  bool done_ = false;
};

// The whole of `bytes` to `path`, atomically; `flush` as in commit.
void save_file_atomically(const std::string& path, ByteView bytes, bool flush = true);

}  // namespace tavro
