// The recording backend: a decorator of the USB seam whose devices and
// handles pass every call to the wrapped backend and write what went over the
// wire as usbmon events in a pcapng file. And the reader of such files.
#include "tavro/usb_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "pcapng.hpp"

namespace tavro::usb {

namespace {

// Linux's errno values, which usbmon records whatever platform reads them.
constexpr std::int32_t kLinuxENOENT = 2;
constexpr std::int32_t kLinuxEIO = 5;
constexpr std::int32_t kLinuxENOMEM = 12;
constexpr std::int32_t kLinuxEACCES = 13;
constexpr std::int32_t kLinuxEBUSY = 16;
constexpr std::int32_t kLinuxENODEV = 19;
constexpr std::int32_t kLinuxEINVAL = 22;
constexpr std::int32_t kLinuxEPIPE = 32;
constexpr std::int32_t kLinuxEPROTO = 71;
constexpr std::int32_t kLinuxEOVERFLOW = 75;
constexpr std::int32_t kLinuxEOPNOTSUPP = 95;
constexpr std::int32_t kLinuxECONNRESET = 104;
constexpr std::int32_t kLinuxESHUTDOWN = 108;
constexpr std::int32_t kLinuxETIMEDOUT = 110;

// Both header forms share the first 48 bytes, with the setup packet at offsets 40 to 47. The
// longer form adds 16 bytes, among them the URB flags at 56 and the count of isochronous
// descriptors at 60. Recordings are written in the longer form; the reader takes both.
constexpr std::size_t kUsbmonHeader = 64;
constexpr std::size_t kUsbmonOldHeader = 48;
// A capped transfer keeps at least this much: every container header, and
// whole commands and responses.
constexpr std::uint64_t kSmallestLimit = 512;
// usbmon's URB flag of an IN transfer.
constexpr std::uint32_t kUrbDirIn = 0x0200;

// Standard requests, as the recording shows the seam's calls.
constexpr std::uint8_t kRequestInStandardDevice = 0x80;
constexpr std::uint8_t kRequestOutStandardDevice = 0x00;
constexpr std::uint8_t kRequestOutStandardEndpoint = 0x02;
constexpr std::uint8_t kRequestOutClassOther = 0x23;  // a hub's port
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetFeature = 3;
constexpr std::uint8_t kFeaturePortReset = 4;
constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfig = 2;
constexpr std::uint8_t kDescriptorString = 3;
constexpr std::uint16_t kLangEnglishUs = 0x0409;
// Linux gives a bus's root hub address 1, so a port reset is shown as sent to this address and not
// to the device being reset.
constexpr std::uint8_t kRootHubAddress = 1;

// Wall-clock time and not a steady clock, because the file's timestamps count from the Unix epoch.
// If the system clock is set back during a transfer, its completion can carry an earlier time than
// its submission.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The shifts fix the byte order as little-endian whatever the host uses: 0x0409 is stored as 09
// 04. USB descriptors and setup packets need that order, and the usbmon headers written here use
// it too.
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

using Setup = std::array<std::uint8_t, 8>;

// Builds the eight bytes of a control request: type, request, then value, index and length as
// little-endian 16-bit fields. A request for the device descriptor, value 0x0100 and length 18,
// becomes 80 06 00 01 00 00 12 00.
Setup setup_packet(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                   std::uint16_t index, std::uint16_t length) {
  Setup s{};
  s[0] = request_type;
  s[1] = request;
  store16(s.data() + 2, value);
  store16(s.data() + 4, index);
  store16(s.data() + 6, length);
  return s;
}

// One transfer as the recording shows it.
struct Transfer {
  TransferType type = TransferType::kBulk;
  std::uint8_t endpoint = 0;  // with the direction bit
  std::uint8_t device = 0;
  std::uint16_t bus = 0;
  // Set for control transfers alone. Its presence decides whether the submission is marked as
  // carrying a setup packet.
  std::optional<Setup> setup;
  // Both times are microseconds since the Unix epoch, as now_us() gives them.
  std::int64_t submitted_us = 0;
  std::int64_t completed_us = 0;
  std::uint32_t asked = 0;  // the submission's length
  // Borrowed, not copied: the caller's buffer has to stay alive and unchanged until Sink::record()
  // returns. The handle's methods meet this because they record before they return to their
  // caller.
  std::span<const std::uint8_t> out;  // OUT data, in the submission
  std::span<const std::uint8_t> in;   // IN data, in the completion
  std::int32_t status = 0;
  std::uint32_t done = 0;  // the completion's length
};

// The device descriptor from what the seam tells of it; the rest is what
// every high-speed device of one configuration says, strings not named.
std::vector<std::uint8_t> device_descriptor_bytes(const DeviceDescriptor& d) {
  std::vector<std::uint8_t> b(18, 0);
  b[0] = 18;
  b[1] = kDescriptorDevice;
  store16(b.data() + 2, 0x0200);
  // The largest packet of endpoint 0, which is 64 bytes for a high-speed device.
  b[7] = 64;
  store16(b.data() + 8, d.vendor_id);
  store16(b.data() + 10, d.product_id);
  // Bytes 14 and 15, the manufacturer and product strings, stay 0, which in USB means that there
  // is no such string. The serial number's index is kept, so a later string request in the
  // recording can be matched to it.
  b[16] = d.serial_index;
  b[17] = 1;
  return b;
}

// The configuration descriptor with its interfaces and endpoints in wire
// order. The seam does not carry an endpoint's polling interval: it is 0.
std::vector<std::uint8_t> config_descriptor_bytes(const ConfigDescriptor& c) {
  std::vector<std::uint8_t> b(9, 0);
  // Alternate settings of one interface repeat its number, and the descriptor's interface count
  // must count that interface once. Settings 0 and 1 of interface 0 add two interface descriptors
  // below but one entry here.
  std::set<std::uint8_t> numbers;
  for (const auto& intf : c.interfaces) {
    numbers.insert(intf.number);
    b.insert(b.end(), {9, 4, intf.number, intf.alternate_setting,
                       static_cast<std::uint8_t>(intf.endpoints.size()), intf.interface_class,
                       intf.interface_subclass, intf.interface_protocol, 0});
    for (const auto& ep : intf.endpoints) {
      b.insert(b.end(), {7, 5, ep.address, ep.attributes,
                         static_cast<std::uint8_t>(ep.max_packet_size),
                         static_cast<std::uint8_t>(ep.max_packet_size >> 8), 0});
    }
  }
  b[0] = 9;
  b[1] = kDescriptorConfig;
  // The total length covers the interfaces and endpoints too, so it can be filled in only after
  // they are appended. One interface with three endpoints gives 9 + 9 + 3 * 7 = 39.
  store16(b.data() + 2, static_cast<std::uint16_t>(b.size()));
  b[4] = static_cast<std::uint8_t>(numbers.size());
  b[5] = c.value;
  // Bit 7 of the attributes is reserved and must be set in USB 2.0. The self-powered and
  // remote-wakeup bits stay clear.
  b[7] = 0x80;
  return b;
}

// The file and what has gone into it. Every transfer is written whole (its
// submission and completion in one write) under the lock, then flushed to
// the operating system, so that a reader or a crash never meets half of one.
class Sink {
 public:
  Sink(const std::string& path, RecordOptions options) : options_(std::move(options)) {
    // A smaller limit is raised, not refused: asking for 100 bytes gives 512. Without a limit the
    // data is kept whole.
    if (options_.data_limit) options_.data_limit = std::max(*options_.data_limit, kSmallestLimit);
    // An existing file at this path is emptied at once. O_CLOEXEC keeps the descriptor out of
    // programs the process starts.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      throw std::runtime_error("cannot record to " + path + ": " + std::strerror(errno));
    }
    path_ = path;
    // The section header and the interface description go out first, in one write, since a pcapng
    // reader needs both before it can make sense of a packet block.
    std::vector<std::uint8_t> head = pcapng::section_header("tavro");
    const std::vector<std::uint8_t> idb =
        pcapng::interface_description(pcapng::kLinkTypeUsbLinuxMmapped);
    head.insert(head.end(), idb.begin(), idb.end());
    iovec v{head.data(), head.size()};
    if (!write_all(&v, 1)) {
      // The reason is taken before close(), which may change errno. The close is done here because
      // the destructor does not run for an object whose constructor throws.
      const std::string reason = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("cannot record to " + path + ": " + reason);
    }
  }
  ~Sink() {
    // The backend, its devices and their handles share the sink, so the file stays open until the
    // last of them is gone, even if the backend itself is dropped earlier.
    if (fd_ >= 0) ::close(fd_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void record(const Transfer& t) {
    // The submission and the completion share this id, which is how a reader pairs them. It is
    // taken before the lock, so with several threads the ids in the file need not rise in order;
    // they are only unique, and relaxed ordering is enough for that.
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    const bool in = (t.endpoint & 0x80) != 0;
    // Submission: an OUT transfer's data; completion: an IN transfer's.
    Event s = event(t, id, 'S', t.submitted_us, kUsbmonInProgress, t.asked, in ? nullptr : &t.out);
    Event c = event(t, id, 'C', t.completed_us, t.status, t.done, in ? &t.in : nullptr);
    if (!t.setup) {
      // Byte 14 is usbmon's setup flag: 0 means that a setup packet is present at offset 40, any
      // other value that there is none. The header starts zeroed, so a control submission needs
      // only the copy below.
      s.header[14] = '-';
    } else {
      std::memcpy(s.header.data() + 40, t.setup->data(), 8);
    }
    c.header[14] = '-';
    // Byte 15 is usbmon's data flag, and 0 means that data is present. An IN submission gets '<'
    // and an OUT completion '>', because the data belongs to the other event of the pair.
    if (in) s.header[15] = '<';
    if (!in) c.header[15] = '>';

    static constexpr std::uint8_t kZeros[4] = {0, 0, 0, 0};
    // Both events are built before the lock is taken, so threads wait for each other only during
    // the write itself.
    std::lock_guard lock(mutex_);
    // A failed write may have left part of a block at the end of the file. Anything written after
    // it would be read as the rest of that block, so recording stops for good.
    if (failed_) return;
    // Ten is the most two events can need: packet head, usbmon header, data, padding and packet
    // tail for each. The entries point into s, c and the caller's data, which all outlive the
    // write.
    iovec v[10];
    int n = 0;
    for (Event* e : {&s, &c}) {
      v[n++] = {e->head.data(), e->head.size()};
      v[n++] = {e->header.data(), e->header.size()};
      if (!e->data.empty()) {
        v[n++] = {const_cast<std::uint8_t*>(e->data.data()), e->data.size()};
      }
      // Pcapng blocks are aligned to 4 bytes, so 3 bytes of data after the 64-byte header need 1
      // byte of zeros before the tail.
      if (const std::size_t pad = pcapng::padding(kUsbmonHeader + e->data.size()); pad > 0) {
        v[n++] = {const_cast<std::uint8_t*>(kZeros), pad};
      }
      v[n++] = {e->tail.data(), e->tail.size()};
    }
    if (!write_all(v, n)) fail(std::strerror(errno));
  }

  // The device's descriptors, once per device (by bus and address) and per
  // file: the device descriptor when it is first opened, the configuration
  // as soon as one can be read.
  void describe_device(std::uint16_t bus, std::uint8_t address, const DeviceDescriptor& d) {
    {
      // The lock covers only the insertion and is dropped at the end of this block. record() takes
      // the same mutex, which is not recursive, so calling it with the lock held would deadlock.
      std::lock_guard lock(mutex_);
      if (!devices_described_.insert(key(bus, address)).second) return;
    }
    const std::vector<std::uint8_t> bytes = device_descriptor_bytes(d);
    record_get_descriptor(bus, address, kDescriptorDevice, 0, 0, bytes);
  }
  // Only a hint that saves callers from reading the configuration needlessly. Two threads may both
  // get false; the insertion in describe_config() then decides which one writes.
  bool config_described(std::uint16_t bus, std::uint8_t address) {
    std::lock_guard lock(mutex_);
    return configs_described_.count(key(bus, address)) != 0;
  }
  void describe_config(std::uint16_t bus, std::uint8_t address, const ConfigDescriptor& c) {
    {
      std::lock_guard lock(mutex_);
      if (!configs_described_.insert(key(bus, address)).second) return;
    }
    const std::vector<std::uint8_t> bytes = config_descriptor_bytes(c);
    record_get_descriptor(bus, address, kDescriptorConfig, 0, 0, bytes);
  }

  void record_get_descriptor(std::uint16_t bus, std::uint8_t address, std::uint8_t type,
                             std::uint8_t index, std::uint16_t language,
                             std::span<const std::uint8_t> bytes, std::int32_t status = 0,
                             std::int64_t submitted = 0, std::uint16_t asked = 0) {
    Transfer t;
    t.type = TransferType::kControl;
    t.endpoint = 0x80;
    t.bus = bus;
    t.device = address;
    // With no length given, the request asks for exactly what came, as for the descriptors built
    // from the seam's structures. A string request passes 255 instead, so that its short answer
    // shows as such.
    if (asked == 0) asked = static_cast<std::uint16_t>(bytes.size());
    t.setup = setup_packet(kRequestInStandardDevice, kGetDescriptor,
                           static_cast<std::uint16_t>((type << 8) | index), language, asked);
    t.completed_us = now_us();
    // Without a submission time, the descriptor did not come from a timed call, and both events
    // get the same moment.
    t.submitted_us = submitted != 0 ? submitted : t.completed_us;
    t.asked = asked;
    t.in = bytes;
    t.status = status;
    t.done = static_cast<std::uint32_t>(bytes.size());
    record(t);
  }

 private:
  struct Event {
    std::array<std::uint8_t, pcapng::kPacketHeadSize> head{};
    std::array<std::uint8_t, kUsbmonHeader> header{};
    std::array<std::uint8_t, 4> tail{};
    std::span<const std::uint8_t> data;
  };

  // The address fills the low 8 bits and the bus the bits above, so no two pairs collide: bus 3,
  // address 7 gives 0x0307.
  static std::uint32_t key(std::uint16_t bus, std::uint8_t address) {
    return (static_cast<std::uint32_t>(bus) << 8) | address;
  }

  // Fills in one usbmon event. A null data pointer means that this event carries no data by its
  // direction. The result borrows the data span, and the two bytes at offsets 14 and 15 are left
  // at 0 for record() to set.
  Event event(const Transfer& t, std::uint64_t id, char type, std::int64_t time_us,
              std::int32_t status, std::uint32_t length,
              const std::span<const std::uint8_t>* data) const {
    Event e;
    if (data) {
      e.data = *data;
      // The cap shortens only what is stored. The length field at offset 32 keeps the real size,
      // so a reader can tell a capped transfer from a short one.
      if (options_.data_limit && e.data.size() > *options_.data_limit) {
        e.data = e.data.first(static_cast<std::size_t>(*options_.data_limit));
      }
    }
    std::uint8_t* h = e.header.data();
    store64(h, id);
    h[8] = static_cast<std::uint8_t>(type);
    // The enum's value goes into the file as it is, and usbmon_event() casts it back. Renumbering
    // TransferType would change the file format.
    h[9] = static_cast<std::uint8_t>(t.type);
    h[10] = t.endpoint;
    h[11] = t.device;
    store16(h + 12, t.bus);
    // Time is split into whole seconds and the microseconds left over: 1,500,000 becomes 1 and
    // 500,000.
    store64(h + 16, static_cast<std::uint64_t>(time_us / 1'000'000));
    store32(h + 24, static_cast<std::uint32_t>(time_us % 1'000'000));
    // The cast keeps the two's complement bits: -71 is stored as 0xFFFFFFB9, and the reader's cast
    // back gives -71 again.
    store32(h + 28, static_cast<std::uint32_t>(status));
    store32(h + 32, length);
    store32(h + 36, static_cast<std::uint32_t>(e.data.size()));
    store32(h + 56, (t.endpoint & 0x80) ? kUrbDirIn : 0);
    // Captured counts the bytes stored, original those there would be without the cap. With a
    // limit of 512, a transfer of 4096 bytes gives 576 and 4160, the 64-byte header included in
    // both.
    const auto captured = static_cast<std::uint32_t>(kUsbmonHeader + e.data.size());
    const auto original = static_cast<std::uint32_t>(kUsbmonHeader + (data ? data->size() : 0));
    e.head = pcapng::packet_head(0, static_cast<std::uint64_t>(time_us), captured, original);
    e.tail = pcapng::packet_tail(captured);
    return e;
  }

  // writev until everything went, or false with errno set.
  bool write_all(iovec* v, int n) {
    while (n > 0) {
      const ssize_t w = ::writev(fd_, v, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto left = static_cast<std::size_t>(w);
      // Skips the entries that went out whole and then moves the start of the one cut in the
      // middle. After 70 bytes of a 64-byte and a 100-byte entry, the first is dropped and the
      // second goes on at byte 6 with 94 left. The caller's array is changed on the way.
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

  // Called with mutex_ held, and at most once per sink, since record() returns early when failed_
  // is set.
  void fail(const std::string& reason) {
    failed_ = true;
    const std::string message =
        "the recording to " + path_ + " stopped: " + reason + " (the session goes on)";
    // The callback runs under the sink's lock, on the thread whose transfer could not be written.
    // It must not make a recorded call on the same sink, which would wait for that lock.
    if (options_.on_error) {
      options_.on_error(message);
    } else {
      std::fprintf(stderr, "%s\n", message.c_str());
    }
  }

  RecordOptions options_;
  std::string path_;
  int fd_ = -1;
  std::atomic<std::uint64_t> next_id_{1};
  // Guards failed_, the two sets below and the order of writes to fd_. next_id_ is atomic and used
  // without it.
  std::mutex mutex_;
  bool failed_ = false;
  std::set<std::uint32_t> devices_described_;
  std::set<std::uint32_t> configs_described_;
};

// Runs a seam call, recording it as one transfer whether it returns or
// throws; a throw passes on unchanged.
template <typename Call, typename Done>
auto recorded(Call&& call, Done&& done) -> decltype(call()) {
  // Taken before the call, so the gap to the completion includes the time the call spent blocked,
  // such as an interrupt read waiting for an event.
  const std::int64_t submitted = now_us();
  try {
    // A void call has no result to hand on, so its done takes two arguments and the others take a
    // third.
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      done(submitted, 0);
    } else {
      auto result = call();
      done(submitted, 0, result);
      return result;
    }
  } catch (const UsbError& e) {
    if constexpr (std::is_void_v<decltype(call())>) {
      done(submitted, usbmon_status(e.code()));
    } else {
      // A failed call has no result, so done gets an empty one: 0 bytes for a read or write, an
      // empty vector for a string. The completion then shows the error status and no data.
      done(submitted, usbmon_status(e.code()), decltype(call()){});
    }
    throw;
  } catch (...) {
    if constexpr (std::is_void_v<decltype(call())>) {
      done(submitted, -kLinuxEIO);
    } else {
      done(submitted, -kLinuxEIO, decltype(call()){});
    }
    throw;
  }
}

class RecordingHandle final : public DeviceHandle {
 public:
  RecordingHandle(std::shared_ptr<DeviceHandle> inner, std::shared_ptr<Sink> sink, std::uint16_t bus,
                  std::uint8_t address)
      : inner_(std::move(inner)), sink_(std::move(sink)), bus_(bus), address_(address) {}

  std::vector<std::uint8_t> string_descriptor(std::uint8_t index) override {
    // String index 0 is the list of supported languages and is requested with language 0; other
    // strings are shown as requested in US English.
    const std::uint16_t language = index == 0 ? 0 : kLangEnglishUs;
    return recorded([&] { return inner_->string_descriptor(index); },
                    [&](std::int64_t submitted, std::int32_t status,
                        const std::vector<std::uint8_t>& units) {
                      std::vector<std::uint8_t> bytes;
                      if (status == 0) {
                        // The descriptor's length is one byte and counts its own two header bytes,
                        // so at most 253 bytes of text fit: 253 + 2 = 255. A text of 10 bytes
                        // gives a length of 12.
                        const std::size_t n = std::min<std::size_t>(units.size(), 253);
                        bytes = {static_cast<std::uint8_t>(n + 2), kDescriptorString};
                        bytes.insert(bytes.end(), units.begin(),
                                     units.begin() + static_cast<std::ptrdiff_t>(n));
                      }
                      sink_->record_get_descriptor(bus_, address_, kDescriptorString, index,
                                                   language, bytes, status, submitted, 255);
                    });
  }

  ConfigDescriptor active_config() override {
    // A throw here leaves nothing recorded and the configuration unmarked, so a later successful
    // read can still describe it.
    ConfigDescriptor c = inner_->active_config();
    if (!sink_->config_described(bus_, address_)) sink_->describe_config(bus_, address_, c);
    return c;
  }

  void set_configuration(int value) override {
    recorded([&] { inner_->set_configuration(value); },
             [&](std::int64_t submitted, std::int32_t status) {
               // The request's value field is unsigned, and configuration 0 is how USB says
               // unconfigured, so a negative value is shown as 0.
               control_out(setup_packet(kRequestOutStandardDevice, kSetConfiguration,
                                        static_cast<std::uint16_t>(value < 0 ? 0 : value), 0, 0),
                           submitted, status, address_);
             });
  }

  // Claiming and the kernel driver are the operating system's business: no
  // transfer goes over the wire for them.
  bool kernel_driver_active(std::uint8_t n) override { return inner_->kernel_driver_active(n); }
  void detach_kernel_driver(std::uint8_t n) override { inner_->detach_kernel_driver(n); }
  void claim_interface(std::uint8_t n) override { inner_->claim_interface(n); }
  void release_interface(std::uint8_t n) override { inner_->release_interface(n); }

  std::size_t bulk_write(std::uint8_t endpoint, std::span<const std::uint8_t> data,
                         unsigned timeout_ms) override {
    return recorded([&] { return inner_->bulk_write(endpoint, data, timeout_ms); },
                    [&](std::int64_t submitted, std::int32_t status, std::size_t n) {
                      // The submission holds all the data offered even if the write fails or is
                      // short; only the completion's length n tells how much went out.
                      Transfer t = transfer(TransferType::kBulk, endpoint, submitted, status);
                      t.asked = static_cast<std::uint32_t>(data.size());
                      t.out = data;
                      t.done = static_cast<std::uint32_t>(n);
                      sink_->record(t);
                    });
  }

  std::size_t bulk_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                        unsigned timeout_ms) override {
    return recorded([&] { return inner_->bulk_read(endpoint, buf, timeout_ms); },
                    [&](std::int64_t submitted, std::int32_t status, std::size_t n) {
                      Transfer t = transfer(TransferType::kBulk, endpoint, submitted, status);
                      t.asked = static_cast<std::uint32_t>(buf.size());
                      // Only the n bytes reported as read are recorded, not the rest of the
                      // buffer. This needs n to be no larger than buf; after a throw it is 0.
                      t.in = buf.first(n);
                      t.done = static_cast<std::uint32_t>(n);
                      sink_->record(t);
                    });
  }

  std::size_t interrupt_read(std::uint8_t endpoint, std::span<std::uint8_t> buf,
                             unsigned timeout_ms, StopToken stop) override {
    // The token is moved into the inner call, which is fine because recorded() makes that call
    // exactly once.
    return recorded(
        [&] { return inner_->interrupt_read(endpoint, buf, timeout_ms, std::move(stop)); },
        [&](std::int64_t submitted, std::int32_t status, std::size_t n) {
          Transfer t = transfer(TransferType::kInterrupt, endpoint, submitted, status);
          t.asked = static_cast<std::uint32_t>(buf.size());
          t.in = buf.first(n);
          t.done = static_cast<std::uint32_t>(n);
          sink_->record(t);
        });
  }

  void clear_halt(std::uint8_t endpoint) override {
    recorded([&] { inner_->clear_halt(endpoint); },
             [&](std::int64_t submitted, std::int32_t status) {
               // CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
               control_out(setup_packet(kRequestOutStandardEndpoint, kClearFeature, 0, endpoint, 0),
                           submitted, status, address_);
             });
  }

  // A port reset goes to the hub the device hangs on, as usbmon shows it:
  // SET_FEATURE(PORT_RESET) to the bus's root hub. The seam does not say
  // which port; the request names port 0.
  void reset_device() override {
    recorded([&] { inner_->reset_device(); },
             [&](std::int64_t submitted, std::int32_t status) {
               control_out(setup_packet(kRequestOutClassOther, kSetFeature, kFeaturePortReset, 0, 0),
                           submitted, status, kRootHubAddress);
             });
  }

 private:
  // The completion time is taken here, so this has to be called after the inner call has ended, as
  // the done callbacks do.
  Transfer transfer(TransferType type, std::uint8_t endpoint, std::int64_t submitted,
                    std::int32_t status) const {
    Transfer t;
    t.type = type;
    t.endpoint = endpoint;
    t.bus = bus_;
    t.device = address_;
    t.submitted_us = submitted;
    t.completed_us = now_us();
    t.status = status;
    return t;
  }

  void control_out(const Setup& setup, std::int64_t submitted, std::int32_t status,
                   std::uint8_t device) {
    // Endpoint 0 without the direction bit makes this an OUT transfer, and these requests carry no
    // data, so the lengths stay 0. The device is a parameter because a port reset is addressed to
    // the hub.
    Transfer t = transfer(TransferType::kControl, 0x00, submitted, status);
    t.device = device;
    t.setup = setup;
    sink_->record(t);
  }

  std::shared_ptr<DeviceHandle> inner_;
  std::shared_ptr<Sink> sink_;
  std::uint16_t bus_;
  std::uint8_t address_;
};

class RecordingDevice final : public Device {
 public:
  RecordingDevice(std::shared_ptr<Device> inner, std::shared_ptr<Sink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  std::uint8_t bus_number() const override { return inner_->bus_number(); }
  std::uint8_t address() const override { return inner_->address(); }
  DeviceDescriptor descriptor() const override { return inner_->descriptor(); }

  std::shared_ptr<DeviceHandle> open() override {
    std::shared_ptr<DeviceHandle> handle = inner_->open();
    const std::uint8_t bus = inner_->bus_number();
    const std::uint8_t address = inner_->address();
    // The descriptors are written before the handle is given out, so in the file they stand ahead
    // of the transfers made through it. If the inner open() throws, nothing is recorded.
    sink_->describe_device(bus, address, inner_->descriptor());
    if (!sink_->config_described(bus, address)) {
      // An unconfigured device has none active yet: it is described once the
      // driver has set one and reads it.
      try {
        // The configuration is read before describe_config() marks it as described. If the read
        // throws, no mark is left, and RecordingHandle::active_config() can describe it later.
        sink_->describe_config(bus, address, handle->active_config());
      } catch (const UsbError&) {
      }
    }
    return std::make_shared<RecordingHandle>(std::move(handle), sink_, bus, address);
  }

 private:
  std::shared_ptr<Device> inner_;
  std::shared_ptr<Sink> sink_;
};

class RecordingBackend final : public Backend {
 public:
  RecordingBackend(std::shared_ptr<Backend> inner, std::shared_ptr<Sink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}

  std::vector<std::shared_ptr<Device>> devices(std::uint16_t vendor_id) override {
    std::vector<std::shared_ptr<Device>> out;
    for (auto& d : inner_->devices(vendor_id)) {
      // Each listing makes new wrappers, but they share one sink, so a device listed or opened
      // again is not described twice.
      out.push_back(std::make_shared<RecordingDevice>(std::move(d), sink_));
    }
    return out;
  }

 private:
  std::shared_ptr<Backend> inner_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace

// The file is created here, before any device is listed, and std::runtime_error is thrown if it
// cannot be opened or its first blocks cannot be written.
std::shared_ptr<Backend> recording_backend(std::shared_ptr<Backend> inner, const std::string& path,
                                           RecordOptions options) {
  auto sink = std::make_shared<Sink>(path, std::move(options));
  return std::make_shared<RecordingBackend>(std::move(inner), std::move(sink));
}

// The way into the file: turns the seam's error codes into the negative errno values usbmon
// records. Codes without a case become -EIO, which error_code_of_usbmon_status() reads back as
// kErrorIo, so such codes do not survive the round trip.
std::int32_t usbmon_status(int error_code) {
  switch (error_code) {
    case 0:
      return 0;
    case kErrorIo:
      return -kLinuxEPROTO;
    case kErrorInvalidParam:
      return -kLinuxEINVAL;
    case kErrorAccess:
      return -kLinuxEACCES;
    case kErrorNoDevice:
      return -kLinuxENODEV;
    case kErrorNotFound:
      return -kLinuxENOENT;
    case kErrorBusy:
      return -kLinuxEBUSY;
    case kErrorTimeout:
      return -kLinuxETIMEDOUT;
    case kErrorOverflow:
      return -kLinuxEOVERFLOW;
    case kErrorPipe:
      return -kLinuxEPIPE;
    case kErrorInterrupted:
      return -kLinuxECONNRESET;
    case kErrorNoMem:
      return -kLinuxENOMEM;
    case kErrorNotSupported:
      return -kLinuxEOPNOTSUPP;
    default:
      return -kLinuxEIO;
  }
}

int error_code_of_usbmon_status(std::int32_t status) {
  // A status is a negative errno; the lowest int (a file's bytes, not a
  // status Linux gives) has no negation and falls to the default.
  const std::int64_t errno_value = -static_cast<std::int64_t>(status);
  switch (errno_value) {
    case 0:
      return 0;
    // More than one errno can mean the same error: this library writes I/O errors as EPROTO, but
    // EIO is accepted as well. ESHUTDOWN likewise joins ENODEV below as a device that is gone.
    case kLinuxEPROTO:
    case kLinuxEIO:
      return kErrorIo;
    case kLinuxEINVAL:
      return kErrorInvalidParam;
    case kLinuxEACCES:
      return kErrorAccess;
    case kLinuxENODEV:
    case kLinuxESHUTDOWN:
      return kErrorNoDevice;
    case kLinuxENOENT:
      return kErrorNotFound;
    case kLinuxEBUSY:
      return kErrorBusy;
    case kLinuxETIMEDOUT:
      return kErrorTimeout;
    case kLinuxEOVERFLOW:
      return kErrorOverflow;
    case kLinuxEPIPE:
      return kErrorPipe;
    case kLinuxECONNRESET:
      return kErrorInterrupted;
    case kLinuxENOMEM:
      return kErrorNoMem;
    case kLinuxEOPNOTSUPP:
      return kErrorNotSupported;
    default:
      return kErrorOther;
  }
}

// ---- Reading ----

namespace {

// Decodes one packet in the byte order the file declares. Lengths taken from the packet are
// checked before they are used to reach data, and a mismatch throws RecordingError naming the
// packet and its place in the file.
UsbmonEvent usbmon_event(const pcapng::Packet& p, std::size_t number) {
  const bool mmapped = p.link_type == pcapng::kLinkTypeUsbLinuxMmapped;
  const std::size_t header = mmapped ? kUsbmonHeader : kUsbmonOldHeader;
  const std::string where = "packet " + std::to_string(number) + " (block at byte " +
                            std::to_string(p.offset) + ")";
  // This check lets the fixed offsets below be read without further tests: the furthest is 60 to
  // 63, read only for the 64-byte header.
  if (p.data.size() < header) {
    throw RecordingError(where + ": " + std::to_string(p.data.size()) +
                         " bytes, shorter than the " + std::to_string(header) +
                         "-byte usbmon header");
  }
  const auto& d = p.data;
  const auto u16 = [&](std::size_t at) {
    return p.big_endian ? static_cast<std::uint16_t>((d[at] << 8) | d[at + 1])
                        : static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
  };
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint32_t byte = d[at + i];
      v |= p.big_endian ? byte << (8 * (3 - i)) : byte << (8 * i);
    }
    return v;
  };
  // The first four bytes are the high half in a big-endian file and the low half in a
  // little-endian one; u32 has already put each half in order.
  const auto u64 = [&](std::size_t at) {
    const std::uint64_t a = u32(at);
    const std::uint64_t b = u32(at + 4);
    return p.big_endian ? (a << 32) | b : (b << 32) | a;
  };
  UsbmonEvent e;
  e.packet = number;
  e.id = u64(0);
  e.type = static_cast<char>(d[8]);
  if (e.type != 'S' && e.type != 'C' && e.type != 'E') {
    throw RecordingError(where + ": event type " + std::to_string(d[8]) +
                         " is none of 'S', 'C' and 'E'");
  }
  if (d[9] > 3) {
    throw RecordingError(where + ": transfer type " + std::to_string(d[9]) + " is unknown");
  }
  e.transfer = static_cast<TransferType>(d[9]);
  e.endpoint = d[10];
  e.device = d[11];
  e.bus = u16(12);
  // The setup bytes are copied in any case but mean something only when this is true.
  e.has_setup = d[14] == 0;
  std::copy(d.begin() + 40, d.begin() + 48, e.setup.begin());
  // The time comes from the packet block, not from the seconds and microseconds inside the usbmon
  // header.
  e.time_us = p.time_us;
  e.status = static_cast<std::int32_t>(u32(28));
  e.length = u32(32);
  const std::uint32_t captured = u32(36);
  // Isochronous descriptors, 16 bytes each, stand between header and data.
  const std::uint64_t descriptors = mmapped ? 16ull * u32(60) : 0;
  // Cannot wrap, as the size was checked against the header above. The descriptor size is computed
  // in 64 bits, so a huge count cannot wrap either.
  const std::uint64_t room = p.data.size() - header;
  // The descriptors are tested first so that the subtraction stays above zero. A 200-byte packet
  // with a 64-byte header has room for 136; two descriptors take 32, leaving at most 104 for data.
  if (descriptors > room || captured > room - descriptors) {
    throw RecordingError(where + ": its usbmon header says " + std::to_string(captured) +
                         " bytes of data, but " + std::to_string(room - std::min(room, descriptors)) +
                         " came");
  }
  // A capped recording stores fewer bytes than the transfer's length, but more would contradict
  // the header.
  if (captured > e.length) {
    throw RecordingError(where + ": " + std::to_string(captured) +
                         " bytes of data in a transfer of " + std::to_string(e.length));
  }
  const auto data = d.subspan(static_cast<std::size_t>(header + descriptors), captured);
  e.data.assign(data.begin(), data.end());
  return e;
}

}  // namespace

Recording read_recording(std::span<const std::uint8_t> file) {
  const pcapng::Contents contents = pcapng::read(file);
  Recording r;
  bool any_usb = false;
  std::size_t number = 0;
  for (const pcapng::Packet& p : contents.packets) {
    // Packets of other link types are counted too, so the number in events and errors is the
    // packet's place in the whole file, starting at 1.
    ++number;
    if (p.link_type != pcapng::kLinkTypeUsbLinuxMmapped &&
        p.link_type != pcapng::kLinkTypeUsbLinux) {
      continue;
    }
    any_usb = true;
    r.events.push_back(usbmon_event(p, number));
  }
  // A file with no packets at all is accepted as an empty recording, and a cut one is accepted
  // because its USB packets may be in the lost part. Only a complete file holding nothing but
  // other traffic is refused.
  if (!any_usb && !contents.truncated && !contents.packets.empty()) {
    throw RecordingError("no USB packets (link type 220 or 189) in the file");
  }
  if (contents.truncated) {
    // A cut file is not an error: the events read so far are returned, with a note on where it
    // ends.
    r.truncated = true;
    r.note = "the file ends inside a block at byte " + std::to_string(contents.truncated_at) +
             " (a recording cut short): " + std::to_string(r.events.size()) +
             " packets before it";
  }
  return r;
}

Recording read_recording_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw RecordingError(path + ": cannot be opened: " + std::strerror(errno));
  std::vector<std::uint8_t> bytes;
  std::uint8_t buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error, so ferror tells them apart. It
  // must be asked before fclose, after which the stream is gone.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) throw RecordingError(path + ": cannot be read");
  try {
    // The whole file is in memory by now. The events copy their data out, so the recording does
    // not depend on this buffer after the return.
    return read_recording(bytes);
  } catch (const RecordingError& e) {
    throw RecordingError(path + ": " + e.what());
  }
}

}  // namespace tavro::usb
