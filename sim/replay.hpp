// A recorded USB session played back as a camera: the simulated camera's
// pipes answer as the recorded camera did (sim::Camera::play), in the
// in-process backend and behind the end-to-end host's usbdevfs device alike.
//
// The recording (tavro_helper --record, tavro-ptp --record, or a usbmon
// capture of a PTP camera) is cut into exchanges: a command the host wrote,
// the data phase it sent, what the camera sent back on bulk-in until the
// next command (its transfers, zero-length packets, errors and time-outs in
// order) and the events the interrupt endpoint brought meanwhile, each at
// its time after the command.
//
// A live command takes the first unused exchange of the same operation and
// parameters (and data phase, for a command that sends one), looking on from
// the last exchange used, then back; failing that, the next unused exchange
// when it is of the same operation (the host is in step with the recording,
// only a parameter differs: a session ID, a renumbered handle), never when
// the host's data phase differs from the recorded one. OpenSession
// takes any session ID. Anything else is a command the recording lacks: it
// is answered 0x2005 OperationNotSupported when the recording never saw the
// operation, else 0x2002 GeneralError, with a line on the log naming it and
// setting the received data beside the recorded. The
// answer's containers, and events, carry the live transaction IDs in place
// of the recorded ones, and an OpenSession refused 0x201E the live session
// ID.
//
// As hardware does, the camera's answer goes in packets of the recorded
// endpoint's size: a read ends at a short packet, at a zero-length packet
// (where the recorded camera sent one) or when the host's buffer is full,
// and a packet that does not fit what is left of the buffer overflows it.
// A recorded error or a time-out fails the read that comes to it; a camera
// that went away (ENODEV) goes away again at the same point.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "camera_description.hpp"
#include "tavro/stop.hpp"
#include "tavro/usb_record.hpp"
#include "usb_identity.hpp"

namespace tavro::sim {

class Replay {
 public:
  using Clock = std::chrono::steady_clock;

  // Throws std::invalid_argument "NAME: reason" for a recording that cannot
  // be played (not pcapng, corrupted, no still-image camera in it). One cut
  // short is played up to its end; note() says so.
  static std::shared_ptr<Replay> load(const std::string& path);
  Replay(const usb::Recording& recording, std::string name);
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // The recorded camera's place on the bus and its descriptors.
  const UsbIdentity& identity() const { return identity_; }
  const std::string& note() const { return note_; }
  std::size_t exchange_count() const { return exchanges_.size(); }
  // Where the lines about commands the recording lacks go (standard error
  // by default).
  void set_log(std::function<void(const std::string&)> log);

  // ---- The camera's transfers (sim::Camera passes them on) ----
  void bulk_out(std::span<const std::uint8_t> data);
  std::optional<std::size_t> bulk_in_into(std::span<std::uint8_t> out);
  bool bulk_in_ready() const;
  std::optional<std::vector<std::uint8_t>> take_event(std::size_t max_len);
  std::optional<Clock::time_point> next_event_due() const;
  std::optional<std::vector<std::uint8_t>> wait_event(std::size_t max_len,
                                                      Clock::time_point deadline, StopToken stop);
  void set_ready_hook(std::function<void()> hook);
  void reset();
  void disconnect();
  void reconnect();
  bool disconnected() const;

 private:
  struct Item {  // on bulk-in: bytes the camera sent, or a failed read
    std::vector<std::uint8_t> bytes;
    bool ends = false;  // the camera ended its transfer after them
    int fault = 0;      // a seam error code: the read fails
    std::size_t sent = 0;
  };
  struct Patch {  // a recorded ID in an answer, put right at play time
    std::size_t item = 0;
    std::size_t at = 0;
    bool session = false;  // a session ID, else a transaction ID
    std::uint32_t recorded = 0;
  };
  struct Event {
    std::vector<std::uint8_t> bytes;
    std::int64_t offset_us = 0;  // after the exchange's command
  };
  struct Exchange {
    std::uint16_t op = 0;
    std::uint32_t tid = 0;
    std::vector<std::uint32_t> params;
    bool sends_data = false;
    std::vector<std::uint8_t> data;  // the host's data phase (its first bytes)
    std::uint64_t data_length = 0;   // of the whole data phase
    int write_fault = 0;             // the command's write failed so
    std::vector<Item> answer;
    std::vector<Patch> patches;
    std::vector<Event> events;
    bool unplug_after = false;  // the camera went once its answer was read
    std::int64_t time_us = 0;
    bool used = false;
    bool events_sent = false;
  };
  struct PendingEvent {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
  };
  struct Command {
    std::uint16_t op = 0;
    std::uint32_t tid = 0;
    std::vector<std::uint32_t> params;
  };

  void build(const usb::Recording& recording);
  static void find_patches(Exchange& e);
  static bool data_matches(const Exchange& e, const std::vector<std::uint8_t>& live);

  // With the lock held.
  std::optional<std::size_t> find(const Command& c, const std::vector<std::uint8_t>* data);
  void on_command(const Command& c);
  void on_data_done();
  void answer(std::size_t index, const Command& c);
  void answer_missing(const Command& c, bool data_differs);
  void schedule_events(Exchange& e);
  void go_away();
  std::size_t deliver(std::span<std::uint8_t> out);

  std::string name_;
  std::string note_;
  UsbIdentity identity_;
  std::uint32_t packet_size_ = 512;
  std::vector<Exchange> exchanges_;

  mutable std::mutex mutex_;
  std::condition_variable event_cv_;
  std::function<void(const std::string&)> log_;
  std::shared_ptr<const std::function<void()>> hook_;
  bool notify_ = false;
  std::deque<Item> queue_;
  std::deque<PendingEvent> events_;
  std::uint64_t event_changes_ = 0;
  std::size_t cursor_ = 0;
  std::map<std::uint32_t, std::uint32_t> tids_;      // recorded -> live
  std::map<std::uint32_t, std::uint32_t> sessions_;  // recorded -> live
  std::optional<Command> awaiting_data_;
  std::uint64_t host_data_left_ = 0;
  std::vector<std::uint8_t> host_data_;
  bool unplug_when_read_ = false;
  bool gone_ = false;
};

// The camera of a description "replay:FILE": a sim::Camera that plays the
// recording, at the recorded camera's place with its descriptors. Throws as
// Replay::load.
CameraConfig replay_camera_config(const std::string& path);

}  // namespace tavro::sim
