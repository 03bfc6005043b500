// "delete_after" on "import" and "shoot": an object leaves the card only once
// its file is whole under its name, a refusal leaves it there and is said on
// its file's entry, nothing is deleted for a file that could not be saved,
// and what was deleted no longer shows in later imports, "files" or
// "download".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "helper_sim_fixture.hpp"

namespace tavro::helper::session_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::uint64_t kRawSize = 150'001;
constexpr std::uint64_t kJpegSize = 40'003;

// Each file entry of a reply as "NAME deleted", "NAME kept: WHY", or "NAME"
// when the entry has no "deleted" member.
std::vector<std::string> outcomes(const std::string& reply) {
  std::string error;
  const auto v = json::parse(reply, &error);
  EXPECT_TRUE(v.has_value()) << error << ": " << reply;
  std::vector<std::string> out;
  const json::Value* files = v ? v->find("files") : nullptr;
  if (!files || !files->is_array()) return out;
  for (const json::Value& f : files->as_array()) {
    std::string line = f.find("filename")->as_string();
    const json::Value* deleted = f.find("deleted");
    const json::Value* why = f.find("delete_error");
    if (deleted && deleted->as_bool()) {
      line += " deleted";
      EXPECT_EQ(why, nullptr) << reply;
    } else if (deleted) {
      line += " kept: " + (why ? why->as_string() : std::string("(no reason)"));
    }
    out.push_back(line);
  }
  return out;
}

class DeleteAfterTest : public ::testing::Test {
 public:
  std::unique_ptr<SimSession> s = std::make_unique<SimSession>();
  fs::path dir;

  void SetUp() override {
    char tmpl[] = "/tmp/tavro_delete_after_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    s->camera->set_capture_sizes(kRawSize, kJpegSize);
    s->camera->set_capture_format(sim::CaptureFormat::kRawJpeg);
  }
  void TearDown() override {
    s->helper.close();
    fs::remove_all(dir);
  }

  std::string request(const char* cmd, std::string_view extra) {
    std::string req =
        std::string(R"({"id": 1, "cmd": ")") + cmd + R"(", "dir": ")" + dir.string() + "\"";
    if (!extra.empty()) req += std::string(", ") + std::string(extra);
    return s->line(req + "}");
  }

  // The names of the objects on the card.
  std::vector<std::string> card() const {
    std::vector<std::string> names;
    for (const auto& e : s->camera->objects()) {
      if (e.name.find('.') != std::string::npos) names.push_back(e.name);
    }
    return names;
  }
  std::uint32_t handle_named(const std::string& name) const {
    for (const auto& e : s->camera->objects()) {
      if (e.name == name) return e.handle;
    }
    ADD_FAILURE() << "no object " << name;
    return 0;
  }
  // The bytes of each file on the card, by name, read before anything is
  // deleted.
  std::map<std::string, sim::Bytes> card_bytes() const {
    std::map<std::string, sim::Bytes> out;
    for (const auto& name : card()) out[name] = *s->camera->object_bytes(handle_named(name));
    return out;
  }

  void wait_confirmed(std::int64_t n) {
    ASSERT_TRUE(eventually([&] { return s->helper.confirmation().confirmed >= n; }));
  }
  // A shot left on the card for import, both its files announced (the
  // count is kept here: the events may be counted before the fire returns).
  void shot_for_import() {
    s->fire("{}");
    stored_ += 2;
    wait_confirmed(stored_);
  }
  std::int64_t stored_ = 0;  // objects the session's shots stored
};

