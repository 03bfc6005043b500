// The tethering engine on its own: a simulated camera's card, and the
// object-stored events told to the engine by a script instead of read by the
// listener, so that each test says exactly which event comes when.
#include "tethering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "camera.hpp"
#include "sim_backend.hpp"
#include "tavro/usb.hpp"

namespace tavro::helper {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Events the test hands over; a wait returns at once with what is queued,
// after running `on_wait` (what the camera does meanwhile) once.
class ScriptedEvents : public EventSource {
 public:
  bool listening = true;
  bool gone = false;
  std::function<void()> on_wait;
  int waits = 0;

  void stored(std::optional<std::uint32_t> handle) {
    queued_.events.push_back({handle, std::chrono::steady_clock::now()});
  }

  bool running() const override { return listening; }
  WaitEnd wait(std::chrono::steady_clock::time_point until,
               const std::function<bool()>& interrupted) override {
    ++waits;
    if (on_wait) std::exchange(on_wait, {})();
    if (!queued_.events.empty()) return WaitEnd::events;
    if (gone) return WaitEnd::gone;
    if (interrupted && interrupted()) return WaitEnd::interrupted;
    std::this_thread::sleep_until(until);
    return WaitEnd::time;
  }
  Taken take() override { return std::exchange(queued_, {}); }

 private:
  Taken queued_;
};

class TetheringTest : public ::testing::Test {
 protected:
  std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  std::unique_ptr<TavroPTP> cam;
  ScriptedEvents events;
  Tethering tethering{[this]() -> TavroPTP& { return *cam; }, events};
  fs::path dir;

  void SetUp() override {
    char tmpl[] = "/tmp/tavro_tethering_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    camera->set_capture_format(sim::CaptureFormat::kRawJpeg);
    camera->set_capture_sizes(3000, 1000);
    ASSERT_TRUE(camera->press_button());  // a shot on the card before "connect"
    old_ = handles();
    backend->attach(camera, {});
    cam = std::make_unique<TavroPTP>(backend);
    cam->connect();
    cam->open_session();
    tethering.bound(*cam, std::string("SERIAL1"), std::string("DC-S5"));
  }
  void TearDown() override { fs::remove_all(dir); }

  // The handles the camera's card holds now, ascending.
  std::vector<std::uint32_t> handles() const {
    std::vector<std::uint32_t> out;
    for (const auto& o : camera->objects()) out.push_back(o.handle);
    return out;
  }
  // A shot of the camera's own button: the handles it stored.
  std::vector<std::uint32_t> button_shot() {
    const auto before = handles();
    EXPECT_TRUE(camera->press_button());
    std::vector<std::uint32_t> out;
    for (std::uint32_t h : handles()) {
      if (std::find(before.begin(), before.end(), h) == before.end()) out.push_back(h);
    }
    return out;
  }
  std::string name_of(std::uint32_t handle) const { return camera->object(handle)->name; }
  std::vector<std::string> names_of(const std::vector<std::uint32_t>& hs) const {
    std::vector<std::string> out;
    for (std::uint32_t h : hs) {
      if (!camera->object(h)->name.ends_with("_PANA")) out.push_back(name_of(h));
    }
    return out;
  }
  std::vector<std::uint32_t> old_;  // what the card held at "connect"

  ImportRequest import_request() const {
    ImportRequest r;
    r.dir = dir.string();
    return r;
  }
  static std::vector<std::string> names(const std::vector<LandedFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.filename);
    return out;
  }
};

// What the card held before is never taken; what events named is, in the
// order of the events (the order the camera stored it), whatever the
// handles' values say.
TEST_F(TetheringTest, ImportTakesWhatEventsNamedInTheOrderOfTheEventsAndNothingOld) {
  const auto shot = button_shot();
  ASSERT_EQ(shot.size(), 2u);
  events.stored(shot[1]);
  events.stored(shot[0]);

  ImportResult first = tethering.import(import_request());
  EXPECT_THAT(first.errors, IsEmpty());
  EXPECT_THAT(names(first.files), ElementsAre(name_of(shot[1]), name_of(shot[0])));
  EXPECT_EQ(first.pending, 0);
  for (std::uint32_t h : shot) {
    EXPECT_EQ(fs::file_size(dir / name_of(h)), camera->object(h)->size) << name_of(h);
  }
  EXPECT_THAT(tethering.import(import_request()).files, IsEmpty());
}

// A camera whose events name no object: the newest folder is compared with
// what it held at the last look, and only the difference is new.
TEST_F(TetheringTest, EventsNamingNothingAreFoundByComparingTheNewestFolder) {
  tethering.card();
  const auto shot = button_shot();
  events.stored(std::nullopt);
  events.stored(std::nullopt);
  ImportResult result = tethering.import(import_request());
  EXPECT_THAT(result.errors, IsEmpty());
  EXPECT_THAT(names(result.files), ElementsAre(name_of(shot[0]), name_of(shot[1])));
}

