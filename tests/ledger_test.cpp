// The ledger on its own: which release each stored object is given to, told
// by the order of releases and events and by the shots' file-name stems.
#include "ledger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "tavro/log.hpp"

namespace tavro::helper {
namespace {

using Clock = Ledger::Clock;
using ::testing::ElementsAre;

class LedgerTest : public ::testing::Test {
 protected:
  Ledger ledger;
  std::map<std::uint32_t, ObjectInfo> card;  // what the camera describes
  int reads = 0;

  void SetUp() override { ledger.reset({1, 2}); }

  // The camera stores `name` as `handle` and announces it now.
  bool store(std::uint32_t handle, const std::string& name) {
    return store_at(handle, name, Clock::now());
  }
  bool store_at(std::uint32_t handle, const std::string& name, Clock::time_point at) {
    ObjectInfo info;
    info.handle = handle;
    info.filename = name;
    info.is_folder = name.find('.') == std::string::npos;
    info.is_raw = name.ends_with(".RW2");
    info.is_jpeg = name.ends_with(".JPG");
    card[handle] = info;
    return ledger.seen(handle, at);
  }

  void attribute() {
    ledger.attribute([this](std::uint32_t h) -> std::optional<ObjectInfo> {
      ++reads;
      auto it = card.find(h);
      if (it == card.end()) return std::nullopt;
      return it->second;
    });
  }

