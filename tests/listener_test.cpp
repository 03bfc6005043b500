// The capture-confirmation listener against the simulated camera's interrupt
// endpoint: what it counts, the age it reports, and that it survives
// reconnects, failing reads and shutdown. These tests also run under
// ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "helper_sim_fixture.hpp"
#include "tavro/text.hpp"

namespace tavro::helper::session_test {
namespace {

using namespace std::chrono_literals;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t confirmed(Helper& h) {
  auto f = fields(h.confirmation());
  return f.at(0).second.as_integer().to_int64().value();
}

// An event container as the camera sends it on the interrupt endpoint.
sim::Bytes event(std::uint16_t type, std::uint16_t code, std::vector<std::uint32_t> params = {},
                 std::optional<std::uint32_t> length = std::nullopt) {
  sim::Bytes b;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(length.value_or(static_cast<std::uint32_t>(12 + 4 * params.size())));
  b.push_back(static_cast<std::uint8_t>(type));
  b.push_back(static_cast<std::uint8_t>(type >> 8));
  b.push_back(static_cast<std::uint8_t>(code));
  b.push_back(static_cast<std::uint8_t>(code >> 8));
  put32(7);  // transaction ID
  for (auto p : params) put32(p);
  return b;
}

sim::Bytes stored(std::vector<std::uint32_t> params = {}) {
  return event(ptp::PTP_USB_CONTAINER_EVENT, ptp::PANASONIC_EC_ObjectStored, std::move(params));
}

sim::Bytes join(sim::Bytes a, const sim::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Lets the listener take every queued read, then stops it (the stop joins
// the thread), so that everything it read has been counted or ignored.
void drain_and_stop(SimSession& s) {
  ASSERT_TRUE(eventually([&] { return s.camera->pending_events() == 0; }))
      << "the listener left events unread";
  s.helper.close();
}

// ---- what counts ----

struct Reads {
  const char* name;
  std::vector<sim::Bytes> reads;  // each one interrupt transfer
  std::int64_t counted;
};
void PrintTo(const Reads& c, std::ostream* os) {
  *os << c.name;
}

class ListenerCounts : public ::testing::TestWithParam<Reads> {};

TEST_P(ListenerCounts, OnlyObjectStoredEvents) {
  SimSession s;
  s.connect();
  for (const auto& r : GetParam().reads) s.camera->queue_raw_event(r);
  drain_and_stop(s);
  EXPECT_EQ(confirmed(s.helper), GetParam().counted);
}

const sim::Bytes kStored = stored();

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerCounts,
    ::testing::Values(
        Reads{"object_stored", {kStored}, 1}, Reads{"three", {kStored, kStored, kStored}, 3},
        Reads{"with_parameters", {stored({0x00010001, 42})}, 1},
        Reads{"other_code", {event(ptp::PTP_USB_CONTAINER_EVENT, 0x4002)}, 0},
        Reads{"response_type",
              {event(ptp::PTP_USB_CONTAINER_RESPONSE, ptp::PANASONIC_EC_ObjectStored)},
              0},
        Reads{"data_type", {event(ptp::PTP_USB_CONTAINER_DATA, ptp::PANASONIC_EC_ObjectStored)}, 0},
        Reads{"eleven_bytes", {sim::Bytes(kStored.begin(), kStored.begin() + 11)}, 0},
        Reads{"empty", {sim::Bytes{}}, 0}, Reads{"two_in_one_read", {join(kStored, kStored)}, 1},
        Reads{"length_field_ignored",
              {event(ptp::PTP_USB_CONTAINER_EVENT, ptp::PANASONIC_EC_ObjectStored, {}, 0),
               event(ptp::PTP_USB_CONTAINER_EVENT, ptp::PANASONIC_EC_ObjectStored, {}, 0xFFFFFFFF)},
              2},
        Reads{"code_in_high_byte_only", {event(ptp::PTP_USB_CONTAINER_EVENT, 0x08C1)}, 0},
        Reads{"longer_than_one_read", {join(kStored, sim::Bytes(90, 0))}, 1},
        Reads{"mixed",
              {event(ptp::PTP_USB_CONTAINER_EVENT, 0x4002), kStored,
               sim::Bytes(kStored.begin(), kStored.begin() + 11), join(kStored, kStored), kStored},
              3}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Listener, QueuedEventsWithParametersAndDelays) {
  SimSession s;
  s.connect();
  s.camera->queue_event(ptp::PANASONIC_EC_ObjectStored, {1, 2, 3});
  s.camera->queue_event(0x4004, {});
  s.camera->queue_event(ptp::PANASONIC_EC_ObjectStored, {}, 30ms);
  drain_and_stop(s);
  EXPECT_EQ(confirmed(s.helper), 2);
}

// ---- the confirmation fields ----

TEST(ConfirmFields, NoAgeBeforeTheFirstEvent) {
  SimSession s;
  EXPECT_EQ(text(s.helper.confirmation()), R"({"confirmed": 0})");
  s.connect();
  EXPECT_EQ(text(s.helper.confirmation()), R"({"confirmed": 0})");
}

TEST(ConfirmFields, AgeIsSecondsSinceTheLastEventToOneDecimal) {
  SimSession s;
  s.connect();
  double before_event = wall_seconds();
  s.camera->queue_raw_event(kStored);
  ASSERT_TRUE(eventually([&] { return confirmed(s.helper) == 1; }));
  std::this_thread::sleep_for(300ms);
  auto fields = helper::session_test::fields(s.helper.confirmation());
  double after_fields = wall_seconds();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].first, "confirm_age_s");
  ASSERT_TRUE(fields[1].second.is_double());
  double age = fields[1].second.as_double();
  EXPECT_GE(age, 0.3);
  EXPECT_LE(age, after_fields - before_event + 0.05);
  EXPECT_DOUBLE_EQ(age * 10, std::round(age * 10)) << "not rounded to one decimal: " << age;
}

// The age is rounded half to even on the exact double.
TEST(ConfirmFields, AgeRounding) {
  struct Case {
    double age;
    const char* written;
  } cases[] = {{0.25, "0.2"}, {3.75, "3.8"},  {0.15, "0.1"}, {12.34, "12.3"}, {0.35, "0.3"},
               {0.45, "0.5"}, {12.0, "12.0"}, {0.04, "0.0"}, {-0.25, "-0.2"}, {59.96, "60.0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(json::Value(round_half_even(c.age, 1))), c.written) << c.age;
  }
}

TEST(ConfirmFields, EndStatusAndFireReplies) {
  SimSession s;
  s.camera->set_event_delay(0ms);
  s.connect();
  auto shot = s.fire("{}");  // the release stores an object and sends its event
  ASSERT_TRUE(eventually([&] { return confirmed(s.helper) == 1; }));
  auto status = fields(s.helper.status());
  ASSERT_EQ(status.size(), 4u);
  EXPECT_EQ(status[2].first, "confirmed");
  EXPECT_EQ(json::to_string(status[2].second), "1");
  EXPECT_EQ(status[3].first, "confirm_age_s");
  auto next = s.fire("{}");
  ASSERT_GE(next.size(), 5u);
  EXPECT_EQ(next[3].first, "confirmed");
  EXPECT_GE(next[3].second.as_integer().to_int64().value(), 1);
  EXPECT_EQ(next[4].first, "confirm_age_s");
}

// ---- reconnects, failures, shutdown ----

TEST(Listener, ReconnectKeepsTheCount) {
  SimSession s;
  s.connect();
  s.camera->queue_raw_event(kStored);
  s.camera->queue_raw_event(kStored);
  ASSERT_TRUE(eventually([&] { return confirmed(s.helper) == 2; }));
  s.connect();
  s.camera->queue_raw_event(kStored);
  drain_and_stop(s);
  EXPECT_EQ(confirmed(s.helper), 3);
}

TEST(Listener, EveryEventCountedOnceAcrossManyReconnects) {
  SimSession s;
  s.connect();
  constexpr int kEvents = 12;
  for (int i = 0; i < kEvents; ++i) {
    s.camera->queue_raw_event(kStored, std::chrono::milliseconds(5 * i));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = s.line(R"({"id": 1, "cmd": "connect"})");
    ASSERT_THAT(r, ::testing::StartsWith(R"({"id": 1, "ok": true)")) << "reconnect " << i;
  }
  drain_and_stop(s);
  EXPECT_EQ(confirmed(s.helper), kEvents);
}

TEST(Listener, GoesOnAfterFailingReads) {
  SimSession s;
  // Staged before the listener starts, so that its first reads meet them.
  s.camera->fail_transfers(usb::kErrorPipe, sim::Pipe::kInterrupt, 3);
  s.connect();
  ASSERT_TRUE(eventually([&] { return s.camera->record().interrupt_reads >= 4; }));
  s.camera->queue_raw_event(kStored);
  drain_and_stop(s);
  EXPECT_EQ(confirmed(s.helper), 1);
}

TEST(Listener, ShutdownWhileReadsKeepFailing) {
  SimSession s;
  // Staged before the listener starts: a failure staged later reaches only
  // the reads that begin after it, and the listener's read waits until the
  // camera speaks.
  s.camera->fail_transfers(usb::kErrorIo, sim::Pipe::kInterrupt, sim::kForever);
  s.connect();
  ASSERT_TRUE(eventually([&] { return s.camera->record().interrupt_reads >= 2; }));
  s.helper.close();
  auto port = s.backend->port_state(s.camera);
  EXPECT_EQ(port.open_handles, 0);
  EXPECT_TRUE(port.claimed_interfaces.empty());
}

TEST(Listener, UnpluggedCameraThenReconnect) {
  SimSession s;
  s.connect();
  s.camera->queue_raw_event(kStored);
  ASSERT_TRUE(eventually([&] { return confirmed(s.helper) == 1; }));
  s.backend->detach(s.camera);
  EXPECT_THROW(s.connect(), std::exception);  // the camera is gone
  s.backend->attach(s.camera);
  s.connect();
  s.camera->queue_raw_event(kStored);
  drain_and_stop(s);
  EXPECT_EQ(confirmed(s.helper), 2);
}

TEST(Listener, NoneWithoutAnInterruptEndpoint) {
  SimSession s;
  auto plain = std::make_shared<sim::Camera>();
  sim::UsbIdentity id;
  id.address = 6;
  id.has_interrupt_endpoint = false;
  s.backend->attach(plain, id);
  s.connect();
  s.camera->queue_raw_event(kStored);
  ASSERT_TRUE(eventually([&] { return confirmed(s.helper) == 1; }));

  s.helper.connect(connect_request(J(R"({"address": 6})")));
  plain->queue_raw_event(kStored);
  // Time for a listener to read, had one been started; never needed to pass.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(plain->record().interrupt_reads, 0u);
  EXPECT_EQ(plain->pending_events(), 1u);
  EXPECT_EQ(confirmed(s.helper), 1);
  EXPECT_EQ(fields(s.helper.confirmation()).size(), 2u) << "the age of the earlier event stays";
}

// An idle listener keeps one read open until the camera speaks, rather than
// reading again a few times a second; the stop at close cancels that read.
TEST(Listener, AnIdleListenerKeepsOneReadOpen) {
  SimSession s;
  s.connect();
  ASSERT_TRUE(eventually([&] { return s.camera->record().interrupt_reads >= 1; }));
  // A listener whose reads timed out (every 250 ms, as it once did) would
  // have read three more times by now.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(s.camera->record().interrupt_reads, 1u);
  s.camera->queue_raw_event(kStored);
  ASSERT_TRUE(eventually([&] { return confirmed(s.helper) == 1; }));
  // The event ended that read, and the next one opens.
  EXPECT_TRUE(eventually([&] { return s.camera->record().interrupt_reads == 2; }));
  s.helper.close();
  auto port = s.backend->port_state(s.camera);
  EXPECT_EQ(port.open_handles, 0);
  EXPECT_TRUE(port.claimed_interfaces.empty());
}

TEST(Listener, HelperDestroyedWhileListening) {
  auto backend = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  backend->attach(camera);
  {
    Helper helper(backend);
    helper.connect({});
    ASSERT_TRUE(eventually([&] { return camera->record().interrupt_reads >= 1; }));
  }
  EXPECT_EQ(backend->port_state(camera).open_handles, 0);
}

}  // namespace
}  // namespace tavro::helper::session_test
