// The file a recording backend writes: usbmon events in a pcapng capture,
// each written and handed to the operating system the moment it happens (a
// submission when the transfer is submitted, a completion when it
// completes), so that the file is in time order and a kill leaves every
// transfer still waiting standing open, as the kernel's own capture shows
// it.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pcapng.hpp"
#include "tavro/usb_record.hpp"

namespace tavro::usb {

using Setup = std::array<std::uint8_t, 8>;

// One transfer as the recording shows it.
struct Transfer {
  TransferType type = TransferType::kBulk;
  std::uint8_t endpoint = 0;  // with the direction bit
  std::uint8_t device = 0;
  std::uint16_t bus = 0;
  std::optional<Setup> setup;
  std::uint32_t asked = 0;            // the submission's length
  std::span<const std::uint8_t> out;  // OUT data, in the submission
  std::span<const std::uint8_t> in;   // IN data, in the completion
  std::int32_t status = 0;
  std::uint32_t done = 0;     // the completion's length
  std::uint8_t interval = 0;  // an interrupt endpoint's polling interval
};

class Sink {
 public:
  // Creates `path` as a new regular file, never replacing one: a name taken
  // gets the first free suffix ("session-1.pcapng"). Throws
  // std::runtime_error naming the file.
  Sink(const std::string& path, RecordOptions options);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // The file written.
  const std::string& path() const { return path_; }
  bool anonymous() const { return options_.anonymous; }

  // A transfer's submission, now; returns its ID for the completion.
  std::uint64_t submit(const Transfer& t);
  void complete(std::uint64_t id, const Transfer& t);
  // A control exchange the recording shows whole (a descriptor read).
  void exchange(const Transfer& t);

  // Whether this is the first time the device's descriptor of this type is
  // written to the file; marks it written.
  bool first_description(std::uint16_t bus, std::uint8_t address, std::uint8_t type);

 private:
  struct Event {
    std::array<std::uint8_t, pcapng::kPacketHeadSize> head{};
    std::array<std::uint8_t, 64> header{};
    std::array<std::uint8_t, 4> tail{};
    std::span<const std::uint8_t> data;
    std::vector<std::uint8_t> options;  // of the enhanced packet block: a comment
  };
  // A container on one endpoint, as it goes by in transfers: its data is
  // kept up to the limit, whatever the transfers' sizes.
  struct Phase {
    bool open = false;
    std::uint64_t left = 0;  // of the container still to come
    std::uint64_t kept = 0;  // of it in the file
    std::uint64_t at = 0;    // of the container before the transfer at hand
    std::uint16_t type = 0;  // the container's type and code
    std::uint16_t code = 0;
  };
  // What the file takes of a transfer's data: the bytes kept, a copy when
  // they are changed (an anonymous recording), and the comment its packet
  // carries.
  struct Shaped {
    std::span<const std::uint8_t> data;
    std::vector<std::uint8_t> copy;
    std::string comment;
  };

  Shaped shaped(const Transfer& t, std::span<const std::uint8_t> data, bool ends);
  Phase kept_of(const Transfer& t, std::span<const std::uint8_t>& data, bool ends);
  void name_camera(const Phase& p, Shaped& s);
  Event event(const Transfer& t, std::uint64_t id, char type, std::int64_t time_us,
              std::int32_t status, std::uint32_t length, std::span<const std::uint8_t> data,
              std::size_t whole) const;
  void write_event(Event& e);
  bool write_block(std::span<const std::uint8_t> block);
  bool within_size(std::size_t bytes);
  bool write_all(iovec* v, int n);
  void fail(const std::string& reason);

  RecordOptions options_;
  std::string path_;
  int fd_ = -1;
  std::uint64_t next_id_ = 1;
  std::uint64_t written_ = 0;
  std::mutex mutex_;
  bool failed_ = false;
  std::map<std::uint32_t, Phase> phases_;  // by bus, device and endpoint
  std::set<std::uint32_t> described_;
  bool camera_named_ = false;  // the first DeviceInfo's comment is written
};

}  // namespace tavro::usb
