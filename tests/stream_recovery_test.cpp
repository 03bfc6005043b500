// The transaction stream stays in step when the camera does not: late
// answers, data phases that run past or stop short of their length, stalls.
// Each case stages one fault, lets one operation meet it, then checks that
// the operations after it read the right values with no command more than
// they need.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camera.hpp"
#include "helper_sim_fixture.hpp"
#include "internals.hpp"
#include "sim_backend.hpp"
#include "sim_fixture.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A driver bound to its own simulated camera with session 1 open.
struct Rig {
  std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  TavroPTP cam{backend};
  std::vector<double> pauses;

  Rig() {
    backend->attach(camera);
    cam.set_sleeper([this](double s) { pauses.push_back(s); });
    cam.connect();
    cam.open_session();
    camera->clear_record();
  }
};

// Runs an operation that is meant to fail one way or another: its outcome
// is the case's own business, an exception included.
template <typename F>
void meet(F&& op) {
  try {
    op();
  } catch (const std::exception&) {
  }
}

// What the camera holds by default, read back in three transactions, then a
// release: each with exactly one command, and the answers its own.
void expect_in_step(Rig& r) {
  r.camera->clear_record();
  EXPECT_EQ(r.cam.get_iso(), std::optional<IsoReading>(std::int64_t{400}));
  EXPECT_EQ(r.cam.get_aperture(), std::optional<double>(8.0));
  EXPECT_EQ(r.cam.get_shutter_speed(), std::optional<std::int64_t>(250));
  EXPECT_TRUE(r.cam.capture());
  const auto commands = r.camera->record().commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[3].code, sim::ptp::PANASONIC_OC_Capture);
  // And once in step it stays there: no drain before a well-behaved
  // transaction (a drain would show as a read with the drain's time-out).
  r.camera->clear_record();
  EXPECT_EQ(r.cam.get_iso(), std::optional<IsoReading>(std::int64_t{400}));
  EXPECT_THAT(r.camera->record().read_timeouts_ms, ElementsAre(5000u, 5000u));
}

struct FaultCase {
  const char* name;
  std::function<void(Rig&)> stage;
  std::function<void(Rig&)> meet_fault;  // checks what it can of the faulted operation
};

constexpr std::uint16_t kGetProp = sim::ptp::PANASONIC_OC_GetPropertyValue;
constexpr std::uint16_t kSetProp = sim::ptp::PANASONIC_OC_SetPropertyValue;
constexpr std::uint16_t kCapture = sim::ptp::PANASONIC_OC_Capture;

