#include "tavro/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "tavro/platform.hpp"

namespace tavro {
namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device entropy;
  std::mt19937 gen(entropy());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = path_ + ".";
    for (int i = 0; i < 6; ++i) candidate += kAlphabet[pick(gen)];
    candidate += ".part";
    // 0666: the process umask decides the permissions, as a plain create would.
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      temporary_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST) throw_errno(errno, path_);
  }
  throw_errno(EEXIST, path_);
}

AtomicFile::~AtomicFile() {
  discard();
}

void AtomicFile::discard() noexcept {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temporary_.c_str());
}

void AtomicFile::write(ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path_);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
}

void AtomicFile::commit(bool flush) {
  if (flush && !platform::flush_to_medium(fd_)) throw_errno(errno, path_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw_errno(errno, path_);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) throw_errno(errno, path_);
  done_ = true;
}

void save_file_atomically(const std::string& path, ByteView bytes, bool flush) {
  AtomicFile file(path);
  file.write(bytes);
  file.commit(flush);
}

}  // namespace tavro
