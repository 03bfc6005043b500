#include "record_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "record_ptp.hpp"
#include "tavro/atomic_file.hpp"
#include "tavro/bytes.hpp"
#include "tavro/constants.hpp"

namespace tavro::usb {

namespace {

constexpr std::size_t kUsbmonHeader = 64;
// A capped data phase keeps at least this much: every container header, and
// whole commands and responses.
constexpr std::uint64_t kSmallestLimit = 512;
// usbmon's URB flag of an IN transfer.
constexpr std::uint32_t kUrbDirIn = 0x0200;
// A container whose length field says it is longer than 4 GiB.
constexpr std::uint32_t kLengthUnknown = 0xFFFFFFFF;
constexpr std::uint16_t kContainerData = 2;
constexpr std::size_t kContainerHeader = 12;
constexpr int kMaxSuffix = 9999;

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void store_u64(std::uint8_t* p, std::uint64_t v) {
  store_u32(p, static_cast<std::uint32_t>(v));
  store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

std::uint32_t phase_key(const Transfer& t) {
  return (static_cast<std::uint32_t>(t.bus) << 16) | (static_cast<std::uint32_t>(t.device) << 8) |
         t.endpoint;
}

// The system the recording is made on, as the section header names it.
std::string operating_system() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return std::string(u.sysname) + " " + u.release;
}
std::string hardware() {
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

[[noreturn]] void cannot_record(const std::string& path, const std::string& reason) {
  throw std::runtime_error("cannot record to " + path + ": " + reason);
}

// Opens `path` as a new file, or the first free name with a suffix; a name
// that exists and is not a regular file (a FIFO, a device, a folder) is
// refused, so that the recording never blocks on a FIFO's reader or writes
// into a device.
int open_new(const std::string& path, std::string& used) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) cannot_record(path, "no file name");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    cannot_record(path, "not a regular file");
  }
  const std::size_t max = max_name_bytes(dir.empty() ? "." : dir);
  for (int k = 0; k <= kMaxSuffix; ++k) {
    used = dir + name_with_suffix(name, k == 0 ? "" : "-" + std::to_string(k), max);
    const int fd = ::open(used.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) cannot_record(path, std::strerror(errno));
  }
  cannot_record(path, "every name with a suffix is taken");
}

}  // namespace

Sink::Sink(const std::string& path, RecordOptions options) : options_(std::move(options)) {
  if (options_.data_limit) options_.data_limit = std::max(*options_.data_limit, kSmallestLimit);
  fd_ = open_new(path, path_);
  std::vector<std::uint8_t> head =
      pcapng::section_header(options_.application, operating_system(), hardware());
  const std::vector<std::uint8_t> idb =
      pcapng::interface_description(pcapng::kLinkTypeUsbLinuxMmapped);
  head.insert(head.end(), idb.begin(), idb.end());
  iovec v{head.data(), head.size()};
  if (!write_all(&v, 1)) {
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    cannot_record(path_, reason);
  }
  written_ = head.size();
}

Sink::~Sink() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t Sink::submit(const Transfer& t) {
  const bool in = (t.endpoint & 0x80) != 0;
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  if (failed_) return id;
  const Shaped out = in ? Shaped{} : shaped(t, t.out, false);
  Event s =
      event(t, id, 'S', now_us(), kUsbmonInProgress, t.asked, out.data, in ? 0 : t.out.size());
  if (t.setup) {
    std::memcpy(s.header.data() + 40, t.setup->data(), 8);
  } else {
    s.header[14] = '-';
  }
  if (in) s.header[15] = '<';
  write_event(s);
  return id;
}

void Sink::complete(std::uint64_t id, const Transfer& t) {
  const bool in = (t.endpoint & 0x80) != 0;
  std::lock_guard lock(mutex_);
  if (failed_) return;
  // A transfer that came short, or failed, ends the camera's container.
  const Shaped got = in ? shaped(t, t.in, t.status != 0 || t.done < t.asked) : Shaped{};
  Event c = event(t, id, 'C', now_us(), t.status, t.done, got.data, in ? t.in.size() : 0);
  c.header[14] = '-';
  if (!in) c.header[15] = '>';
  if (!got.comment.empty()) c.options = pcapng::comment_option(got.comment);
  write_event(c);
}