const std::vector<FaultCase>& fault_cases() {
  static const std::vector<FaultCase> cases = {
      // Late past both the data and the response read: both containers come
      // in the next transaction's time and are dropped as stragglers.
      {"data phase late past the whole transaction",
       [](Rig& r) { r.camera->delay_answer(kGetProp, sim::Phase::kData, 12000ms); },
       [](Rig& r) { EXPECT_EQ(r.cam.get_iso(), std::nullopt); }},
      // Late past the data read only: it arrives as the response read's
      // container, which is not a response; the real response is drained.
      {"data phase late into the response read",
       [](Rig& r) { r.camera->delay_answer(kGetProp, sim::Phase::kData, 6000ms); },
       [](Rig& r) { EXPECT_EQ(r.cam.get_iso(), std::nullopt); }},
      {"response late",
       [](Rig& r) { r.camera->delay_answer(kGetProp, sim::Phase::kResponse, 5500ms); },
       [](Rig& r) { EXPECT_EQ(r.cam.get_iso(), std::nullopt); }},
      {"property write answered late",
       [](Rig& r) { r.camera->delay_answer(kSetProp, sim::Phase::kResponse, 9000ms); },
       [](Rig& r) {
         EXPECT_FALSE(TavroPTPInternals::set_property(r.cam, sim::ptp::PANASONIC_PROP_ISO, 400));
       }},
      {"release answered after 3.5 s",
       [](Rig& r) { r.camera->delay_answer(kCapture, sim::Phase::kResponse, 3500ms); },
       [](Rig& r) {
         EXPECT_FALSE(r.cam.capture());
         EXPECT_EQ(r.camera->releases(), 1);  // the shot was taken all the same
       }},
      // The stray transfer carries no transaction of this one's: it is
      // dropped, and the response after it is the answer.
      {"data phase past its length, in a transfer of its own",
       [](Rig& r) { r.camera->overrun_data(kGetProp, 16); },
       [](Rig& r) { EXPECT_EQ(r.cam.get_iso(), std::optional<IsoReading>(std::int64_t{400})); }},
      {"data phase past its length by less than a header",
       [](Rig& r) { r.camera->overrun_data(kGetProp, 5); },
       [](Rig& r) { EXPECT_EQ(r.cam.get_iso(), std::nullopt); }},
      {"data phase past its length in the same transfer",
       [](Rig& r) { r.camera->overrun_data(kGetProp, 16, true); }, [](Rig& r) { r.cam.get_iso(); }},
      {"data phase cut short", [](Rig& r) { r.camera->cut_data(kGetProp, 3); },
       [](Rig& r) { EXPECT_EQ(r.cam.get_iso(), std::nullopt); }},
      {"bulk-in stalled at the data phase", [](Rig& r) { r.camera->stall(sim::Pipe::kBulkIn); },
       [](Rig& r) {
         EXPECT_THROW(r.cam.get_iso(), usb::UsbError);
         EXPECT_FALSE(r.camera->halted(sim::Pipe::kBulkIn));
       }},
      {"bulk-in stalled at the response", [](Rig& r) { r.camera->stall(sim::Pipe::kBulkIn, 1); },
       [](Rig& r) { EXPECT_THROW(r.cam.get_iso(), usb::UsbError); }},
      {"bulk-out stalled at the command", [](Rig& r) { r.camera->stall(sim::Pipe::kBulkOut); },
       [](Rig& r) { EXPECT_THROW(r.cam.capture(), usb::UsbError); }},
      {"bulk-out stalled at the data phase",
       [](Rig& r) { r.camera->stall(sim::Pipe::kBulkOut, 1); },
       [](Rig& r) {
         EXPECT_THROW(TavroPTPInternals::set_property(r.cam, sim::ptp::PANASONIC_PROP_ISO, 800),
                      usb::UsbError);
       }},
  };
  return cases;
}

TEST(StreamRecovery, NextTransactionIsInStepAfterEachFault) {
  for (const auto& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.stage(r);
    c.meet_fault(r);
    expect_in_step(r);
  }
}

TEST(StreamRecovery, EveryStallIsClearedOnTheStalledEndpoint) {
  const std::vector<std::pair<sim::Pipe, int>> stalls = {
      {sim::Pipe::kBulkIn, 0}, {sim::Pipe::kBulkIn, 1}, {sim::Pipe::kBulkOut, 0}};
  for (const auto& [pipe, after] : stalls) {
    Rig r;
    r.camera->stall(pipe, after);
    try {
      r.cam.get_iso();
      ADD_FAILURE() << "the stall did not reach the caller";
    } catch (const usb::UsbError& e) {
      EXPECT_EQ(e.code(), usb::kErrorPipe);
    }
    EXPECT_EQ(r.camera->halts_cleared(), 1);
    EXPECT_FALSE(r.camera->halted(pipe));
  }
}

TEST(StreamRecovery, StragglersAreDroppedWithinTheSameTimeOut) {
  Rig r;
  r.camera->delay_answer(kGetProp, sim::Phase::kData, 12000ms);
  EXPECT_EQ(r.cam.get_iso(), std::nullopt);
  r.camera->clear_record();
  EXPECT_EQ(r.cam.get_aperture(), std::optional<double>(8.0));
  const auto rec = r.camera->record();
  // A drain that found nothing yet, then the late data and response of the
  // earlier transaction, each dropped, then this one's own two containers.
  ASSERT_EQ(rec.commands().size(), 1u);
  EXPECT_EQ(rec.bulk_reads, 5u);
  EXPECT_EQ(rec.read_timeouts_ms.front(), std::optional<unsigned>(2u));
}

