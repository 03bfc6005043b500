// The simulated camera's interrupt endpoint read from another thread while
// the host uses the bulk pipe, as the service's listener reads it: every
// event reaches the reader once, and what the camera stages while a reader
// already waits (presses of its button, an unplug, a failing endpoint)
// reaches that reader.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "sim_fixture.hpp"

namespace tavro::test {
namespace {

using Clock = std::chrono::steady_clock;
// Only keeps a broken build from hanging; ThreadSanitizer runs these too.
constexpr std::chrono::seconds kPatience(60);

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST_F(SimCameraTest, EveryShotsEventReachesAReaderOnAnotherThreadOnceAndInOrder) {
  constexpr int kShots = 200;
  auto reader = cam.events();
  ASSERT_TRUE(reader);
  StopSource stop;
  std::vector<Event> seen;
  std::thread listener([&] {
    while (auto e = reader->next(stop.get_token())) seen.push_back(*e);
  });
  for (int i = 0; i < kShots; ++i) ASSERT_TRUE(cam.capture());
  const bool all_came = eventually(
      [&] { return camera->record().events_delivered >= std::size_t{kShots}; }, kPatience);
  stop.request_stop();
  listener.join();
  ASSERT_TRUE(all_came);

  std::vector<std::uint32_t> stored;
  for (const auto& o : camera->objects()) {
    if (o.format != PTP_OFC_Folder) stored.push_back(o.handle);
  }
  std::vector<std::uint32_t> announced;
  for (const auto& e : seen) {
    EXPECT_EQ(e.code, PANASONIC_EVT_OBJECT_STORED);
    ASSERT_EQ(e.params.size(), 1u);
    announced.push_back(e.params[0]);
  }
  EXPECT_EQ(announced, stored);
  EXPECT_EQ(camera->record().events_delivered, std::size_t{kShots});
  EXPECT_EQ(camera->pending_events(), 0u);
}

// What a reader waiting on an empty endpoint gets when the camera stages
// something for it only after the wait began.
TEST_F(SimCameraTest, WhatIsStagedWhileAReaderWaitsReachesIt) {
  struct Case {
    const char* name;
    std::function<void(sim::Camera&)> stage;
    bool event;  // the wait brings an event
    bool gone;   // else it fails as the unplugged camera's interrupt pipe does
  };
  const std::vector<Case> cases = {
      {"the button pressed every 20 ms",
       [](sim::Camera& c) { c.press_button_every(std::chrono::milliseconds(20)); }, true, false},
      {"an unplug 20 ms after the session opened",
       [](sim::Camera& c) { c.unplug_after_session_opens(std::chrono::milliseconds(20)); }, false,
       true},
      {"the cable pulled", [](sim::Camera& c) { c.disconnect(); }, false, true},
      {"an event queued", [](sim::Camera& c) { c.queue_event(0x4008, {}); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto here = std::make_shared<sim::Camera>();
    auto bus = std::make_shared<sim::SimBackend>();
    bus->attach(here);
    TavroPTP driver(bus);
    driver.connect();
    driver.open_session();
    std::optional<Bytes> got;
    int error = 0;
    std::thread waiter([&] {
      try {
        got = here->wait_event(64, Clock::now() + std::chrono::seconds(60), {});
      } catch (const usb::UsbError& e) {
        error = e.code();
      }
    });
    EXPECT_TRUE(eventually([&] { return here->record().interrupt_reads == 1; }, kPatience));
    c.stage(*here);
    waiter.join();
    EXPECT_EQ(got.has_value(), c.event);
    EXPECT_EQ(error, c.gone ? here->unplug_error(sim::Pipe::kInterrupt) : 0);
    if (c.gone) {
      EXPECT_NE(error, 0);
    }
    if (got) {
      EXPECT_EQ(got->size(), u32_at(*got, 0));
    }
    here->press_button_every(std::chrono::milliseconds(0));
  }
}

// A failure knob on the interrupt endpoint set while a read waits fails the
// read after it; the waiting one still gets its event.
TEST_F(SimCameraTest, AFailingEndpointSetDuringAWaitFailsTheNextRead) {
  std::optional<Bytes> got;
  std::thread waiter(
      [&] { got = camera->wait_event(64, Clock::now() + std::chrono::seconds(60), {}); });
  EXPECT_TRUE(eventually([&] { return camera->record().interrupt_reads == 1; }, kPatience));
  camera->fail_transfers(usb::kErrorIo, sim::Pipe::kInterrupt);
  camera->queue_event(0x4008, {});
  waiter.join();
  ASSERT_TRUE(got);
  camera->queue_event(0x4008, {});
  try {
    camera->wait_event(64, Clock::now() + std::chrono::seconds(60), {});
    ADD_FAILURE() << "the read went through";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), usb::kErrorIo);
  }
  // Used up: the event is still there for the read after.
  EXPECT_TRUE(camera->wait_event(64, Clock::now() + std::chrono::seconds(60), {}));
}

}  // namespace
}  // namespace tavro::test
