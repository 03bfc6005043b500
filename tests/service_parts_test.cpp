// The service's parts on their own: the event listener's queue, its waits and
// its stop; the exposure cache's decisions; saving a shot's files. These tests also run under
// ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <chrono>
#include <thread>

#include "exposure_cache.hpp"
#include "helper_sim_fixture.hpp"
#include "listener.hpp"
#include "saving.hpp"
#include "tavro/text.hpp"

namespace tavro::helper {
namespace {

using namespace std::chrono_literals;
using session_test::J;

// A camera on its own bus with a driver connected to it, whose event
// endpoint the listener reads.
struct ListenedCamera {
  std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  std::unique_ptr<TavroPTP> cam;

  ListenedCamera() {
    backend->attach(camera, {});
    cam = std::make_unique<TavroPTP>(backend);
    cam->connect();
    cam->open_session();
  }
  EventReader events() { return *cam->events(); }
  void stored(std::uint32_t handle) { camera->queue_event(TAVRO_EVT_OBJECT_STORED, {handle}); }

  // Waits (10 s at most) until the listener has counted `n` events.
  static void wait_counted(const EventListener& listener, std::int64_t n) {
    session_test::eventually([&] { return listener.confirmation().confirmed >= n; });
    ASSERT_EQ(listener.confirmation().confirmed, n);
  }
};

TEST(EventListener, QueuesUpToItsBoundCountsTheRestAndCountsEveryEvent) {
  ListenedCamera c;
  EventListener listener(2);
  listener.start(c.events());
  for (std::uint32_t h : {0x11u, 0x12u, 0x13u}) c.stored(h);
  c.camera->queue_event(0xC101, {0x99});  // another event: not a confirmation
  ListenedCamera::wait_counted(listener, 3);
  EventListener::Taken taken = listener.take();
  ASSERT_EQ(taken.events.size(), 2u);
  EXPECT_EQ(taken.events[0].handle, 0x11u);
  EXPECT_EQ(taken.events[1].handle, 0x12u);
  EXPECT_LE(taken.events[0].at, taken.events[1].at);
  EXPECT_EQ(taken.dropped, 1);
  // Taken once: the queue is empty and the count stays.
  EXPECT_TRUE(listener.take().events.empty());
  EXPECT_EQ(listener.confirmation().confirmed, 3);
  ASSERT_TRUE(listener.confirmation().age_s.has_value());
  EXPECT_GE(*listener.confirmation().age_s, 0.0);
}

TEST(EventListener, AWaitEndsOnAnEventATimeAStopRequestOrTheCameraGoing) {
  ListenedCamera c;
  EventListener listener(16);
  listener.start(c.events());
  const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  EXPECT_EQ(listener.wait(soon(), {}), EventListener::WaitEnd::time);
  EXPECT_EQ(listener.wait(std::chrono::steady_clock::now() + 30s, [] { return true; }),
            EventListener::WaitEnd::interrupted);

  c.stored(0x21);
  EXPECT_EQ(listener.wait(std::chrono::steady_clock::now() + 30s, {}),
            EventListener::WaitEnd::events);
  // Not taken yet: a wait still sees it at once.
  EXPECT_EQ(listener.wait(soon(), {}), EventListener::WaitEnd::events);
  listener.take();

  c.backend->detach(c.camera);
  EXPECT_EQ(listener.wait(std::chrono::steady_clock::now() + 30s, {}),
            EventListener::WaitEnd::gone);
}

TEST(EventListener, StopEndsAReadInFlightAndARestartReadsAgain) {
  ListenedCamera c;
  EventListener listener(16);
  listener.start(c.events());
  EXPECT_TRUE(listener.running());
  listener.stop();  // its read waits for an event that never comes
  EXPECT_FALSE(listener.running());
  listener.start(c.events());
  c.stored(0x31);
  ListenedCamera::wait_counted(listener, 1);
  EXPECT_EQ(listener.take().events.at(0).handle, 0x31u);
}

// ---- the exposure cache ----

ExposureRequest exposure(std::string_view members) {
  return fire_request(J(std::string("{") + std::string(members) + "}")).exposure;
}

struct CacheStep {
  const char* request;
  const char* sent;  // what changes() gives, as "iso aperture shutter" with - for none
};

std::string sent_text(const ExposureCache::Changes& c) {
  const auto one = [](const std::optional<Value>& v) {
    if (!v) return std::string("-");
    if (auto n = std::get_if<std::int64_t>(&*v)) return std::to_string(*n);
    if (auto d = std::get_if<double>(&*v)) return format_double(*d);
    return std::get<std::string>(*v);
  };
  return one(c.iso) + " " + one(c.aperture) + " " + one(c.shutter);
}

TEST(ExposureCache, SendsOnlyWhatDiffersFromTheLastShot) {
  const CacheStep steps[] = {
      {R"("iso": 200, "aperture": 8, "shutter_s": 0.004)", "200 8.0 250.0"},
      {R"("iso": 200, "aperture": 8, "shutter_s": 0.004)", "- - -"},
      // The same values written otherwise are the same.
      {R"("iso": 200.0, "aperture": 8.0, "shutter_s": 0.004)", "- - -"},
      // Text is not the number it spells.
      {R"("iso": "200", "aperture": 8, "shutter_s": 0.004)", "200 - -"},
      {R"("iso": 400, "aperture": 8, "shutter_s": 0.002)", "400 - 500.0"},
      // A shot without an aperture forgets it; one without ISO or shutter
      // keeps theirs.
      {R"("shutter_s": 0.002)", "- - -"},
      {R"("iso": 400, "aperture": 8, "shutter_s": 0.002)", "- 8.0 -"},
  };
  ExposureCache cache;
  for (const CacheStep& step : steps) {
    SCOPED_TRACE(step.request);
    const ExposureRequest e = exposure(step.request);
    EXPECT_EQ(sent_text(cache.changes(e)), step.sent);
    cache.remember(e);
  }
  EXPECT_EQ(cache.shutter(), 500.0);
  cache.forget();
  EXPECT_EQ(sent_text(cache.changes(exposure(R"("iso": 400, "aperture": 8, "shutter_s": 0.002)"))),
            "400 8.0 500.0");
  EXPECT_EQ(cache.shutter(), std::nullopt);
}

// A bad member is raised before anything is decided, the shutter's first.
TEST(ExposureCache, ABadMemberFailsTheDecisionInTheRequestsOrder) {
  ExposureCache cache;
  try {
    cache.changes(exposure(R"("iso": "lots", "shutter_s": "fast")"));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("shutter_s"));
  }
  try {
    cache.changes(exposure(R"("iso": "lots", "aperture": "wide")"));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("iso"));
  }
}