TEST(StreamRecovery, AnswersNumberedForAnotherTransactionAreNeverTaken) {
  // Containers carrying another transaction's ID, with no transaction of the
  // driver's abandoned: whatever they hold, they are not this one's answer,
  // and the query goes unanswered.
  Rig r;
  const std::uint32_t tid = r.cam.transaction_id() + 1;
  r.camera->script_reply(
      {data_container(kGetProp, tid + 40, {0x21, 0, 0, 2, 4, 0, 0, 0, 0x20, 3, 0, 0}),
       response(0x2001, tid + 41)},
      kGetProp);
  EXPECT_EQ(r.cam.get_iso(), std::nullopt);
  expect_in_step(r);
}

TEST(StreamRecovery, LateOpenSessionAnswerIsDroppedOnTheRetry) {
  auto backend = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  backend->attach(camera);
  TavroPTP cam{backend};
  cam.connect();
  camera->delay_answer(sim::ptp::PTP_OC_OpenSession, sim::Phase::kResponse, 5200ms);
  try {
    cam.open_session();
    ADD_FAILURE() << "opened without an answer";
  } catch (const TavroPTPError& e) {
    EXPECT_STREQ(e.what(), "Timeout");
  }
  EXPECT_TRUE(cam.open_session());  // the camera answers 0x201E; the late 0x2001 is dropped
  EXPECT_EQ(cam.get_iso(), std::optional<IsoReading>(std::int64_t{400}));
  EXPECT_EQ(cam.get_shutter_speed(), std::optional<std::int64_t>(250));
}

TEST(StreamRecovery, OpeningASessionStartsWithADrainedPipe) {
  // An earlier driver object left a data phase and its response unread.
  auto backend = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  backend->attach(camera);
  {
    TavroPTP first{backend};
    first.connect();
    first.open_session();
    TavroPTPInternals::transport(first).send_command(kGetProp, {sim::ptp::PANASONIC_PROP_SHUTTER});
  }
  TavroPTP cam{backend};
  cam.connect();
  camera->clear_record();
  EXPECT_TRUE(cam.open_session());
  EXPECT_EQ(cam.get_iso(), std::optional<IsoReading>(std::int64_t{400}));
  const auto rec = camera->record();
  // Drain reads (the two leftovers, then the empty one), then the answer to
  // OpenSession and the query's two containers.
  EXPECT_THAT(rec.read_timeouts_ms, ElementsAre(2u, 2u, 2u, 5000u, 5000u, 5000u));
  EXPECT_EQ(rec.commands().size(), 2u);
}

TEST(StreamRecovery, OverLongDatasetIsDroppedWithALogLine) {
  SCOPED_TRACE("a DeviceInfo that claims 17 MiB");
  Rig r;
  LogCapture log;
  const std::uint32_t tid = r.cam.transaction_id() + 1;
  const std::uint32_t declared = 12 + 17 * 1024 * 1024;
  std::vector<Bytes> chunks;
  chunks.push_back(
      data_container(sim::ptp::PTP_OC_GetDeviceInfo, tid, pattern(65536 - 12), declared));
  for (int i = 0; i < 4; ++i) chunks.push_back(pattern(65536, static_cast<std::uint32_t>(i)));
  chunks.push_back(response(0x2001, tid));
  r.camera->script_reply(std::move(chunks), sim::ptp::PTP_OC_GetDeviceInfo);
  EXPECT_EQ(r.cam.get_device_info(), std::nullopt);
  EXPECT_THAT(log.lines(),
              ::testing::Contains(HasSubstr("Data phase of 17825792 bytes is over the limit of "
                                            "16777216 bytes; dropped")));
  expect_in_step(r);
}

