// The tethering engine on its own: a simulated camera's card, and the
// object-stored events told to the engine by a script instead of read by the
// listener, so that each test says exactly which event comes when.
#include "tethering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
// order the camera stored it, whatever the order of the events.
TEST_F(TetheringTest, ImportTakesWhatEventsNamedInTheOrderStoredAndNothingOld) {
  const auto shot = button_shot();
  ASSERT_EQ(shot.size(), 2u);
  events.stored(shot[1]);
  events.stored(shot[0]);

  ImportResult first = tethering.import(import_request());
  EXPECT_THAT(first.errors, IsEmpty());
  EXPECT_THAT(names(first.files), ElementsAre(name_of(shot[0]), name_of(shot[1])));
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