// A shot takes its own release's files and nothing the card held before.
// Once the camera's button is in use as well, a shot that cannot be told
// from a button shot is left whole for import: nothing is lost either way.
TEST_F(TetheringTest, AShotTakesItsReleasesFilesOrLeavesThemAllForImportWhenInDoubt) {
  ShootRequest request;
  request.dir = dir.string();
  request.timeout_s = 5;
  std::vector<std::uint32_t> released;
  auto release = [&](std::chrono::system_clock::time_point* at, ReleaseId* id) {
    *id = tethering.ledger().release(false);
    *at = std::chrono::system_clock::now();
    released = button_shot();  // what the release stored
    events.on_wait = [&] {
      for (std::uint32_t h : released) events.stored(h);
    };
    Shot shot;
    shot.fired = true;
    return shot;
  };

  ShootResult result = tethering.shoot(request, release);
  EXPECT_THAT(result.errors, IsEmpty());
  ASSERT_EQ(released.size(), 2u);
  EXPECT_THAT(names(result.files), ElementsAre(name_of(released[0]), name_of(released[1])));
  EXPECT_TRUE(result.ms_to_files.has_value());
  EXPECT_THAT(tethering.import(import_request()).files, IsEmpty());

  const auto button = button_shot();
  for (std::uint32_t h : button) events.stored(h);
  result = tethering.shoot(request, release);
  EXPECT_THAT(result.files, IsEmpty());
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_THAT(result.errors[0], HasSubstr("the files are left for import"));
  ImportResult rest = tethering.import(import_request());
  EXPECT_THAT(names(rest.files), ElementsAre(name_of(button[0]), name_of(button[1]),
                                             name_of(released[0]), name_of(released[1])));
  EXPECT_THAT(old_, ::testing::Not(::testing::IsEmpty()));
  for (const std::string& name : names_of(old_)) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
}

