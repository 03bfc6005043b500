// PTP transactions over a bound camera's bulk pipes: the driver's one way of
// talking to the camera. Internal to the driver.
//
// A transaction is a command, an optional data phase one way or the other,
// and a response. `transact` runs one whole; `transact_object` runs a
// download, its data phase gathered in memory or streamed into a sink. The
// transport also keeps the stream in step when a camera answers late, runs
// past a declared length or stalls (see transport.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "container.hpp"
#include "tavro/bytes.hpp"
#include "tavro/usb.hpp"

namespace tavro::ptp {

inline constexpr unsigned kDefaultTimeoutMs = 5000;
// Each read within an object's data phase may wait this long (every other
// read waits kDefaultTimeoutMs).
inline constexpr unsigned kObjectReadTimeoutMs = 30000;

enum class DataPhase { kNone, kIn, kOut };

struct Request {
  // Without a data phase; with one from the camera; with one to the camera.
  static Request command(std::uint16_t opcode, Params params = {});
  static Request query(std::uint16_t opcode, Params params = {});
  static Request write(std::uint16_t opcode, Params params, ByteView data);
  Request& with_data_timeout(unsigned ms);
  Request& with_response_timeout(unsigned ms);

  std::uint16_t opcode = 0;
  Params params;
  DataPhase phase = DataPhase::kNone;
  ByteView out_data;  // the payload of an outgoing data phase
  unsigned data_timeout_ms = kDefaultTimeoutMs;
  unsigned response_timeout_ms = kDefaultTimeoutMs;
};

struct Response {
  // The response code; absent when none came in time. A container of another
  // type in its place gives its code field, as the camera sent it.
  std::optional<std::uint16_t> code;
  Params params;
  // An incoming data phase as received; absent when none came. A query
  // answered by a response in place of its data phase has that response
  // here whole (header included) and no `code`: the query failed, and no
  // further read waits for a response that has already come. An object
  // download so answered has no data and the response's `code`.
  std::optional<Bytes> data;
  // An object's data phase ended, by its container's declared length or by
  // the camera's response, short of the size asked for.
  bool cut_short = false;
  // An object's data phase went on past the size asked for: what came is not
  // that object (the bytes past the size were dropped).
  bool ran_past = false;

  bool ok() const;
};

// Told the bytes received so far and the size expected after every read of
// an object's data phase.
using Progress = std::function<void(std::uint64_t received, std::uint64_t expected)>;

// Where the reads of an object's data phase land (transport.cpp).
class ObjectTarget;

class Transport {
 public:
  // Where the transaction in progress stands. A transaction moves through
  // these one way, each step named by the transition that takes it (see
  // transport.cpp); the next command starts it again from kCommandSent.
  enum class Phase : std::uint8_t {
    // No transaction awaits anything: none has begun, or the last one ended
    // without its response container (none came, or another container came
    // in its place).
    kIdle,
    // The command is out: a data phase or the response comes next.
    kCommandSent,
    // The incoming data phase is being read.
    kDataIn,
    // The data phase is over (or there was none): the response is read from
    // the pipe.
    kAwaitingResponse,
    // The response came within the data phase or in its place, and was kept:
    // the response read returns it without reading.
    kAnsweredInData,
    // The data phase reached its declared end and its response did not
    // follow in time: the response read reads nothing.
    kResponseMissed,
    // The data phase was over the size limit and went with a drain, its
    // response too: no response is awaited.
    kDataDropped,
    // The response container has been read: the transaction is over.
    kAnswered,
  };

  Transport();

  // The bound camera's handle and bulk endpoints, with bulk-in's packet size
  // (0: not known, taken as 512); `detach` forgets them.
  void attach(std::shared_ptr<usb::DeviceHandle> dev, std::uint8_t ep_in, std::uint8_t ep_out,
              std::uint16_t packet_size = 512);
  void detach() noexcept;
  bool attached() const { return dev_ != nullptr; }

  // One whole transaction.
  Response transact(const Request& request);

  // A transaction whose incoming data phase is an object of `size` bytes,
  // read with the request's data time-out per transfer. In memory: `data`
  // holds what came (shorter than `size` when the camera stopped early).
  // An empty object still has a data phase, the bare container header, and
  // it is read as one. A response in place of the data phase, or one that
  // ends it early, is the answer at once; a data phase that reaches its
  // declared length short of `size` waits only the response time-out for
  // the response that must follow, and is `cut_short`.
  Response transact_object(const Request& request, std::uint64_t size);
  // Streamed chunk by chunk into `sink`, `received` counting the bytes.
  Response transact_object(const Request& request, std::uint64_t size,
                           const std::function<void(ByteView)>& sink, std::uint64_t& received);

  // A session starts on an empty pipe: what an earlier user of the camera
  // left unread must not pass for an answer. The next command drains first.
  void expect_fresh_pipe() { fall_out_of_step(); }

  // An object's data phase of `size` bytes, in memory. Absent when nothing
  // of it came; shorter than `size` when the camera stopped early. A
  // response read within the phase is what receive_response then returns.
  std::optional<Bytes> receive_large_data(std::uint64_t size,
                                          unsigned timeout_ms = kObjectReadTimeoutMs);