// Saving on its own, against a camera and a ledger: a shot's files keep one
// stem when a name of it is taken, a kind not wanted is taken from
// the ledger without a file, and no file already there is replaced.
TEST(Saver, AShotKeepsOneStemAndReplacesNothing) {
  namespace fs = std::filesystem;
  ListenedCamera c;
  c.camera->set_capture_format(sim::CaptureFormat::kRawJpeg);
  c.camera->set_capture_sizes(3001, 1202);
  char tmpl[] = "/tmp/tavro_saver_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "S1_P1000001.RW2") << "kept";  // a name the shot would take

  std::set<std::uint32_t> met;
  for (const ShotFiles want : {ShotFiles::both, ShotFiles::jpeg}) {
    SCOPED_TRACE(std::string(to_string(want)));
    ASSERT_TRUE(c.camera->press_button());
    std::vector<std::uint32_t> handles;  // the new shot's
    for (const auto& o : c.camera->objects()) {
      if (o.name.starts_with("P") && met.insert(o.handle).second) handles.push_back(o.handle);
    }
    Ledger ledger;
    ledger.reset({});
    for (std::uint32_t h : handles) ledger.seen(h, Ledger::Clock::now());
    ledger.attribute([&](std::uint32_t h) { return describe(*c.cam, h); });
    ShotNames names;
    names.body("S1", "DC-S5M2", false);
    const NameTemplate name = NameTemplate::parse("{serial}_{name}.{ext}");
    Saver saver(*c.cam, ledger, names, dir.string(), want, name);
    for (Ledger::Object* o : ledger.untaken()) EXPECT_TRUE(saver.save(*o));
    EXPECT_THAT(saver.errors, ::testing::IsEmpty());
    EXPECT_THAT(ledger.untaken(), ::testing::IsEmpty());  // the RAW passed over is taken too
    std::vector<std::string> saved;
    for (const SavedFile& f : saver.files) saved.push_back(f.filename);
    if (want == ShotFiles::both) {
      EXPECT_THAT(saved, ::testing::UnorderedElementsAre("S1_P1000001-1.RW2", "S1_P1000001-1.JPG"));
    } else {
      EXPECT_THAT(saved, ::testing::ElementsAre("S1_P1000002.JPG"));
    }
  }
  std::ifstream kept(dir / "S1_P1000001.RW2");
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "kept");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavro::helper
