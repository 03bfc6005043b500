// The file writer: a short temporary name whatever the final name, names
// suffixed and shortened for new files, never a file replaced by a new one,
// and no temporary left behind by any failure.
#include "tavro/atomic_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "sim_fixture.hpp"
#include "temp_dir.hpp"

namespace tavro::test {
namespace {

namespace fs = std::filesystem;
using bench::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Whether `s` is whole UTF-8: no character cut at either end.
bool whole_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80         ? 1
                            : (c >> 5) == 6  ? 2
                            : (c >> 4) == 14 ? 3
                            : (c >> 3) == 30 ? 4
                                             : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes text_bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(NameWithSuffix, Table) {
  struct Case {
    std::string name;
    std::string suffix;
    std::size_t max;
    std::string want;
  };
  const std::string a251 = std::string(251, 'A');
  const std::string e2 = "\xC3\xA9";          // é, two bytes
  const std::string e3 = "\xE6\x97\xA5";      // 日, three bytes
  const std::string e4 = "\xF0\x9F\x93\xB7";  // 📷, four bytes
  const std::vector<Case> cases = {
      {"P1000002.RW2", "", 255, "P1000002.RW2"},
      {"P1000002.RW2", "-1", 255, "P1000002-1.RW2"},
      {"P1000002.RW2", "-12", 255, "P1000002-12.RW2"},
      {"README", "-2", 255, "README-2"},
      {"archive.tar.gz", "-1", 255, "archive.tar-1.gz"},
      {"trailing.", "-1", 255, "trailing-1."},
      // A dot that begins the name starts no extension.
      {".hidden", "-1", 255, ".hidden-1"},
      {"P1000002.RW2", "-1", 10, "P100-1.RW2"},
      // 244 to 255 bytes: taken as they are, shortened only by a suffix.
      {std::string(240, 'A') + ".RW2", "", 255, std::string(240, 'A') + ".RW2"},
      {std::string(240, 'A') + ".RW2", "-1", 255, std::string(240, 'A') + "-1.RW2"},
      {a251 + ".RW2", "", 255, a251 + ".RW2"},
      {a251 + ".RW2", "-1", 255, std::string(249, 'A') + "-1.RW2"},
      // Past the limit: the stem is cut, the extension kept.
      {std::string(252, 'A') + ".RW2", "", 255, a251 + ".RW2"},
      {std::string(300, 'B'), "-3", 255, std::string(253, 'B') + "-3"},
      // Cut on a character boundary.
      {repeat(e2, 130) + ".JPG", "", 255, repeat(e2, 125) + ".JPG"},
      {repeat(e3, 90) + ".RW2", "-1", 255, repeat(e3, 83) + "-1.RW2"},
      {repeat(e4, 70) + ".RW2", "", 255, repeat(e4, 62) + ".RW2"},
      {"x" + repeat(e4, 70) + ".RW2", "", 255, "x" + repeat(e4, 62) + ".RW2"},
      {"Ünïcode.JPG", "-1", 255, "Ünïcode-1.JPG"},
      // An extension that leaves no room for a stem: the name is cut whole.
      {"a." + std::string(260, 'x'), "", 255, "a." + std::string(253, 'x')},
      {"a." + std::string(260, 'x'), "-1", 255, "a." + std::string(251, 'x') + "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40) + " (" + std::to_string(c.name.size()) + " bytes) " +
                 c.suffix);
    const std::string got = name_with_suffix(c.name, c.suffix, c.max);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.max);
    EXPECT_TRUE(whole_utf8(got));
  }
}

class AtomicFileTest : public ::testing::Test {
 protected:
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void put(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
  }