TEST(StreamRecovery, DataPhaseAtTheLimitIsRead) {
  Rig r;
  const std::uint32_t tid = r.cam.transaction_id() + 1;
  const std::size_t size = 16 * 1024 * 1024;
  Bytes payload = pattern(size, 3);
  payload[0] = payload[1] = payload[2] = payload[3] = 0xFF;  // the count: all that follow
  std::vector<Bytes> chunks;
  Bytes all = data_container(sim::ptp::PTP_OC_GetObjectHandles, tid, payload);
  for (std::size_t at = 0; at < all.size(); at += 65536) {
    chunks.emplace_back(
        all.begin() + static_cast<std::ptrdiff_t>(at),
        all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 65536)));
  }
  chunks.push_back(response(0x2001, tid));
  r.camera->script_reply(std::move(chunks), sim::ptp::PTP_OC_GetObjectHandles);
  const auto handles = r.cam.get_object_handles();
  // The count (the payload's first four bytes) says more than there are; the
  // array holds (16 MiB - 4) / 4 handles.
  EXPECT_EQ(handles.size(), (size - 4) / 4);
  expect_in_step(r);
}

TEST(StreamRecovery, DownloadAfterALateReleaseGetsTheObject) {
  // The release's late response turns up as the first read of the download.
  Rig r;
  const std::uint32_t h =
      r.camera->store_image(r.camera->storage_ids().front(), sim::ptp::PTP_OFC_RAW, 100'000);
  r.camera->delay_answer(kCapture, sim::Phase::kResponse, 3500ms);
  EXPECT_FALSE(r.cam.capture());
  EXPECT_EQ(r.cam.download_object(h, 100'000), r.camera->object_bytes(h));
  expect_in_step(r);
}

// ---- the simulated camera's knobs, on their own ----

Bytes command(std::uint16_t op, std::uint32_t tid, std::uint32_t param) {
  return container(1, op, tid, le32(param));
}

TEST(SimulatedCameraFaults, LateAnswerWaitsForTheHostsReadTime) {
  sim::Camera camera;
  camera.bulk_out(command(sim::ptp::PTP_OC_OpenSession, 1, 1));
  camera.delay_answer(kGetProp, sim::Phase::kResponse, 300ms);
  camera.bulk_out(command(kGetProp, 2, sim::ptp::PANASONIC_PROP_ISO));
  EXPECT_EQ(camera.bulk_in(512, 100)->size(), 12u);   // OpenSession's answer: not held
  EXPECT_EQ(camera.bulk_in(512, 100)->size(), 24u);   // the data phase: not held
  EXPECT_EQ(camera.bulk_in(512, 200), std::nullopt);  // 200 of 300 ms
  EXPECT_EQ(camera.bulk_in(512, 99), std::nullopt);   // 299
  auto late = camera.bulk_in(512, 1);                 // 300: there
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, response(0x2001, 2));
}

TEST(SimulatedCameraFaults, DataPhaseShapes) {
  struct Case {
    const char* name;
    std::function<void(sim::Camera&)> arm;
    std::vector<std::size_t> transfers;  // sizes of what bulk-in then gives
  };
  const std::vector<Case> cases = {
      {"as it should be", [](sim::Camera&) {}, {24, 12}},
      {"past its length, own transfer",
       [](sim::Camera& c) { c.overrun_data(kGetProp, 7); },
       {24, 7, 12}},
      {"past its length, same transfer",
       [](sim::Camera& c) { c.overrun_data(kGetProp, 7, true); },
       {31, 12}},
      {"cut short", [](sim::Camera& c) { c.cut_data(kGetProp, 2); }, {14, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Camera camera;
    camera.bulk_out(command(sim::ptp::PTP_OC_OpenSession, 1, 1));
    camera.bulk_in(512, 5000);
    c.arm(camera);
    camera.bulk_out(command(kGetProp, 2, sim::ptp::PANASONIC_PROP_ISO));
    std::vector<std::size_t> got;
    while (auto t = camera.bulk_in(65536, 5000)) got.push_back(t->size());
    EXPECT_EQ(got, c.transfers);
    // The header still declares the dataset's true length.
  }
}

TEST(SimulatedCameraFaults, StallHoldsUntilCleared) {
  sim::Camera camera;
  camera.stall(sim::Pipe::kBulkOut, 1);
  camera.bulk_out(command(sim::ptp::PTP_OC_OpenSession, 1, 1));
  for (int i = 0; i < 2; ++i) {
    try {
      camera.bulk_out(command(kGetProp, 2, sim::ptp::PANASONIC_PROP_ISO));
      ADD_FAILURE() << "no stall";
    } catch (const usb::UsbError& e) {
      EXPECT_EQ(e.code(), usb::kErrorPipe);
    }
  }
  EXPECT_TRUE(camera.halted(sim::Pipe::kBulkOut));
  EXPECT_FALSE(camera.halted(sim::Pipe::kBulkIn));
  camera.clear_halt(sim::Pipe::kBulkOut);
  EXPECT_NO_THROW(camera.bulk_out(command(kGetProp, 2, sim::ptp::PANASONIC_PROP_ISO)));
  EXPECT_EQ(camera.halts_cleared(), 1);
}

// ---- the service ----

using helper::session_test::SimSession;

struct ServiceCase {
  const char* name;
  std::function<void(SimSession&)> stage;
  const char* request;
};

TEST(StreamRecoveryService, StatusAfterAFaultReadsTheCamerasValues) {
  const std::vector<ServiceCase> cases = {
      {"late fire",
       [](SimSession& s) { s.camera->delay_answer(kCapture, sim::Phase::kResponse, 3500ms); },
       R"({"cmd": "fire"})"},
      {"late status",
       [](SimSession& s) { s.camera->delay_answer(kGetProp, sim::Phase::kData, 11000ms); },
       R"({"cmd": "status"})"},
      {"over-long data phase in status",
       [](SimSession& s) { s.camera->overrun_data(kGetProp, 16); }, R"({"cmd": "status"})"},
      {"stalled fire", [](SimSession& s) { s.camera->stall(sim::Pipe::kBulkIn); },
       R"({"cmd": "fire"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimSession s;
    s.connect();
    s.camera->set_iso(800);
    s.camera->set_aperture(40);
    s.camera->set_shutter(125000);
    c.stage(s);
    s.line(c.request);
    for (int i = 0; i < 2; ++i) {
      EXPECT_THAT(s.line(R"({"id": 1, "cmd": "status"})"),
                  HasSubstr(R"("ok": true, "settings": {"iso": 800, "aperture": 4.0, )"
                            R"("shutter_speed": 125}, "battery": 80)"));
    }
  }
}

TEST(StreamRecoveryService, ConnectAfterLeftoversOpensTheSession) {
  const std::vector<std::pair<const char*, std::function<void(SimSession&)>>> cases = {
      // The last query of a status runs past its length: its real response
      // is still in the pipe when the driver object is replaced.
      {"over-long battery reading",
       [](SimSession& s) {
         s.camera->overrun_data(sim::ptp::PTP_OC_GetDevicePropValue, 16);
         s.line(R"({"cmd": "status"})");
       }},
      // A query whose data phase and response were never read: OpenSession
      // would take the data container's code, 0x9402, for its answer.
      {"unread query",
       [](SimSession& s) {
         TavroPTPInternals::transport(*s.helper.cam())
             .send_command(kGetProp, {sim::ptp::PANASONIC_PROP_ISO});
       }},
  };
  for (const auto& [name, leave] : cases) {
    SCOPED_TRACE(name);
    SimSession s;
    s.connect();
    leave(s);
    EXPECT_THAT(s.line(R"({"id": 2, "cmd": "connect"})"),
                HasSubstr(R"({"id": 2, "ok": true, "model": "DC-S5M2")"));
    EXPECT_THAT(s.line(R"({"id": 3, "cmd": "status"})"),
                HasSubstr(R"({"iso": 400, "aperture": 8.0, "shutter_speed": 250}, "battery": 80)"));
  }
}

}  // namespace
}  // namespace tavro::test