// One RAW + JPEG shot imported with "delete_after", each row arranging a
// fault first: which entries say what, what stays on the card, what landed.
TEST_F(DeleteAfterTest, ImportDeletesOnlyWhatLandedWhole) {
  struct Case {
    const char* name;
    std::function<void(DeleteAfterTest&)> arrange;
    const char* extra;  // more request members
    std::vector<std::string> outcomes;
    std::vector<std::string> card;
    std::vector<std::string> folder;  // relative paths of the files saved
    const char* error;                // the reply's "error", or "" for none
  };
  const std::vector<Case> cases = {
      {"saved then deleted",
       [](DeleteAfterTest&) {},
       "",
       {"P1000001.RW2 deleted", "P1000001.JPG deleted"},
       {},
       {"P1000001.JPG", "P1000001.RW2"},
       ""},
      {"the camera refuses to delete the RAW",
       [](DeleteAfterTest& t) {
         t.s->camera->refuse(ptp::PTP_OC_DeleteObject, ptp::PTP_RC_AccessDenied,
                             t.handle_named("P1000001.RW2"));
       },
       "",
       {"P1000001.RW2 kept: the camera refused: 0x200F AccessDenied", "P1000001.JPG deleted"},
       {"P1000001.RW2"},
       {"P1000001.JPG", "P1000001.RW2"},
       ""},
      {"the RAW's download is refused",
       [](DeleteAfterTest& t) {
         t.s->camera->refuse(ptp::PTP_OC_GetObject, ptp::PTP_RC_AccessDenied,
                             t.handle_named("P1000001.RW2"), 1);
       },
       "",
       {"P1000001.JPG deleted"},
       {"P1000001.RW2"},
       {"P1000001.JPG"},
       "download of P1000001.RW2 failed"},
      {"a file stands where the subfolder should be",
       [](DeleteAfterTest& t) { std::ofstream(t.dir / "shots") << "in the way"; },
       R"("name": "shots/{name}.{ext}")",
       {},
       {"P1000001.RW2", "P1000001.JPG"},
       {"shots"},
       "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    s = std::make_unique<SimSession>();
    stored_ = 0;
    SetUp();
    s->connect();
    shot_for_import();
    const auto before = card_bytes();
    c.arrange(*this);
    const std::string reply = request(
        "import", std::string(R"("delete_after": true)") + (*c.extra ? ", " : "") + c.extra);
    EXPECT_THAT(reply, HasSubstr(R"("ok": true)"));
    EXPECT_THAT(outcomes(reply), ElementsAreArray(c.outcomes)) << reply;
    EXPECT_THAT(card(), ElementsAreArray(c.card));
    if (*c.error) {
      EXPECT_THAT(reply, HasSubstr(c.error)) << reply;
    } else {
      EXPECT_THAT(reply, Not(HasSubstr(R"("error")"))) << reply;
    }
    std::vector<std::string> landed;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      landed.push_back(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(landed.begin(), landed.end());
    EXPECT_THAT(landed, ElementsAreArray(c.folder));
    for (const auto& name : landed) {
      if (before.count(name)) {
        EXPECT_TRUE(read_file(dir / name) == before.at(name)) << name;
      }
    }
  }
}

// Without the member, entries carry no "deleted" and the card keeps all.
TEST_F(DeleteAfterTest, WithoutItTheCardKeepsEverything) {
  s->connect();
  shot_for_import();
  EXPECT_THAT(outcomes(request("import", "")), ElementsAre("P1000001.RW2", "P1000001.JPG"));
  EXPECT_THAT(card(), ElementsAre("P1000001.RW2", "P1000001.JPG"));
  EXPECT_THAT(request("import", R"("delete_after": "yes")"),
              HasSubstr(R"("error": "invalid value for \"delete_after\": \"yes\"")"));
  EXPECT_THAT(card(), ElementsAre("P1000001.RW2", "P1000001.JPG"));
}

TEST_F(DeleteAfterTest, AShotsRawAndJpegAreBothDeleted) {
  s->connect();
  const std::string shot = request("shoot", R"("delete_after": true)");
  EXPECT_THAT(outcomes(shot), ElementsAre("P1000001.RW2 deleted", "P1000001.JPG deleted")) << shot;
  EXPECT_THAT(shot, Not(HasSubstr(R"("error")")));
  EXPECT_THAT(card(), IsEmpty());
  EXPECT_EQ(fs::file_size(dir / "P1000001.RW2"), kRawSize);
  EXPECT_EQ(fs::file_size(dir / "P1000001.JPG"), kJpegSize);
  // A "jpeg" shoot passes the RAW over: it stays on the card, for import.
  const std::string jpeg = request("shoot", R"("delete_after": true, "format": "jpeg")");
  EXPECT_THAT(outcomes(jpeg), ElementsAre("P1000002.JPG deleted")) << jpeg;
  EXPECT_THAT(card(), ElementsAre("P1000002.RW2"));
}

// After a deletion the next import brings only the newer shot, "files" lists
// only what is there, and "download" of the latest finds the newer file.
TEST_F(DeleteAfterTest, LaterRequestsSeeOnlyWhatIsLeft) {
  s->connect();
  shot_for_import();
  EXPECT_THAT(outcomes(request("import", R"("delete_after": true)")),
              ElementsAre("P1000001.RW2 deleted", "P1000001.JPG deleted"));
  shot_for_import();
  const std::string files = s->line(R"({"id": 2, "cmd": "files"})");
  EXPECT_THAT(filenames(files), ElementsAre("P1000002.JPG", "P1000002.RW2")) << files;
  const std::string out = (dir / "latest.jpg").string();
  const std::string latest =
      s->line(R"({"id": 3, "cmd": "download", "latest": "jpeg", "out": ")" + out + "\"}");
  EXPECT_THAT(latest, HasSubstr(R"("filename": "P1000002.JPG")")) << latest;
  EXPECT_THAT(outcomes(request("import", R"("delete_after": true)")),
              ElementsAre("P1000002.RW2 deleted", "P1000002.JPG deleted"));
  EXPECT_THAT(outcomes(request("import", "")), IsEmpty());
  EXPECT_THAT(card(), IsEmpty());
}

}  // namespace
}  // namespace tavro::helper::session_test