  const TempDir tmp{"tavro_atomic"};
  const fs::path dir = tmp.path();
};

TEST_F(AtomicFileTest, TheTemporaryNameIsShortWhateverTheFinalName) {
  for (std::size_t length : {1u, 12u, 244u, 250u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'N');
    AtomicFile file((dir / name).string());
    const fs::path temp = file.temporary();
    EXPECT_EQ(temp.parent_path(), dir);
    EXPECT_THAT(temp.filename().string(), ::testing::MatchesRegex(R"(\.tavro-[A-Za-z0-9]{6})"));
    file.write(text_bytes("whole"));
    file.commit();
    EXPECT_THAT(entries(), ElementsAre(name));
    EXPECT_EQ(read_file(dir / name), text_bytes("whole"));
    fs::remove(dir / name);
  }
}

TEST_F(AtomicFileTest, CommitReplacesAFileThere) {
  put("out.jpg", "earlier");
  save_file_atomically((dir / "out.jpg").string(), text_bytes("later"));
  EXPECT_THAT(entries(), ElementsAre("out.jpg"));
  EXPECT_EQ(read_file(dir / "out.jpg"), text_bytes("later"));
}

// What took the name while the file was written (a symbolic link, a FIFO)
// is not replaced by the commit: it fails naming the path, and the temporary
// goes.
TEST_F(AtomicFileTest, CommitNeverReplacesWhatIsNoRegularFile) {
  put("target", "kept");
  for (const char* kind : {"link", "fifo"}) {
    SCOPED_TRACE(kind);
    const fs::path out = dir / "out.jpg";
    AtomicFile file(out.string());
    file.write(text_bytes("new"));
    if (std::string(kind) == "link") {
      fs::create_symlink(dir / "target", out);
    } else {
      ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
    }
    try {
      file.commit();
      ADD_FAILURE() << "committed over a " << kind;
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), out.string() + ": not a regular file");
    }
    file.discard();
    EXPECT_THAT(entries(), ElementsAre("out.jpg", "target"));
    EXPECT_EQ(fs::is_symlink(out), std::string(kind) == "link");
    fs::remove(out);
  }
  EXPECT_EQ(read_file(dir / "target"), text_bytes("kept"));
}

// Each row: what the folder holds first, the name asked for, the name the new
// file gets. What was there stays as it was.
TEST_F(AtomicFileTest, ANewFileNeverReplacesOne) {
  struct Case {
    std::vector<std::string> there;
    std::string name;
    std::string want;
  };
  const std::string long_stem(251, 'L');
  const std::string e3 = "\xE6\x97\xA5";
  const std::vector<Case> cases = {
      {{}, "P1000002.RW2", "P1000002.RW2"},
      {{"P1000002.RW2"}, "P1000002.RW2", "P1000002-1.RW2"},
      {{"P1000002.RW2", "P1000002-1.RW2"}, "P1000002.RW2", "P1000002-2.RW2"},
      {{"P1000002.RW2", "P1000002-2.RW2"}, "P1000002.RW2", "P1000002-1.RW2"},
      {{"P1000002.JPG"}, "P1000002.RW2", "P1000002.RW2"},
      {{"README"}, "README", "README-1"},
      {{long_stem + ".RW2"}, long_stem + ".RW2", std::string(249, 'L') + "-1.RW2"},
      {{}, std::string(300, 'L') + ".RW2", long_stem + ".RW2"},
      {{long_stem + ".RW2"}, std::string(300, 'L') + ".RW2", std::string(249, 'L') + "-1.RW2"},
      {{}, repeat(e3, 100) + ".JPG", repeat(e3, 83) + ".JPG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40) + " (" + std::to_string(c.name.size()) + " bytes)");
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& t : c.there) put(t, "there: " + t);
    const std::string got = save_new_file(dir.string(), c.name, text_bytes("new"));
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(read_file(dir / got), text_bytes("new"));
    for (const auto& t : c.there) EXPECT_EQ(read_file(dir / t), text_bytes("there: " + t));
    // Nothing else: no temporary beside them.
    std::vector<std::string> want = c.there;
    want.push_back(c.want);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries(), want);
  }
}

