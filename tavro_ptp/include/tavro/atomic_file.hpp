// A file that appears under its final name whole or not at all.
//
// The bytes go to a temporary file in the target's folder (so the final
// rename never crosses a file system), named ".tavro-XXXXXX" whatever the
// final name (a name near the file system's limit leaves room for no
// suffix), are flushed to the medium, and only then is the temporary put in
// place: renamed over the target, or, for a new file, linked under a name
// that no file holds yet. Any failure, or destruction before commit, removes
// the temporary: nothing half-written is ever left, neither under the final
// name nor beside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "tavro/bytes.hpp"

namespace tavro {

// `name` in the folder `dir` ("" is the current folder).
std::string path_in(const std::string& dir, const std::string& name);

// The longest file name, in bytes, that a folder's file system takes (255
// where it does not say).
std::size_t max_name_bytes(const std::string& dir);

// `name` with `suffix` put before its extension ("P1000002.RW2" and "-1"
// give "P1000002-1.RW2"; a name without an extension gets the suffix at its
// end), shortened to at most `max_bytes` bytes: the stem is cut, on a UTF-8
// character boundary, and the extension kept (unless it leaves no room for
// a stem, when the whole name is cut). The extension is the part from the
// last dot, a dot that begins the name not counting.
std::string name_with_suffix(std::string_view name, std::string_view suffix,
                             std::size_t max_bytes = 255);

class AtomicFile {
 public:
  // Creates the temporary in `path`'s folder. Throws std::system_error whose
  // message names `path` when the folder is missing or not writable.
  explicit AtomicFile(std::string path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends bytes; throws std::system_error naming `path` (a full disk, a
  // file-size limit).
  void write(ByteView bytes);
  // Throws std::system_error ("PATH: not a regular file") when `path`
  // exists and is not a regular file (a device, a FIFO, a socket, a
  // symbolic link, a folder): such a name is never replaced.
  static void check_replaceable(const std::string& path);
  // Flushes to the medium (unless told not to), closes and renames into
  // place, replacing a regular file of that name (see check_replaceable);
  // throws as write does. Without the
  // flush a crash may leave an older or empty file under the name, never a
  // partial one being written.
  void commit(bool flush = true);
  // Flushes and closes as commit does, then puts the file in place as a new
  // file, never replacing one: under `path`'s name if it is free, otherwise
  // under the first free of NAME-1.EXT, NAME-2.EXT, ... (name_with_suffix),
  // each name shortened to what the file system takes. Taking a name is one
  // step that fails when the name exists, so two writers never take the
  // same one. Returns the file name used (without the folder); throws as
  // write does.
  std::string commit_new(bool flush = true);
  // Removes the temporary now (the destructor does it otherwise), also
  // from a folder renamed or made read-only (when it is the user's own)
  // since the file was begun.
  void discard() noexcept;

  const std::string& path() const { return path_; }
  const std::string& temporary() const { return temporary_; }

 private:
  void close_for_commit(bool flush);

  std::string path_;
  std::string dir_;   // path_'s folder, "." when it names none
  std::string name_;  // path_'s last component
  std::string temporary_;
  std::string temporary_name_;  // temporary_'s last component
  int fd_ = -1;
  int dir_fd_ = -1;  // the folder, however it is renamed meanwhile
  bool done_ = false;
  friend void discard_open_files() noexcept;

  // When an AtomicFile of this process last wrote bytes (steady clock; its
  // epoch when none has): a download in progress shows itself so.
  std::chrono::steady_clock::time_point last_file_write() noexcept;
  void finish() noexcept;  // done: no longer among the open files
};

// Removes the temporary of every AtomicFile of this process not yet put in
// place or discarded, for a process that is about to end at once (a stop
// that a blocked camera read would otherwise hold up): nothing half-written
// is left behind. Files begun or finished after it wait for it, so call it
// only just before _exit.
void discard_open_files() noexcept;

// When an AtomicFile of this process last wrote bytes (steady clock; its
// epoch when none has): a download in progress shows itself so.
std::chrono::steady_clock::time_point last_file_write() noexcept;

// The whole of `bytes` to `path`, atomically, replacing a file there; `flush`
// as in commit.
void save_file_atomically(const std::string& path, ByteView bytes, bool flush = true);

// The whole of `bytes` as a new file named `name` in `dir`, atomically and
// never replacing a file (AtomicFile::commit_new). Returns the name used.
std::string save_new_file(const std::string& dir, const std::string& name, ByteView bytes,
                          bool flush = true);

}  // namespace tavro
