// What the tests, the benchmarks and the end-to-end tests drive programs
// with: lines read from a descriptor whole and within a deadline, lines to
// and from a child process or a pair of FIFOs, the median and percentiles of
// samples, the /proc figures of a process, and temporary folders.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "line_pipe.hpp"
#include "line_reader.hpp"
#include "proc_status.hpp"
#include "statistics.hpp"
#include "temp_dir.hpp"

namespace tavro::bench {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A pipe: what the test writes to `in` the reader reads from `out`.
struct Pipe {
  // The read end goes to the reader, the write end stays a plain descriptor. EXPECT is used
  // because the ASSERT macros return from the function, which a constructor does not allow.
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    out = LineReader(fds[0]);
    in = fds[1];
  }
  ~Pipe() { close_in(); }
  // A blocking pipe write waits while the pipe is full, so text larger than the pipe needs a
  // reader running on another thread.
  void write(const std::string& text) const {
    ASSERT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Closing the write end is what lets the reader see the end of the output. Setting -1 makes a
  // second call, such as the destructor's after a test has closed it, do nothing.
  void close_in() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  int in = -1;
  LineReader out;
};

// A deadline is a point in time, not a duration, so each wait needs a fresh call.
LineReader::Clock::time_point soon() {
  return LineReader::Clock::now() + 20ms;
}

TEST(LineReader, GivesEachLineWholeHoweverTheWritesCutIt) {
  Pipe p;
  p.write("fir");
  p.write("st\nsecond\nthi");
  p.write("rd\n\nlast");
  // Closed before the loop below: read_line() has no deadline here, and the loop ends only once
  // the output does.
  p.close_in();
  std::vector<std::string> lines;
  while (auto line = p.out.read_line()) lines.push_back(*line);
  // The two line feeds in a row give an empty line, which is distinct from the nullopt that ends
  // the loop.
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "third", ""}));
  // The end without a line feed is no line: it stays pending.
  EXPECT_FALSE(p.out.open());
  EXPECT_EQ(p.out.pending(), "last");
}

TEST(LineReader, ADeadlineTellsNoLineYetFromTheEndOfTheOutput) {
  Pipe p;
  p.write("half a line");
  EXPECT_EQ(p.out.read_line(soon()), std::nullopt);
  EXPECT_TRUE(p.out.open()) << "the output has not ended: the line is late";
  p.write(" and the rest\n");
  // The part read before the deadline passed is kept, so the line comes back whole and not just
  // its second half.
  EXPECT_EQ(p.out.read_line(soon()), "half a line and the rest");
  p.close_in();
  EXPECT_EQ(p.out.read_line(soon()), std::nullopt);
  EXPECT_FALSE(p.out.open()) << "the output ended";
}

TEST(LineReader, ReadsTheOtherOutputWhileWaitingForALine) {
  Pipe out, err;
  err.write("a warning\n");
  // Nothing came on the first output, so there is no line, yet the bytes of the other were
  // gathered meanwhile. They stay pending, line feed included, until someone reads them.
  EXPECT_EQ(out.out.read_line(soon(), &err.out), std::nullopt);
  EXPECT_EQ(err.out.pending(), "a warning\n");
  out.write("the reply\n");
  EXPECT_EQ(out.out.read_line(soon(), &err.out), "the reply");
}

TEST(LineReader, SkipsByLineFeedsAcrossReads) {
  Pipe p;
  // More than one read takes, and more than the pipe holds: the reads end
  // within lines.
  const std::string line = std::string(999, 'x') + "\n";
  // Written from a thread: 200 lines of 1000 bytes make 200,000 bytes, and the writes would block
  // for good if nobody were reading.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) p.write(line);
    p.write("last\n");
    p.close_in();
  });
  EXPECT_TRUE(p.out.skip_lines(200));
  // The skip must stop right after the 200th line feed and keep whatever its last read took beyond
  // it.
  EXPECT_EQ(p.out.read_line(), "last");
  EXPECT_FALSE(p.out.skip_lines(1));
  // The thread uses the pipe and the line by reference, so it has to end before they go out of
  // scope.
  writer.join();
}

TEST(LinePipe, SaysWhetherTheReplyIsLateOrTheOutputEnded) {
  int to[2], from[2];
  ASSERT_EQ(::pipe(to), 0);
  ASSERT_EQ(::pipe(from), 0);
  ::close(to[0]);
  LinePipe lines(to[1], from[0], 20ms);
  try {
    lines.read_line();
    ADD_FAILURE() << "no line was written";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no reply in time");
  }
  // A reply that missed its deadline does not end the pipe: the next read still gets it.
  ASSERT_EQ(::write(from[1], "late\n", 5), 5);
  EXPECT_EQ(lines.read_line(), "late");
  ::close(from[1]);
  try {
    lines.read_line();
    ADD_FAILURE() << "the output had ended";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "a program's output ended");
  }
}

