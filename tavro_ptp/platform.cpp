#include "tavro/platform.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "tavro/usb.hpp"

namespace tavro::platform {

std::filesystem::path executable_directory() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    throw std::runtime_error("cannot tell the executable's path");
  }
  return std::filesystem::canonical(buf.data()).parent_path();
#elif defined(__linux__)
  return std::filesystem::canonical("/proc/self/exe").parent_path();
#else
  throw std::runtime_error("cannot tell the executable's path on this system");
#endif
}

bool flush_to_medium(int fd) {
#if defined(__APPLE__)
  // Some file systems (network shares, FAT on a card reader) refuse
  // F_FULLFSYNC; fsync is then the best there is.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
  return ::fsync(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

namespace {

// The same by the hard-link rule of POSIX, for file systems that take no
// flag to rename.
int link_no_replace(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  const int err = errno;
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != ENOSYS) return err;
  // No hard links here: claim the name with an empty file, which only one
  // writer can create, and put the file over it.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::close(fd);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int rename_err = errno;
    ::unlink(to.c_str());
    return rename_err;
  }
  return 0;
}

}  // namespace

int rename_no_replace(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL) return errno;
#endif
  return link_no_replace(from, to);
}

// Every 4 KiB page of a fresh buffer otherwise costs a fault when the first
// read lands in it, and in a virtual machine those faults, not the copying,
// set the pace: measured here, 100 MB took about 1 s with small pages and
// 30 ms with huge ones.
void advise_huge_pages(Bytes& buffer) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  if (buffer.capacity() < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + buffer.capacity()) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)buffer;
#endif
}

std::string camera_held_message(int usb_code) {
  return fmt::format(
      "Camera is held by another program ({}): the system's camera daemons, Image Capture or "
      "Photos take a camera as soon as it is attached. Send \"list\" first, which ends the "
      "daemons, or quit the program that holds the camera, then connect again",
      usb::error_text(usb_code));
}

std::optional<std::string> claim_refused_message(int usb_code) {
#if defined(__APPLE__)
  // libusb's darwin backend reports an interface that another process holds
  // exclusively (kIOReturnExclusiveAccess) as an access error.
  if (usb_code == usb::kErrorAccess || usb_code == usb::kErrorBusy) {
    return camera_held_message(usb_code);
  }
#else
  (void)usb_code;
#endif
  return std::nullopt;
}

}  // namespace tavro::platform