void Sink::exchange(const Transfer& t) {
  complete(submit(t), t);
}

bool Sink::first_description(std::uint16_t bus, std::uint8_t address, std::uint8_t type) {
  std::lock_guard lock(mutex_);
  const std::uint32_t key =
      (static_cast<std::uint32_t>(bus) << 16) | (static_cast<std::uint32_t>(address) << 8) | type;
  return described_.insert(key).second;
}

// What the file takes of a bulk transfer's data: what the limit keeps, with
// picture bytes and serials left out of an anonymous recording, and the
// camera named once its first DeviceInfo came.
Sink::Shaped Sink::shaped(const Transfer& t, std::span<const std::uint8_t> data, bool ends) {
  Shaped s;
  s.data = data;
  if (t.type != TransferType::kBulk) return s;
  const Phase p = kept_of(t, s.data, ends);
  if (p.type != kContainerData) return s;
  if (p.code == PTP_OC_GetDeviceInfo && p.at == 0) name_camera(p, s);
  if (options_.anonymous && carries_image(p.code) && !s.data.empty()) {
    if (s.copy.empty()) s.copy.assign(s.data.begin(), s.data.end());
    const std::size_t from = p.at >= kContainerHeader ? 0 : kContainerHeader - p.at;
    if (from < s.copy.size())
      std::fill(s.copy.begin() + static_cast<std::ptrdiff_t>(from), s.copy.end(), 0);
    s.data = s.copy;
  }
  return s;
}

// The camera's model, firmware and (unless anonymous) serial, from the
// first DeviceInfo, as the comment of its packet; an anonymous recording's
// DeviceInfo carries the serial's stand-in.
void Sink::name_camera(const Phase& p, Shaped& s) {
  if (s.data.size() < kContainerHeader || p.left != 0) return;  // one transfer holds it whole
  const auto names = camera_names(s.data.subspan(kContainerHeader));
  if (!names) return;
  if (options_.anonymous) {
    s.copy.assign(s.data.begin(), s.data.end());
    overwrite_serial(std::span<std::uint8_t>(s.copy).subspan(kContainerHeader), *names,
                     stand_in(names->serial));
    s.data = s.copy;
  }
  if (camera_named_) return;
  camera_named_ = true;
  s.comment = "camera: " + names->model + ", firmware " + names->firmware;
  if (!options_.anonymous) s.comment += ", serial " + names->serial;
}

// What the limit keeps of a transfer's data (`data` is cut to it): a
// container's bytes up to the limit, counted across all the transfers it
// takes. Transfers start containers; a container ends at the length its
// header gives, or where the transfer carrying it ends short (`ends`).
// Returns the container as it stood before this transfer.
Sink::Phase Sink::kept_of(const Transfer& t, std::span<const std::uint8_t>& data, bool ends) {
  Phase& p = phases_[phase_key(t)];
  if (!p.open && data.empty()) return Phase{};  // a zero-length packet after a container
  if (!p.open) {
    p = Phase{};
    p.open = true;
    const std::uint32_t length = data.size() >= 4 ? get_u32(data, 0) : 0;
    p.left = length == kLengthUnknown || length < kContainerHeader
                 ? UINT64_MAX
                 : std::max<std::uint64_t>(length, data.size());
    if (data.size() >= kContainerHeader) {
      p.type = get_u16(data, 4);
      p.code = get_u16(data, 6);
    }
  }
  Phase before = p;
  p.left -= std::min<std::uint64_t>(p.left, data.size());
  before.left = p.left;  // what is left after this transfer
  p.at += data.size();
  if (p.left == 0 || ends) p.open = false;
  if (options_.data_limit) {
    const std::uint64_t room = *options_.data_limit - std::min(*options_.data_limit, p.kept);
    data = data.first(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), room)));
  }
  p.kept += data.size();
  return before;
}