// A shot of a release made before the first look, listed already but with
// its events still on their way: the first look takes it for the card's
// old contents, and each of its files lands once its event comes, however
// the events and the looks between them fall.
TEST_F(TetheringTest, AShotListedBeforeItsEventsAtTheFirstLookLandsWhole) {
  struct Case {
    const char* what;
    bool look_between;  // an import between the RAW's event and the JPEG's
  };
  const Case cases[] = {{"both events before one import", false},
                        {"an import between the two events", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    camera->set_lists_new_objects_at_once(true);
    tethering.bound(*cam, std::string("SERIAL") + c.what, std::string("DC-S5"));
    tethering.ledger().release(false);
    const auto shot = button_shot();  // the release's files, stored at once
    ASSERT_EQ(shot.size(), 2u);
    tethering.card();  // the first look: both listed, no event yet
    std::vector<std::string> landed;
    events.stored(shot[0]);
    if (c.look_between) {
      for (const SavedFile& f : tethering.import(import_request()).files)
        landed.push_back(f.filename);
    }
    events.stored(shot[1]);
    for (const SavedFile& f : tethering.import(import_request()).files)
      landed.push_back(f.filename);
    EXPECT_THAT(landed, ElementsAre(name_of(shot[0]), name_of(shot[1])));
    for (const std::string& name : names_of(old_)) EXPECT_FALSE(fs::exists(dir / name)) << name;
    fs::remove_all(dir);
    fs::create_directory(dir);
    old_ = handles();
  }
}

// Handles whose upper bits tell the kind of object (a JPEG numbered below
// the RAW of the shot before it): an import answers in the order stored,
// each shot's RAW and JPEG side by side, whether events named the files or
// a comparison of the card found them; the card's newest files come in the
// reverse of that order.
TEST_F(TetheringTest, HandlesOfAnyValueKeepTheOrderStored) {
  struct Case {
    const char* what;
    bool named;
  };
  const Case cases[] = {{"events name the files", true}, {"events name nothing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    camera->set_structured_handles(true);
    tethering.bound(*cam, std::string("SERIAL") + c.what, std::string("DC-S5"));
    tethering.card();
    std::vector<std::uint32_t> stored;
    for (int i = 0; i < 3; ++i) {
      for (std::uint32_t h : button_shot()) {
        stored.push_back(h);
        events.stored(c.named ? std::optional<std::uint32_t>(h) : std::nullopt);
      }
    }
    ASSERT_EQ(stored.size(), 6u);
    ASSERT_LT(stored[3], stored[0]) << "the next shot's first file is numbered below this one's";
    ImportResult result = tethering.import(import_request());
    EXPECT_THAT(result.errors, IsEmpty());
    EXPECT_EQ(names(result.files), names_of(stored));

    cam->close_session();  // the next session lists what this one stored
    cam->open_session();
    tethering.session_opened();
    std::vector<std::string> newest;
    tethering.newest_files([&](const ObjectInfo& info) {
      newest.push_back(info.filename);
      return newest.size() < 6;
    });
    std::vector<std::string> reversed = names_of(stored);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(newest, reversed);
    fs::remove_all(dir);
    fs::create_directory(dir);
    old_ = handles();
  }
}

// A file described with 0 bytes while the camera still writes it is
// described again before its download: it lands with its real bytes once
// the camera gives its size, or stays pending for the next import, never
// given up. The camera's clock moves on with each look at it.
TEST_F(TetheringTest, AFileDescribedWithNoBytesLandsWholeOrStaysPending) {
  struct Case {
    const char* what;
    std::chrono::milliseconds tail;  // how long the write goes on
    bool lands;                      // within the first import
  };
  const Case cases[] = {{"written soon", std::chrono::milliseconds(300), true},
                        {"written past the wait", std::chrono::hours(1), false}};
  auto clock = std::chrono::steady_clock::now();
  camera->set_clock([&clock] { return clock += std::chrono::milliseconds(100); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tethering.bound(*cam, std::string("SERIAL") + c.what, std::string("DC-S5"));
    tethering.card();
    camera->set_zero_size_while_writing(true, c.tail);
    const auto shot = button_shot();
    ASSERT_EQ(shot.size(), 2u);
    for (std::uint32_t h : shot) events.stored(h);
    ImportResult first = tethering.import(import_request());
    std::vector<LandedFile> landed = first.files;
    if (c.lands) {
      EXPECT_THAT(first.errors, IsEmpty());
      EXPECT_EQ(first.pending, 0);
    } else {
      EXPECT_THAT(first.files, IsEmpty());
      EXPECT_EQ(first.pending, 2);
      ASSERT_FALSE(first.errors.empty());
      EXPECT_THAT(first.errors[0], HasSubstr("is still being written: it stays pending"));
      camera->set_zero_size_while_writing(false);
      landed = tethering.import(import_request()).files;
    }
    EXPECT_EQ(names(landed), names_of(shot));
    for (std::uint32_t h : shot) {
      EXPECT_EQ(fs::file_size(dir / name_of(h)), camera->object(h)->size) << name_of(h);
    }
    camera->set_zero_size_while_writing(false);
    fs::remove_all(dir);
    fs::create_directory(dir);
    old_ = handles();
  }
}

// After the camera numbered its objects anew, the check that finds the
// pending files again reads the card for a bounded time in each request:
// what it had no time for stays pending and is found by the requests after,
// every file landing once.
TEST_F(TetheringTest, AfterANewNumberingTheCheckIsBoundedAndLosesNothing) {
  camera->set_renumber_on_open(true);
  tethering.set_check_time(std::chrono::steady_clock::duration::zero());
  tethering.card();
  std::vector<std::uint32_t> stored;
  for (int i = 0; i < 4; ++i) {
    for (std::uint32_t h : button_shot()) {
      stored.push_back(h);
      events.stored(h);
    }
  }
  std::vector<std::string> want = names_of(stored);
  ASSERT_EQ(want.size(), 8u);
  ImportRequest request = import_request();
  request.limit = 0;
  EXPECT_EQ(tethering.import(request).pending, 8);  // described under this numbering
  cam->close_session();
  cam->open_session();
  tethering.session_opened();
  camera->clear_record();
  ImportResult first = tethering.import(request);
  // The newest file known, the DCIM folder and its subfolder, then one file
  // of the card in the check's time.
  EXPECT_LE(
      camera->record().count(sim::ptp::PTP_USB_CONTAINER_COMMAND, sim::ptp::PTP_OC_GetObjectInfo),
      4u);
  EXPECT_EQ(first.pending, 8);
  std::vector<std::string> landed;
  for (int i = 0; i < 40 && landed.size() < want.size(); ++i) {
    for (const SavedFile& f : tethering.import(import_request()).files)
      landed.push_back(f.filename);
  }
  std::sort(landed.begin(), landed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(landed, want);
  EXPECT_EQ(tethering.import(import_request()).pending, 0);
}

// A "connect" makes a new driver object, which may come to stand where an
// earlier one stood, with as many sessions opened: the handles kept are
// checked under its session all the same, so a camera that numbered its
// objects anew in its new session loses nothing.
TEST_F(TetheringTest, ANewDriverWhereTheLastStoodChecksTheHandlesAgain) {
  tethering.card();  // the check of this session is made
  const auto shot = button_shot();
  const std::vector<std::string> want = names_of(shot);
  for (std::uint32_t h : shot) events.stored(h);
  ImportRequest request = import_request();
  request.limit = 0;
  ASSERT_EQ(tethering.import(request).pending, 2);  // described under this numbering
  // The cable pulled and plugged in again (the camera's session ends), and
  // the same body bound through a new driver object in the same place.
  tethering.unbound();
  TavroPTP* place = cam.get();
  std::destroy_at(place);
  backend->detach(camera);
  camera->set_renumber_on_open(true);
  backend->attach(camera, {});
  std::construct_at(place, backend);
  cam->connect();
  cam->open_session();
  ASSERT_EQ(cam->sessions_opened(), 1u);
  tethering.bound(*cam, std::string("SERIAL1"), std::string("DC-S5"));
  const ImportResult later = tethering.import(import_request());
  const std::vector<std::uint32_t> now = handles();
  EXPECT_THAT(names(later.files), ::testing::UnorderedElementsAreArray(want));
  for (const SavedFile& f : later.files) {
    const auto at = std::find_if(now.begin(), now.end(),
                                 [&](std::uint32_t h) { return name_of(h) == f.filename; });
    ASSERT_NE(at, now.end());
    EXPECT_EQ(fs::file_size(dir / f.filename), camera->object(*at)->size) << f.filename;
  }
  EXPECT_EQ(later.pending, 0);
}

// A file described with 0 bytes while the camera was still writing it is
// the same file once the camera gives its size: after the cable is pulled
// and plugged in again (a new session, under the same numbering or a new
// one), it is found again and lands whole rather than taken for gone.
TEST_F(TetheringTest, AFileDescribedWhileBeingWrittenIsFoundAgainInANewSession) {
  for (const bool renumbered : {false, true}) {
    SCOPED_TRACE(renumbered ? "numbered anew" : "the same numbering");
    tethering.bound(*cam, std::string("SERIAL1"), std::string("DC-S5"));
    tethering.card();
    camera->set_zero_size_while_writing(true, std::chrono::hours(1));
    const auto shot = button_shot();
    const std::vector<std::string> want = names_of(shot);
    for (std::uint32_t h : shot) events.stored(h);
    ImportRequest request = import_request();
    request.limit = 0;
    ASSERT_EQ(tethering.import(request).pending, 2);  // described with 0 bytes
    camera->set_zero_size_while_writing(false);
    tethering.unbound();
    TavroPTP* place = cam.get();
    std::destroy_at(place);
    backend->detach(camera);
    camera->set_renumber_on_open(renumbered);
    backend->attach(camera, {});
    std::construct_at(place, backend);
    cam->connect();
    cam->open_session();
    tethering.bound(*cam, std::string("SERIAL1"), std::string("DC-S5"));
    const ImportResult later = tethering.import(import_request());
    EXPECT_THAT(later.errors, IsEmpty());
    EXPECT_THAT(names(later.files), ::testing::UnorderedElementsAreArray(want));
    const std::vector<std::uint32_t> now = handles();
    for (const SavedFile& f : later.files) {
      const auto at = std::find_if(now.begin(), now.end(),
                                   [&](std::uint32_t h) { return name_of(h) == f.filename; });
      ASSERT_NE(at, now.end());
      EXPECT_EQ(fs::file_size(dir / f.filename), camera->object(*at)->size) << f.filename;
    }
    EXPECT_EQ(later.pending, 0);
    camera->set_renumber_on_open(false);
    fs::remove_all(dir);
    fs::create_directory(dir);
    old_ = handles();
  }
}

// Each way a shot or an import can end without its files says why.
TEST_F(TetheringTest, AShotWithoutItsFilesSaysWhy) {
  struct Case {
    const char* what;
    bool fired;
    bool listening;
    bool gone;
    const char* error;
  };
  const Case cases[] = {
      {"refused", false, true, false, "the camera did not accept the release"},
      {"no event endpoint", true, false, false, "the camera has no event endpoint"},
      {"unplugged while waiting", true, true, true, "stopped: the camera was disconnected"},
      {"no event at all", true, true, false, "no object-stored event within 0.2 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.listening = c.listening;
    events.gone = c.gone;
    ShootRequest request;
    request.dir = dir.string();
    request.timeout_s = 0.2;
    ShootResult result = tethering.shoot(request, [&](auto*, ReleaseId* id) {
      *id = tethering.ledger().release(false);
      if (!c.fired) tethering.ledger().refused(*id);
      Shot shot;
      shot.fired = c.fired;
      return shot;
    });
    EXPECT_THAT(result.files, IsEmpty());
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_THAT(result.errors[0], HasSubstr(c.error));
  }
}

// A camera gone while an import waited, with nothing saved, fails the
// request as every request on a camera that is gone does.
TEST_F(TetheringTest, AnImportThatLostItsCameraWithNothingSavedFails) {
  tethering.card();
  events.gone = true;
  ImportRequest request = import_request();
  request.wait_s = 1;
  try {
    tethering.import(request);
    ADD_FAILURE() << "no error";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), usb::kErrorNoDevice);
  }
}

}  // namespace
}  // namespace tavro::helper
