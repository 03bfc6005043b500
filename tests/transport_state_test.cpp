// The transport's transaction state: the phase each outcome of a data phase
// and a response read leaves, whether the pipe is left out of step, and that
// being out of step is exactly what makes the next command drain first.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internals.hpp"
#include "sim_fixture.hpp"

namespace tavro::test {
namespace {

using Phase = ptp::Transport::Phase;

const char* name_of(Phase p) {
  switch (p) {
    case Phase::kIdle:
      return "idle";
    case Phase::kCommandSent:
      return "command sent";
    case Phase::kDataIn:
      return "data in";
    case Phase::kAwaitingResponse:
      return "awaiting response";
    case Phase::kAnsweredInData:
      return "answered in data";
    case Phase::kResponseMissed:
      return "response missed";
    case Phase::kDataDropped:
      return "data dropped";
    case Phase::kAnswered:
      return "answered";
  }
  return "?";
}

struct State {
  Phase phase;
  bool out_of_step;
};

void expect_state(const ptp::Transport& link, const State& want, const char* when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(std::string(name_of(link.phase())), name_of(want.phase));
  EXPECT_EQ(link.out_of_step(), want.out_of_step);
}

class TransportStateTest : public SimCameraTest {
 protected:
  ptp::Transport& link() { return TavroPTPInternals::transport(cam); }
  void expect_state(const State& want, const char* when) { test::expect_state(link(), want, when); }
};

TEST_F(TransportStateTest, ACommandAndItsResponse) {
  // The session was opened and answered.
  expect_state({Phase::kAnswered, false}, "after the session opened");
  link().send_command(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_SINGLE});
  expect_state({Phase::kCommandSent, false}, "after the command");
  EXPECT_EQ(link().receive_response(), PTP_RC_OK);
  expect_state({Phase::kAnswered, false}, "after the response");
}

// Every way a data phase can end, the phase it leaves, what the response
// read then does, and whether the pipe is left to be drained: a fault within
// the data phase leaves the pipe out of step without ending the
// transaction, whose response is still read.
TEST(TransportState, EachEndOfADataPhaseAndTheResponseAfterIt) {
  LogCapture log;
  struct Case {
    const char* name;
    // Arms the camera for the transaction `tid`; sends its command and runs
    // its data phase.
    std::function<void(sim::Camera&, std::uint32_t tid)> arm;
    std::function<void(ptp::Transport&)> data_phase;
    State after_data;
    // The response read: its code and the state it leaves; absent, not read.
    std::optional<std::uint16_t> code;
    std::optional<State> after_response;
    std::size_t response_reads;  // bulk-in reads the response read made
  };
  const auto device_info = [](ptp::Transport& t) {
    t.send_command(PTP_OC_GetDeviceInfo);
    t.receive_data();
  };
  const auto object_of_200 = [](ptp::Transport& t) {
    t.send_command(PTP_OC_GetObject, {0x21000000});
    t.receive_large_data(200);
  };
  const std::vector<Case> cases = {
      {"answered whole",
       [](sim::Camera&, std::uint32_t) {},
       device_info,
       {Phase::kAwaitingResponse, false},
       PTP_RC_OK,
       State{Phase::kAnswered, false},
       1},
      {"a data phase out",
       [](sim::Camera&, std::uint32_t) {},
       [](ptp::Transport& t) {
         t.send_command(PANASONIC_OC_SetPropertyValue, {PANASONIC_PROP_ISO});
         t.send_data(PANASONIC_OC_SetPropertyValue,
                     Bytes{0x21, 0x00, 0x00, 0x02, 0x04, 0, 0, 0, 0x20, 0x03, 0, 0});
       },
       {Phase::kAwaitingResponse, false},
       PTP_RC_OK,
       State{Phase::kAnswered, false},
       1},
      {"a refusal in place of the data phase",
       [](sim::Camera& c, std::uint32_t) { c.refuse(PTP_OC_GetDeviceInfo, 0x2005); },
       device_info,
       {Phase::kAnsweredInData, false},
       std::nullopt,
       State{Phase::kAnswered, false},
       0},
      {"ran past its declared length",
       [](sim::Camera& c, std::uint32_t) { c.overrun_data(PTP_OC_GetDeviceInfo, 8, true); },
       device_info,
       {Phase::kAwaitingResponse, true},
       PTP_RC_OK,
       State{Phase::kAnswered, true},
       1},
      {"silence",
       [](sim::Camera& c, std::uint32_t) { c.silence(PTP_OC_GetDeviceInfo); },
       device_info,
       {Phase::kAwaitingResponse, false},
       std::nullopt,
       State{Phase::kIdle, true},
       1},
      {"over the size limit",
       [](sim::Camera& c, std::uint32_t tid) {
         c.script_reply({data_container(PTP_OC_GetDeviceInfo, tid, pattern(100), 0xFFFFFFFF),
                         response(PTP_RC_OK, tid)},
                        PTP_OC_GetDeviceInfo);
       },
       device_info,
       {Phase::kDataDropped, false},
       std::nullopt,
       State{Phase::kIdle, false},
       0},
      {"an object whose response ends its data phase early",
       [](sim::Camera& c, std::uint32_t tid) {
         c.script_reply(
             {data_container(PTP_OC_GetObject, tid, pattern(100), 212), response(PTP_RC_OK, tid)},
             PTP_OC_GetObject);
       },
       object_of_200,
       {Phase::kAnsweredInData, false},
       PTP_RC_OK,
       State{Phase::kAnswered, false},
       0},
      {"an object whose declared end comes short and no response after it",
       [](sim::Camera& c, std::uint32_t tid) {
         c.script_reply({data_container(PTP_OC_GetObject, tid, pattern(100))}, PTP_OC_GetObject);
       },
       object_of_200,
       {Phase::kResponseMissed, true},
       std::nullopt,
       State{Phase::kIdle, true},
       0},
      {"an I/O error in the data phase",
       [](sim::Camera& c, std::uint32_t) {
         c.fail_answer_read(PTP_OC_GetDeviceInfo, 0, usb::kErrorIo);
       },
       [](ptp::Transport& t) {
         t.send_command(PTP_OC_GetDeviceInfo);
         EXPECT_THROW(t.receive_data(), usb::UsbError);
       },
       {Phase::kDataIn, true},
       std::nullopt,
       std::nullopt,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend_here = std::make_shared<sim::SimBackend>();
    auto camera_here = std::make_shared<sim::Camera>();
    backend_here->attach(camera_here);
    TavroPTP driver(backend_here);
    driver.connect();
    driver.open_session();
    ptp::Transport& t = TavroPTPInternals::transport(driver);
    c.arm(*camera_here, driver.transaction_id() + 1);
    c.data_phase(t);
    test::expect_state(t, c.after_data, "after the data phase");
    if (c.after_response) {
      const std::size_t reads = camera_here->record().bulk_reads;
      EXPECT_EQ(t.receive_response(), c.code);
      EXPECT_EQ(camera_here->record().bulk_reads - reads, c.response_reads);
      test::expect_state(t, *c.after_response, "after the response read");
    }
    // The next command drains first exactly when the pipe is out of step,
    // and its transaction is answered in step.
    const bool out_of_step = t.out_of_step();
    camera_here->clear_record();
    EXPECT_TRUE(driver.capture());
    const auto timeouts = camera_here->record().read_timeouts_ms;
    ASSERT_FALSE(timeouts.empty());
    EXPECT_EQ(timeouts.front() == 2u, out_of_step);
    test::expect_state(t, {Phase::kAnswered, false}, "after the next transaction");
  }
}

// A fresh session's pipe counts as out of step until its first command has
// drained it.
TEST_F(TransportStateTest, ANewSessionStartsOutOfStep) {
  link().expect_fresh_pipe();
  expect_state({Phase::kAnswered, true}, "before the command");
  link().send_command(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_SINGLE});
  expect_state({Phase::kCommandSent, false}, "after the command");
  EXPECT_EQ(camera->record().read_timeouts_ms, (std::vector<std::optional<unsigned>>{2u}));
}

}  // namespace
}  // namespace tavro::test