Sink::Event Sink::event(const Transfer& t, std::uint64_t id, char type, std::int64_t time_us,
                        std::int32_t status, std::uint32_t length,
                        std::span<const std::uint8_t> data, std::size_t whole) const {
  Event e;
  e.data = data;
  std::uint8_t* h = e.header.data();
  store_u64(h, id);
  h[8] = static_cast<std::uint8_t>(type);
  h[9] = static_cast<std::uint8_t>(t.type);
  h[10] = t.endpoint;
  h[11] = t.device;
  store_u16(h + 12, t.bus);
  store_u64(h + 16, static_cast<std::uint64_t>(time_us / 1'000'000));
  store_u32(h + 24, static_cast<std::uint32_t>(time_us % 1'000'000));
  store_u32(h + 28, static_cast<std::uint32_t>(status));
  store_u32(h + 32, length);
  store_u32(h + 36, static_cast<std::uint32_t>(data.size()));
  if (t.type == TransferType::kInterrupt) store_u32(h + 48, t.interval);
  store_u32(h + 56, (t.endpoint & 0x80) ? kUrbDirIn : 0);
  const auto captured = static_cast<std::uint32_t>(kUsbmonHeader + data.size());
  const auto original = static_cast<std::uint32_t>(kUsbmonHeader + whole);
  e.head = pcapng::packet_head(0, static_cast<std::uint64_t>(time_us), captured, original);
  return e;
}

// One event as one enhanced packet block, with the lock held.
void Sink::write_event(Event& e) {
  static constexpr std::uint8_t kZeros[4] = {0, 0, 0, 0};
  const std::size_t pad = pcapng::padding(kUsbmonHeader + e.data.size());
  const std::size_t size =
      e.head.size() + e.header.size() + e.data.size() + pad + e.options.size() + e.tail.size();
  store_u32(e.head.data() + 4, static_cast<std::uint32_t>(size));
  store_u32(e.tail.data(), static_cast<std::uint32_t>(size));
  iovec v[6];
  int n = 0;
  v[n++] = {e.head.data(), e.head.size()};
  v[n++] = {e.header.data(), e.header.size()};
  if (!e.data.empty()) v[n++] = {const_cast<std::uint8_t*>(e.data.data()), e.data.size()};
  if (pad > 0) v[n++] = {const_cast<std::uint8_t*>(kZeros), pad};
  if (!e.options.empty()) v[n++] = {e.options.data(), e.options.size()};
  v[n++] = {e.tail.data(), e.tail.size()};
  if (!within_size(size)) return;
  if (!write_all(v, n)) {
    fail(std::strerror(errno));
    return;
  }
  written_ += size;
}

bool Sink::write_block(std::span<const std::uint8_t> block) {
  iovec v{const_cast<std::uint8_t*>(block.data()), block.size()};
  if (!write_all(&v, 1)) {
    fail(std::strerror(errno));
    return false;
  }
  written_ += block.size();
  return true;
}

// Whether `bytes` more fit under the file's size limit; past it the
// recording stops, after its last whole block.
bool Sink::within_size(std::size_t bytes) {
  if (!options_.max_size || written_ + bytes <= *options_.max_size) return true;
  fail("it reached its size limit of " + std::to_string(*options_.max_size) + " bytes");
  return false;
}

// writev until everything went, or false with errno set.
bool Sink::write_all(iovec* v, int n) {
  while (n > 0) {
    const ssize_t w = ::writev(fd_, v, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(w);
    while (n > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --n;
    }
    if (n > 0) {
      v->iov_base = static_cast<std::uint8_t*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

void Sink::fail(const std::string& reason) {
  failed_ = true;
  const std::string message =
      "the recording to " + path_ + " stopped: " + reason + " (the session goes on)";
  if (options_.on_error) {
    options_.on_error(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

}  // namespace tavro::usb
