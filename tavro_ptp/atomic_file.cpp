#include "tavro/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

#include "tavro/platform.hpp"

namespace tavro {
namespace {

constexpr std::size_t kDefaultMaxName = 255;
// NAME-1.EXT to NAME-9999.EXT; a folder holding all of them is not ours to fill.
constexpr int kMaxSuffix = 9999;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// The first `n` bytes of `s`, or fewer so as not to split a UTF-8 character.
std::string_view cut_utf8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// Errors of this file's own, worded as the system words its errors.
class FileErrors : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavro.file"; }
  std::string message(int) const override { return "not a regular file"; }
};

// The steady clock's count at the last write, for last_file_write.
std::atomic<std::chrono::steady_clock::rep> g_last_write{0};

// The files begun and not yet finished, for discard_open_files.
std::mutex& open_files_mutex() {
  static std::mutex* const m = new std::mutex;  // never destroyed: used until _exit
  return *m;
}
std::set<AtomicFile*>& open_files() {
  static auto* const files = new std::set<AtomicFile*>;
  return *files;
}

const FileErrors& file_errors() {
  static const FileErrors category;
  return category;
}

}  // namespace

void AtomicFile::check_replaceable(const std::string& path) {
  // lstat: a symbolic link is itself what a rename would replace.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // free, or a folder error the writer reports
  if (!S_ISREG(st.st_mode)) throw std::system_error(1, file_errors(), path);
}

std::string path_in(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::size_t max_name_bytes(const std::string& dir) {
  errno = 0;
  const long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : kDefaultMaxName;
}

std::string name_with_suffix(std::string_view name, std::string_view suffix,
                             std::size_t max_bytes) {
  if (suffix.size() >= max_bytes) return std::string(cut_utf8(name, max_bytes));
  std::string_view stem = name;
  std::string_view ext;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string_view kept;
  if (ext.size() + suffix.size() < max_bytes) {
    kept = cut_utf8(stem, max_bytes - suffix.size() - ext.size());
  }
  // An extension that leaves no room for a stem is no extension: the name is
  // cut whole rather than turned into a dot file.
  if (kept.empty() && !stem.empty()) {
    ext = {};
    kept = cut_utf8(name, max_bytes - suffix.size());
  }
  std::string out(kept);
  out += suffix;
  out += ext;
  return out;
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
  const std::size_t slash = path_.rfind('/');
  if (slash == std::string::npos) {
    dir_ = ".";
    name_ = path_;
  } else {
    dir_ = slash == 0 ? "/" : path_.substr(0, slash);
    name_ = path_.substr(slash + 1);
  }
  // A short name of its own, whatever the final name's length.
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device entropy;
  std::mt19937 gen(entropy());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = ".tavro-";
    for (int i = 0; i < 6; ++i) candidate += kAlphabet[pick(gen)];
    candidate = path_in(dir_, candidate);
    // 0666: the process umask decides the permissions, as a plain create would.
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temporary_ = std::move(candidate);
      temporary_name_ = temporary_.substr(temporary_.rfind('/') + 1);
      // The folder itself, so that the temporary can be removed even after
      // the folder was renamed or moved.
      dir_fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const std::lock_guard lock(open_files_mutex());
      open_files().insert(this);
      return;
    }
    if (errno != EEXIST) throw_errno(errno, path_);
  }
  throw_errno(EEXIST, path_);
}

AtomicFile::~AtomicFile() {
  discard();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void AtomicFile::finish() noexcept {
  const std::lock_guard lock(open_files_mutex());
  open_files().erase(this);
  done_ = true;
}

void discard_open_files() noexcept {
  // Held for good: the process ends before anyone else could take it.
  open_files_mutex().lock();
  for (AtomicFile* f : open_files()) {
    if (f->dir_fd_ >= 0) {
      ::unlinkat(f->dir_fd_, f->temporary_name_.c_str(), 0);
    } else {
      ::unlink(f->temporary_.c_str());
    }
  }
}

void AtomicFile::discard() noexcept {
  if (done_) return;
  finish();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (dir_fd_ < 0) {
    ::unlink(temporary_.c_str());
    return;
  }
  if (::unlinkat(dir_fd_, temporary_name_.c_str(), 0) == 0 || errno == ENOENT) return;
  // A folder made read-only while the file was written: when it is the
  // user's own, it is made writable for the moment the temporary takes to
  // go, so that nothing is left behind, and then read-only again.
  struct stat st {};
  if ((errno == EACCES || errno == EPERM) && ::fstat(dir_fd_, &st) == 0 &&
      st.st_uid == ::geteuid() && ::fchmod(dir_fd_, st.st_mode | S_IWUSR | S_IXUSR) == 0) {
    ::unlinkat(dir_fd_, temporary_name_.c_str(), 0);
    ::fchmod(dir_fd_, st.st_mode & 07777);
  }
}

std::chrono::steady_clock::time_point last_file_write() noexcept {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(g_last_write.load(std::memory_order_relaxed)));
}

void AtomicFile::write(ByteView bytes) {
  g_last_write.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                     std::memory_order_relaxed);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path_);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void AtomicFile::close_for_commit(bool flush) {
  if (flush && !platform::flush_to_medium(fd_)) throw_errno(errno, path_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw_errno(errno, path_);
}

void AtomicFile::commit(bool flush) {
  check_replaceable(path_);  // a device, a FIFO, a link or a folder is never replaced
  close_for_commit(flush);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw_errno(errno, path_);
  finish();
}

std::string AtomicFile::commit_new(bool flush) {
  close_for_commit(flush);
  const std::size_t max = max_name_bytes(dir_);
  for (int k = 0; k <= kMaxSuffix; ++k) {
    const std::string name = name_with_suffix(name_, k == 0 ? "" : "-" + std::to_string(k), max);
    const int err = platform::rename_no_replace(temporary_, path_in(dir_, name));
    if (err == 0) {
      finish();
      return name;
    }
    if (err != EEXIST) throw_errno(err, path_);
  }
  throw_errno(EEXIST, path_);
}

void save_file_atomically(const std::string& path, ByteView bytes, bool flush) {
  AtomicFile file(path);
  file.write(bytes);
  file.commit(flush);
}

std::string save_new_file(const std::string& dir, const std::string& name, ByteView bytes,
                          bool flush) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    throw std::invalid_argument("not a file name: " + name);
  }
  AtomicFile file(path_in(dir, name));
  file.write(bytes);
  return file.commit_new(flush);
}

}  // namespace tavro