TEST(LinePipe, OpensAProgramsFifosOnceItHasOpenedThem) {
  const TempDir dir("tavro_fifos");
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  ASSERT_EQ(::mkfifo(in.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0);
  EXPECT_EQ(LinePipe::open_fifos(in, out, soon()), std::nullopt) << "nobody reads the input";

  // The program: its ends opened, each line it reads answered in capitals.
  std::thread program([&] {
    // Opening a FIFO blocks until its other end is opened too, so this thread waits here for the
    // test's side before it reaches the output.
    const int from = ::open(in.c_str(), O_RDONLY);
    const int to = ::open(out.c_str(), O_WRONLY);
    LineReader lines(from);
    while (auto line = lines.read_line()) {
      for (char& c : *line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      *line += '\n';
      if (::write(to, line->data(), line->size()) < 0) break;
    }
    ::close(to);
  });
  auto pipe = LinePipe::open_fifos(in, out, LineReader::Clock::now() + 10s, 10s);
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->request("shoot"), "SHOOT");
  // The end of its input is what ends the program's loop; joining before this would wait forever.
  pipe->close_input();
  program.join();
}

TEST(ChildProcess, LinesToAndFromAProgramAndItsExitStatus) {
  ChildProcess cat({"/bin/cat"}, ChildProcess::Errors::discard, 10s);
  EXPECT_EQ(cat.request("hello"), "hello");
  cat.write("a\nb\n");
  cat.skip_lines(1);
  EXPECT_EQ(cat.read_line(), "b");
  // cat exits only at the end of its input, so a status of 0 also shows that waiting ends that
  // input.
  EXPECT_EQ(cat.wait(), 0);
  EXPECT_GE(cat.cpu_seconds(), 0.0);

  ChildProcess failing({"/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(failing.wait(), 3);
  ChildProcess killed({"/bin/sh", "-c", "kill -9 $$"});
  // A program ended by a signal reports 128 plus the signal's number, as shells do: 137 here.
  EXPECT_EQ(killed.wait(), 128 + 9);
}

TEST(ChildProcess, AProgramThatCannotStartThrows) {
  try {
    ChildProcess missing({"/nonexistent/program"});
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot start /nonexistent/program"));
  }
}

TEST(TempDir, ANewEmptyFolderOfItsOwnGoneWithWhatItHolds) {
  std::filesystem::path kept;
  {
    // Same prefix and same parent, once by default and once given, so only the rest of the name
    // can tell the two apart.
    const TempDir a("tavro_tmp"), b("tavro_tmp", std::filesystem::temp_directory_path());
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_directory(a.path()));
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    EXPECT_EQ(a.path().parent_path(), std::filesystem::temp_directory_path());
    EXPECT_EQ(a.path().filename().string().rfind("tavro_tmp_", 0), 0u) << a.path();
    std::filesystem::create_directory(a / "sub");
    std::ofstream(a / "sub" / "file") << "bytes";
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_THROW(TempDir("x", "/nonexistent/parent"), std::runtime_error);
}

TEST(Statistics, MedianAndPercentilesOfUnsortedSamples) {
  EXPECT_EQ(median({3, 1, 2}), 2);
  EXPECT_EQ(median({4, 1, 3, 2}), 3) << "the upper of the middle two";
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  // Sorted, the value at index i is i + 1: 0.9 of 100 samples is index 90, hence 91. A fraction of
  // 1.0 would give index 100, one past the end, and is held to the last.
  EXPECT_EQ(percentile(hundred, 0.9), 91);
  EXPECT_EQ(percentile(hundred, 0.99), 100);
  EXPECT_EQ(percentile(hundred, 1.0), 100) << "never past the last";
  EXPECT_EQ(percentile(hundred, 0.0), 1);
  EXPECT_TRUE(std::isnan(median({})));
  EXPECT_TRUE(std::isnan(percentile({}, 0.5)));
}

#if defined(__linux__)
TEST(ProcStatus, ThisProcessAndItsChild) {
  EXPECT_GT(status_field("VmRSS").value_or(0), 0);
  const double rss = status_bytes("VmRSS");
  EXPECT_GT(rss, 0);
  EXPECT_EQ(std::fmod(rss, 1024.0), 0.0) << "kB in bytes";
  EXPECT_EQ(status_field("NoSuchField"), std::nullopt);
  EXPECT_EQ(status_bytes("NoSuchField"), 0.0);
  EXPECT_GE(cpu_seconds(::getpid()), 0.0);
  // A sleep is a wait that ends.
  const long woken = wakeups(::getpid());
  ::usleep(1000);
  EXPECT_GT(wakeups(::getpid()), woken);

  // A shell whose one child is the cat it runs.
  ChildProcess shell({"/bin/sh", "-c", "cat; exit 0"});
  // The answer proves the shell has started its child, which the lookup below depends on. The exit
  // after cat keeps the shell from replacing itself with cat.
  EXPECT_EQ(shell.request("up"), "up") << "the cat runs";
  const auto cat = child_of(shell.pid());
  ASSERT_TRUE(cat);
  EXPECT_GT(status_field("VmRSS", *cat).value_or(0), 0);
  EXPECT_EQ(child_of(*cat), std::nullopt);
  EXPECT_EQ(shell.wait(), 0);
  // Once waited for, the process has no /proc entry left, and the field reads as absent rather
  // than as an error.
  EXPECT_EQ(status_field("VmRSS", shell.pid()), std::nullopt) << "it is gone";
}
#endif

}  // namespace
}  // namespace tavro::bench