  std::vector<std::uint32_t> of(ReleaseId id) {
    std::vector<std::uint32_t> out;
    for (auto* o : ledger.untaken_of(id)) out.push_back(o->handle);
    return out;
  }
};

TEST_F(LedgerTest, ShotsGoToTheOldestReleaseThatOwesOneInTheOrderStored) {
  const ReleaseId fire = ledger.release(false);
  const ReleaseId shoot = ledger.release(false);
  store(10, "P1000010.RW2");
  store(11, "P1000010.JPG");
  store(12, "P1000011.RW2");
  store(13, "P1000011.JPG");
  store(14, "P1000012.RW2");  // nobody's: the camera's own button
  attribute();
  EXPECT_THAT(of(fire), ElementsAre(10u, 11u));
  EXPECT_THAT(of(shoot), ElementsAre(12u, 13u));
  EXPECT_THAT(of(0), ElementsAre(14u));
  EXPECT_TRUE(ledger.shot_complete(shoot));
  EXPECT_EQ(ledger.pairs(), true);
  EXPECT_EQ(reads, 5);
  attribute();
  EXPECT_EQ(reads, 5);  // each object described once
}

TEST_F(LedgerTest, AShotStoredBeforeTheReleaseIsNotItsShot) {
  store(10, "P1000010.RW2");
  const ReleaseId shoot = ledger.release(false);
  store(11, "P1000011.RW2");
  attribute();
  EXPECT_THAT(of(0), ElementsAre(10u));
  EXPECT_THAT(of(shoot), ElementsAre(11u));
}

TEST_F(LedgerTest, OldObjectsDuplicatesAndFoldersAreNoShots) {
  const ReleaseId shoot = ledger.release(false);
  EXPECT_FALSE(store(1, "P1000001.RW2"));  // on the card at connect
  EXPECT_TRUE(store(20, "100_PANA"));
  EXPECT_TRUE(store(21, "P1000021.RW2"));
  EXPECT_FALSE(ledger.seen(21, Clock::now()));  // a duplicate event
  attribute();
  EXPECT_THAT(of(shoot), ElementsAre(21u));
  EXPECT_EQ(ledger.pending(), 1u);
}

// The card learned after "connect" while a release was owed: its newest
// objects may be that release's shot with the events still on their way.
TEST_F(LedgerTest, AShotOnItsWayWhenTheCardWasLearnedCountsWhileItsReleaseIsOwed) {
  ledger.reset({});
  const ReleaseId fire = ledger.release(false);
  ledger.learn_before({1, 2, 3, 4, 5});
  const auto later = Clock::now() + std::chrono::milliseconds(1);
  EXPECT_FALSE(store_at(3, "P1000003.RW2", later));  // older than a shot could be
  EXPECT_TRUE(store_at(4, "P1000004.RW2", later));
  EXPECT_TRUE(store_at(5, "P1000004.JPG", later));
  attribute();
  EXPECT_THAT(of(fire), ElementsAre(4u, 5u));

  // Learned with nothing owed, or events after their release was let go:
  // old objects stay old.
  ledger.reset({});
  ledger.learn_before({1, 2});
  ledger.release(false);
  EXPECT_FALSE(store_at(2, "P1000002.RW2", Clock::now() + std::chrono::milliseconds(1)));
  ledger.reset({});
  const ReleaseId refused = ledger.release(false);
  ledger.learn_before({1, 2});
  ledger.refused(refused);
  EXPECT_FALSE(store_at(2, "P1000002.RW2", Clock::now() + std::chrono::milliseconds(1)));
}

// Exposures come from requests and cameras as any finite number of seconds:
// a span of the clock is bounded, never an overflowed conversion.
TEST(LedgerSpan, SecondsBecomeABoundedSpanOfTheClock) {
  using std::chrono::duration;
  EXPECT_EQ(Ledger::span(duration<double>(0.5)), std::chrono::milliseconds(500));
  EXPECT_EQ(Ledger::span(duration<double>(0)), Clock::duration::zero());
  EXPECT_EQ(Ledger::span(duration<double>(-3)), Clock::duration::zero());
  EXPECT_EQ(Ledger::span(duration<double>(std::nan(""))), Clock::duration::zero());
  EXPECT_EQ(Ledger::span(duration<double>(3.25e26)), Ledger::kLongestSpan);
  EXPECT_EQ(Ledger::span(duration<double>(HUGE_VAL)), Ledger::kLongestSpan);
}

// A shutter of 1/1e-27 s is still open half a minute later: the object
// stored then is no shot of that release (an overflowed span would have
// ended the exposure long before the release).
TEST_F(LedgerTest, AnEndlessExposureIsStillOpenLater) {
  const auto t0 = Clock::now();
  const ReleaseId endless = ledger.release(false, {}, std::chrono::duration<double>(3.25e26), t0);
  store_at(40, "P1000040.RW2", t0 + std::chrono::seconds(30));
  attribute();
  EXPECT_THAT(of(endless), ElementsAre());
  EXPECT_THAT(of(0), ElementsAre(40u));
}

TEST_F(LedgerTest, AnUndescribedObjectStaysPendingAndPaysNoRelease) {
  const ReleaseId shoot = ledger.release(false);
  ledger.seen(0x7777, Clock::now());
  store(30, "P1000030.RW2");
  attribute();
  EXPECT_THAT(of(shoot), ElementsAre(30u));
  EXPECT_EQ(ledger.pending(), 2u);
}

TEST_F(LedgerTest, ASingleFileShotTeachesThatTheCameraStoresNoPairs) {
  const ReleaseId a = ledger.release(false);
  const ReleaseId b = ledger.release(false);
  store(40, "P1000040.RW2");
  attribute();
  EXPECT_FALSE(ledger.shot_complete(a));  // not known yet whether a JPEG follows
  store(41, "P1000041.RW2");
  attribute();
  EXPECT_EQ(ledger.pairs(), false);
  EXPECT_TRUE(ledger.shot_complete(b));
}

TEST_F(LedgerTest, ARefusedReleaseOwesNothing) {
  const ReleaseId refused = ledger.release(false);
  ledger.refused(refused);
  const ReleaseId shoot = ledger.release(false);
  store(50, "P1000050.RW2");
  attribute();
  EXPECT_THAT(of(shoot), ElementsAre(50u));
}

TEST_F(LedgerTest, TheLastShotOfAnUnsettledBurstCanBeClaimed) {
  const ReleaseId burst = ledger.release(true);
  ledger.press_ended(burst);
  const ReleaseId shoot = ledger.release(false);
  for (std::uint32_t h = 60; h < 64; ++h) store(h, fmt::format("P10000{}.RW2", h));
  attribute();
  EXPECT_THAT(of(burst), ElementsAre(60u, 61u, 62u, 63u));
  ledger.claim_last_burst_shot(shoot);
  EXPECT_THAT(of(burst), ElementsAre(60u, 61u, 62u));
  EXPECT_THAT(of(shoot), ElementsAre(63u));
  EXPECT_FALSE(ledger.bursts_unsettled(std::chrono::seconds(0)));
}

// The camera stores the release's shot after the burst's frames but
// announces it among them: the shot stored last is the release's.
TEST_F(LedgerTest, TheClaimAfterABurstTakesTheShotStoredLastNotTheLastAnnounced) {
  const ReleaseId burst = ledger.release(true);
  ledger.press_ended(burst);
  const ReleaseId shoot = ledger.release(false);
  store(0x16000001, "P1000001.RW2");
  store(0x13000001, "P1000001.JPG");
  store(0x16000003, "P1000003.RW2");  // the shoot's, announced second
  store(0x13000003, "P1000003.JPG");
  store(0x16000002, "P1000002.RW2");
  store(0x13000002, "P1000002.JPG");
  attribute();
  ledger.claim_last_burst_shot(shoot);
  EXPECT_THAT(of(shoot), ElementsAre(0x16000003u, 0x13000003u));
  EXPECT_THAT(of(burst), ElementsAre(0x16000001u, 0x13000001u, 0x16000002u, 0x13000002u));
  EXPECT_TRUE(ledger.shot_complete(shoot));
}

// A body that announces its shot before the exposure has ended: with nothing
// else for the release, the early shot is its own once the exposure and the
// wait after it have passed, and nothing is taken for the button's.
TEST_F(LedgerTest, AShotAnnouncedWithinTheExposureIsTheReleasesWhenNoOtherComes) {
  const auto t = Clock::now() - std::chrono::seconds(3);
  const ReleaseId shoot = ledger.release(false, {}, std::chrono::milliseconds(500), t);
  store_at(10, "P1000010.RW2", t + std::chrono::milliseconds(2));
  attribute();
  ASSERT_TRUE(ledger.early_shot_decided(shoot).has_value());
  EXPECT_LT(*ledger.early_shot_decided(shoot), Clock::now());
  attribute();  // the next look settles it
  EXPECT_THAT(of(shoot), ElementsAre(10u));
  EXPECT_TRUE(ledger.has_shot(shoot));
  EXPECT_TRUE(ledger.can_tell());
  EXPECT_FALSE(ledger.early_shot_decided(shoot).has_value());
}

// More releases owed than are kept: the oldest are only counted, and still
// take their shots in order, so that no shot of ours passes for the
// button's and the newest release gets its own.
TEST_F(LedgerTest, ReleasesLetGoOfStillTakeTheirShots) {
  const auto t = Clock::now() - std::chrono::seconds(5);
  constexpr std::uint32_t kFires = 1100;
  ReleaseId last = 0;
  for (std::uint32_t i = 0; i <= kFires; ++i)
    last = ledger.release(false, {}, {}, t + std::chrono::milliseconds(i));
  for (std::uint32_t i = 0; i <= kFires; ++i) {
    store_at(100 + i, fmt::format("P{}.RW2", 1000000 + i),
             t + std::chrono::seconds(2) + std::chrono::microseconds(i));
  }
  attribute();
  EXPECT_THAT(of(0), ElementsAre());
  EXPECT_TRUE(ledger.can_tell());
  EXPECT_THAT(of(last), ElementsAre(100u + kFires));
  EXPECT_EQ(of(kReleaseLetGo).size(), kFires + 1 - 1024u);
}

// A backlog of owed shots announced at once is recorded past the bound,
// then trimmed back to it once given to its releases: the newest stay.
TEST_F(LedgerTest, ABacklogOfOwedShotsIsRecordedThenTrimmedToTheBound) {
  const auto t = Clock::now() - std::chrono::seconds(5);
  constexpr std::uint32_t kShots = Ledger::kBound + 100;
  ReleaseId last = 0;
  for (std::uint32_t i = 0; i < kShots; ++i)
    last = ledger.release(false, {}, {}, t + std::chrono::microseconds(i));
  for (std::uint32_t i = 0; i < kShots; ++i) {
    ASSERT_TRUE(store_at(100 + i, fmt::format("P{}.RW2", 1000000 + i),
                         t + std::chrono::seconds(1) + std::chrono::microseconds(i)));
  }
  attribute();
  EXPECT_EQ(ledger.untaken().size(), Ledger::kBound);
  EXPECT_EQ(ledger.pending(), kShots);  // the rest counted, for the folder
  EXPECT_TRUE(ledger.overflowed());
  EXPECT_THAT(of(last), ElementsAre(100u + kShots - 1));
  // Let go of, an object is found again by the next comparison.
  EXPECT_FALSE(ledger.knows(100));
}

// A shot is not its release's when announced sooner than the exposure plus
// most of the camera's store time after it; the store time is learned from
// a shot with no other near it.
TEST_F(LedgerTest, NothingAnnouncedWithinTheExposureIsTheReleases) {
  const auto t = Clock::now();
  const ReleaseId shoot = ledger.release(false, {}, std::chrono::milliseconds(500), t);
  store_at(10, "P1000010.RW2", t + std::chrono::milliseconds(30));  // the button's
  store_at(11, "P1000011.RW2", t + std::chrono::milliseconds(650));
  attribute();
  EXPECT_THAT(of(0), ElementsAre(10u));
  EXPECT_THAT(of(shoot), ElementsAre(11u));
  EXPECT_FALSE(ledger.can_tell());  // the button is in use and nothing is learned
}

TEST_F(LedgerTest, ALearnedStoreTimeTellsAButtonShotFromTheReleasesOwn) {
  using std::chrono::milliseconds;
  const auto t = Clock::now();
  const ReleaseId first = ledger.release(false, {}, {}, t);
  store_at(10, "P1000010.RW2", t + milliseconds(300));
  store_at(11, "P1000010.JPG", t + milliseconds(310));
  attribute();
  EXPECT_THAT(of(first), ElementsAre(10u, 11u));
  EXPECT_FALSE(ledger.store_time());  // not before the camera stayed quiet after it
  // The button pressed 200 ms before the next release: its shot comes first.
  const auto t2 = t + std::chrono::seconds(3);
  const ReleaseId second = ledger.release(false, {}, {}, t2);
  store_at(12, "P1000011.RW2", t2 + milliseconds(100));
  store_at(13, "P1000011.JPG", t2 + milliseconds(110));
  store_at(14, "P1000012.RW2", t2 + milliseconds(300));
  store_at(15, "P1000012.JPG", t2 + milliseconds(310));
  attribute();
  EXPECT_EQ(ledger.store_time(), milliseconds(300));
  EXPECT_TRUE(ledger.can_tell());
  EXPECT_THAT(of(0), ElementsAre(12u, 13u));
  EXPECT_THAT(of(second), ElementsAre(14u, 15u));
}

TEST_F(LedgerTest, AShotWithAnotherCloseAfterItTeachesNoStoreTime) {
  using std::chrono::milliseconds;
  const auto t = Clock::now();
  // The first shot after the release is the button's (pressed just before
  // it); the release's own follows 150 ms later.
  ledger.release(false, {}, {}, t);
  store_at(10, "P1000010.RW2", t + milliseconds(150));
  store_at(11, "P1000011.RW2", t + milliseconds(300));
  store_at(12, "P1000012.RW2", t + std::chrono::seconds(5));
  attribute();
  EXPECT_FALSE(ledger.store_time());
}

// A release that passed over a shot (announced after its exposure, sooner
// than the store time learned) may have passed over its own: the next
// shot goes to a later release it may be, not to it, so nothing shifts.
TEST_F(LedgerTest, AReleaseThatPassedOverAShotTakesNoLaterReleasesShot) {
  using std::chrono::milliseconds;
  const auto t = Clock::now();
  ledger.release(false, {}, {}, t);
  store_at(10, "P1000010.RW2", t + milliseconds(300));
  store_at(11, "P1000011.RW2", t + std::chrono::seconds(2));  // the button's, later
  attribute();
  ASSERT_EQ(ledger.store_time(), milliseconds(300));
  const auto t1 = t + std::chrono::seconds(3);
  const ReleaseId first = ledger.release(false, {}, {}, t1);
  store_at(12, "P1000012.RW2", t1 + milliseconds(200));  // faster than learned
  const ReleaseId second = ledger.release(false, {}, {}, t1 + milliseconds(250));
  store_at(13, "P1000013.RW2", t1 + milliseconds(550));
  attribute();
  EXPECT_THAT(of(second), ElementsAre(13u));
  EXPECT_THAT(of(first), ElementsAre());
  EXPECT_THAT(of(0), ElementsAre(11u, 12u));
}

TEST_F(LedgerTest, PastTheBoundEventsAreCountedAsOverflow) {
  for (std::uint32_t h = 0; h < Ledger::kBound; ++h)
    ASSERT_TRUE(ledger.seen(1000 + h, Clock::now()));
  EXPECT_FALSE(ledger.seen(999'999, Clock::now()));
  EXPECT_FALSE(ledger.seen(999'997, Clock::now()));
  EXPECT_FALSE(ledger.seen(999'999, Clock::now()));  // repeated
  EXPECT_TRUE(ledger.overflowed());
  // Counted once each, though not recorded.
  EXPECT_EQ(ledger.pending(), Ledger::kBound + 2);
  // A shot that a release of the service owes is kept all the same.
  const ReleaseId shoot = ledger.release(false);
  EXPECT_TRUE(store(999'998, "P9999998.RW2"));
  attribute();
  EXPECT_THAT(of(shoot), ElementsAre(999'998u));
  // A hostile stream while a release is owed: the room for it is small.
  ledger.release(false);
  for (std::uint32_t h = 0; h < 10'000; ++h) ledger.seen(2'000'000 + h, Clock::now());
  EXPECT_LE(ledger.untaken().size(), Ledger::kBound + Ledger::kOwedRoom);
  EXPECT_TRUE(ledger.take_look_due());
  for (auto* o : ledger.untaken()) {
    o->attributed = true;
    ledger.take(*o);
    if (ledger.pending() < 10) break;
  }
  ledger.clear_overflow();
  EXPECT_FALSE(ledger.overflowed());
  EXPECT_LT(ledger.pending(), 10u);  // the comparison found what overflowed
}

// A long day: every object taken is known for the rest of the session, so a
// repeated event never brings it again, and the record stays a few runs of
// handles; a repeated event costs no pass over the record.
TEST_F(LedgerTest, ALongDaysObjectsAreNeverBroughtTwice) {
  constexpr std::uint32_t kObjects = 40'000;
  constexpr std::uint32_t kFirst = 0x21000000;
  for (std::uint32_t i = 0; i < kObjects; ++i) {
    ASSERT_TRUE(store(kFirst + i, "P" + std::to_string(1000000 + i) + ".RW2"));
    attribute();
    for (auto* o : ledger.untaken()) ledger.take(*o);
  }
  for (std::uint32_t i = 0; i < kObjects; i += 997) {
    EXPECT_FALSE(ledger.seen(kFirst + i, Clock::now())) << i;
  }
  EXPECT_EQ(ledger.pending(), 0u);
  EXPECT_EQ(ledger.known_runs(), 1u);
  // A handle the camera could not describe is not kept once taken.
  ASSERT_TRUE(ledger.seen(0x7777, Clock::now()));
  attribute();
  for (auto* o : ledger.untaken()) ledger.take(*o);
  EXPECT_EQ(ledger.known_runs(), 1u);
}

TEST(HandleRuns, InsertEraseAndContainAcrossRuns) {
  HandleRuns runs;
  for (std::uint32_t h : {5u, 7u, 6u, 1u, 0xFFFFFFFFu, 0u, 0xFFFFFFFEu}) runs.insert(h);
  // 0-1, 5-7, 0xFFFFFFFE-0xFFFFFFFF.
  EXPECT_EQ(runs.runs(), 3u);
  for (std::uint32_t h : {0u, 1u, 5u, 6u, 7u, 0xFFFFFFFEu, 0xFFFFFFFFu})
    EXPECT_TRUE(runs.contains(h));
  for (std::uint32_t h : {2u, 4u, 8u, 0xFFFFFFFDu}) EXPECT_FALSE(runs.contains(h));
  runs.erase(6);
  EXPECT_FALSE(runs.contains(6));
  EXPECT_TRUE(runs.contains(5));
  EXPECT_TRUE(runs.contains(7));
  EXPECT_EQ(runs.runs(), 4u);
  runs.insert(6);
  EXPECT_EQ(runs.runs(), 3u);
  runs.erase(42);  // not there: nothing changes
  EXPECT_EQ(runs.runs(), 3u);
}

TEST(FileStem, IsTheNameWithoutItsExtensionUpperCased) {
  EXPECT_EQ(file_stem("P1000001.RW2"), "P1000001");
  EXPECT_EQ(file_stem("p1000001.jpg"), "P1000001");
  EXPECT_EQ(file_stem("NOEXT"), "NOEXT");
  EXPECT_EQ(file_stem("a.b.JPG"), "A.B");
}

}  // namespace
}  // namespace tavro::helper