TEST_F(AtomicFileTest, AFolderHoldingTheNameIsPassedOverToo) {
  fs::create_directory(dir / "P1000002.RW2");
  EXPECT_EQ(save_new_file(dir.string(), "P1000002.RW2", text_bytes("x")), "P1000002-1.RW2");
  EXPECT_TRUE(fs::is_directory(dir / "P1000002.RW2"));
}

TEST_F(AtomicFileTest, NotAFileNameIsRefused) {
  for (const std::string name : {"", ".", "..", "a/b", "../x"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(save_new_file(dir.string(), name, text_bytes("x")), std::invalid_argument);
  }
  EXPECT_THAT(entries(), IsEmpty());
}

// Two writers saving under one name at once each get a name of their own.
TEST_F(AtomicFileTest, WritersAtOnceNeverTakeTheSameName) {
  constexpr int kEach = 40;
  std::vector<std::string> names[2];
  auto writer = [&](int w) {
    for (int i = 0; i < kEach; ++i) {
      names[w].push_back(save_new_file(
          dir.string(), "P.RW2", text_bytes(std::to_string(w) + ":" + std::to_string(i)), false));
    }
  };
  std::thread t0(writer, 0);
  std::thread t1(writer, 1);
  t0.join();
  t1.join();
  std::set<std::string> all;
  for (int w = 0; w < 2; ++w) {
    for (int i = 0; i < kEach; ++i) {
      all.insert(names[w][i]);
      EXPECT_EQ(read_file(dir / names[w][i]),
                text_bytes(std::to_string(w) + ":" + std::to_string(i)));
    }
  }
  EXPECT_EQ(all.size(), 2u * kEach);
  EXPECT_EQ(entries().size(), 2u * kEach);
}

TEST_F(AtomicFileTest, FailuresLeaveNoTemporary) {
  // A full disk: the write fails and names the file.
  {
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 4096;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
      save_new_file(dir.string(), "BIG.RW2", Bytes(100'000, 7));
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_too_large);
      EXPECT_THAT(e.what(), ::testing::HasSubstr((dir / "BIG.RW2").string()));
    }
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_THAT(entries(), IsEmpty());
  }
  // Dropped before commit.
  {
    AtomicFile file((dir / "A.JPG").string());
    file.write(text_bytes("half"));
  }
  EXPECT_THAT(entries(), IsEmpty());
  // The folder went between the write and the commit.
  {
    const fs::path sub = dir / "sub";
    fs::create_directory(sub);
    AtomicFile file((sub / "A.JPG").string());
    file.write(text_bytes("half"));
    fs::remove_all(sub);
    EXPECT_THROW(file.commit_new(), std::system_error);
  }
  EXPECT_THAT(entries(), IsEmpty());
  // A missing folder: nothing is created.
  EXPECT_THROW(AtomicFile((dir / "none" / "A.JPG").string()), std::system_error);
  EXPECT_THAT(entries(), IsEmpty());
}

// What happens to the folder while the file is written: renamed, or made
// read-only. The temporary goes with the request all the same.
TEST_F(AtomicFileTest, TheTemporaryGoesWhateverHappenedToTheFolder) {
  const fs::path sub = dir / "sub";
  const fs::path moved = dir / "moved";
  {
    fs::create_directory(sub);
    AtomicFile file((sub / "A.JPG").string());
    file.write(text_bytes("half"));
    fs::rename(sub, moved);
    EXPECT_THROW(file.commit_new(), std::system_error);
  }
  EXPECT_TRUE(fs::is_empty(moved));
  {
    AtomicFile file((moved / "B.JPG").string());
    file.write(text_bytes("half"));
    fs::rename(moved, sub);
  }
  EXPECT_TRUE(fs::is_empty(sub));
  {
    AtomicFile file((sub / "C.JPG").string());
    file.write(text_bytes("half"));
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_TRUE(fs::is_empty(sub));
  EXPECT_EQ(fs::status(sub).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(sub, fs::perms::owner_all);
}

}  // namespace
}  // namespace tavro::test