  // The phases one by one, for operations that stream a phase themselves
  // and for tests of the stream rules. A response that came within the data
  // phase is not waited for again: receive_response gives the code of one
  // that ended the phase early, and absent (at once) for one that came in
  // place of a query's data phase, which receive_data returned whole.
  std::uint32_t send_command(std::uint16_t opcode, const Params& params = {});
  void send_data(std::uint16_t opcode, ByteView data);
  std::optional<Bytes> receive_data(unsigned timeout_ms = kDefaultTimeoutMs);
  std::optional<std::uint16_t> receive_response(unsigned timeout_ms = kDefaultTimeoutMs);
  // The parameters of the last response container read.
  const Params& response_params() const { return response_params_; }

  // The operation and the answer of the last whole transaction (transact,
  // transact_object); the code is absent when no response came in time.
  struct Outcome {
    std::uint16_t opcode = 0;
    std::optional<std::uint16_t> code;
    // A response container of the transaction came (not another container
    // taken for one).
    bool responded = false;
  };
  const std::optional<Outcome>& last_outcome() const { return last_; }

  // Where the current transaction stands, and whether the pipe is out of
  // step: a transaction ended, or a transfer of it went, abnormally (a
  // time-out, a container cut short or running past its length, one of the
  // wrong type, a USB error), so that input of it may still be in bulk-in.
  // The two are apart because a fault within the data phase does not end
  // the transaction: its response is still read, in its own time-out.
  Phase phase() const { return phase_; }
  bool out_of_step() const { return out_of_step_; }

  std::uint32_t transaction_id() const { return transaction_id_; }
  void set_transaction_id(std::uint32_t id) { transaction_id_ = id; }
  void set_progress(Progress progress) { progress_ = std::move(progress); }

 private:
  // How an object's data phase went.
  struct ObjectPhase {
    std::uint64_t received = 0;  // payload bytes
    bool gathered = false;       // a read of the phase brought its header or data
    bool cut_short = false;
    bool ran_past = false;
  };
  // An object's data phase while it is read (transport.cpp).
  struct ObjectRead;
  // What one read of an object's data phase did.
  enum class ObjectStep { kTook, kDropped, kEnded };

  // The response that ends every transaction, read into `r`, and the
  // outcome kept; for an object, how its data phase went before it.
  void end_transaction(const Request& request, Response& r);
  void end_object_transaction(const Request& request, const ObjectPhase& phase, Response& r);

  // ---- transitions ----
  void begin_transaction();
  void command_sent();
  void begin_data_phase();
  void end_data_phase();
  void answer_in_place_of_data();
  void answer_in_data(ByteView response);
  void miss_response_after_data();
  void drop_data_phase(std::uint64_t declared_payload);
  void answered(ByteView response);
  void end_unanswered();
  void fall_out_of_step() noexcept { out_of_step_ = true; }
  bool is_answered() const { return phase_ == Phase::kAnswered; }

  // ---- the data phase ----
  std::optional<Bytes> read_data_phase(unsigned timeout);
  Bytes take_other_container(const Header& header, ByteView container);
  Bytes read_rest_of_data(std::size_t total, std::size_t first, unsigned timeout);
  ObjectPhase receive_object(std::uint64_t size, unsigned timeout_ms, unsigned response_timeout_ms,
                             ObjectTarget& target);
  ObjectStep read_object_transfer(ObjectRead& r);
  ObjectStep take_object_header(ObjectRead& r, ByteView got);
  ObjectStep take_object_data(ObjectRead& r, ByteView got, bool short_transfer,
                              bool at_declared_end);
  void object_read_timed_out(ObjectRead& r, bool at_declared_end);
  bool is_own_response(ByteView transfer) const;

  // ---- the response ----
  std::optional<std::uint16_t> read_response(unsigned timeout);

  // ---- the pipe ----
  usb::DeviceHandle& handle() const;
  std::size_t read_in(std::span<std::uint8_t> buf, unsigned timeout);
  std::size_t read_container(std::span<std::uint8_t> buf, unsigned timeout);
  void write_out(std::span<const std::uint8_t> container);
  void clear_halt_after_stall(const usb::UsbError& e, std::uint8_t endpoint) noexcept;
  bool is_own(const Header& header) const;
  void discard_rest(std::uint64_t left, std::chrono::steady_clock::time_point deadline);
  std::size_t packet_multiple(std::size_t n) const;
  void drain_input() noexcept;

  std::shared_ptr<usb::DeviceHandle> dev_;
  std::uint8_t ep_in_ = 0;
  std::uint8_t ep_out_ = 0;
  std::size_t packet_size_ = 512;
  std::uint32_t transaction_id_ = 0;
  std::uint16_t opcode_ = 0;  // of the transaction in progress
  Params response_params_;
  std::optional<Outcome> last_;
  Progress progress_;
  Bytes read_buf_;  // reused for bulk reads; no allocation per transaction

  Phase phase_ = Phase::kIdle;
  // The response kept in kAnsweredInData: its code and parameters, or no
  // code for one that came in place of a query's data phase (receive_data
  // returned it whole).
  std::optional<std::uint16_t> early_code_;
  Params early_params_;
  // Input of an abnormally ended transaction may be left in bulk-in: it is
  // drained before the next command goes out.
  bool out_of_step_ = false;
};

}  // namespace tavro::ptp
