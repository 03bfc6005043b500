// The project's own cancellation type: what the listener and the interrupt
// reads rely on.
#include "tavro/stop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace tavro::test {
namespace {

using namespace std::chrono_literals;

TEST(StopSource, RunsEachCallbackOnceOnTheStoppingThread) {
  StopSource source;
  const StopToken token = source.get_token();
  int runs = 0;
  std::thread::id ran_on;
  StopCallback cb(token, [&] {
    ++runs;
    ran_on = std::this_thread::get_id();
  });
  EXPECT_FALSE(token.stop_requested());
  std::thread::id stopper;
  std::thread t([&] {
    stopper = std::this_thread::get_id();
    EXPECT_TRUE(source.request_stop());
  });
  t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, stopper);
  EXPECT_TRUE(token.stop_requested());
  EXPECT_FALSE(source.request_stop());
  EXPECT_EQ(runs, 1);
}

TEST(StopSource, ACallbackAfterTheStopRunsAtOnceAndOneRemovedBeforeNever) {
  StopSource source;
  int removed_runs = 0;
  {
    StopCallback gone(source.get_token(), [&] { ++removed_runs; });
  }
  source.request_stop();
  EXPECT_EQ(removed_runs, 0);
  int late_runs = 0;
  StopCallback late(source.get_token(), [&] { ++late_runs; });
  EXPECT_EQ(late_runs, 1);
}

TEST(StopSource, ADefaultTokenNeverStopsAndTokensOfOneSourceAreEqual) {
  const StopToken none;
  EXPECT_FALSE(none.stop_requested());
  EXPECT_FALSE(none.wait_for(1ms));
  int runs = 0;
  {
    StopCallback cb(none, [&] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
  StopSource a, b;
  EXPECT_TRUE(a.get_token() == a.get_token());
  EXPECT_FALSE(a.get_token() == b.get_token());
}

// The guarantee the interrupt read leans on: once a callback object is gone,
// its function is not running anywhere.
TEST(StopSource, DestroyingACallbackWaitsForItsRunOnAnotherThread) {
  StopSource source;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  std::optional<StopCallback> cb;
  cb.emplace(source.get_token(), [&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread stopper([&] { source.request_stop(); });
  while (!entered) std::this_thread::yield();
  cb.reset();
  EXPECT_TRUE(finished);
  stopper.join();
}

TEST(StopSource, AWaitEndsWithTheStopOrRunsItsCourse) {
  StopSource source;
  const StopToken token = source.get_token();
  EXPECT_FALSE(token.wait_for(5ms));
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  // Far longer than the test may take: only the stop can end it in time.
  EXPECT_TRUE(token.wait_for(std::chrono::hours(1)));
  stopper.join();
  EXPECT_TRUE(token.wait_for(std::chrono::hours(1)));
}

}  // namespace
}  // namespace tavro::test
