// Ending on SIGTERM, SIGINT and SIGHUP: the signal sets the stop's flag and
// makes its pipe readable, pauses end at once, the request in progress is
// finished and answered, no waiting line is started, and the loop closes the
// camera as at the end of input.
#include "stop_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "helper_sim_fixture.hpp"
#include "os_probes.hpp"
#include "run_program.hpp"
#include "tavro/atomic_file.hpp"

namespace tavro::helper {
namespace {

using session_test::SimSession;
using session_test::wire;
using test::Pipe;

void poke(const Pipe& p) {
  ASSERT_EQ(::write(p.w, "x", 1), 1);
}

std::string read_available(int fd) {
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 0) > 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void drain(int fd) {
  char buf[64];
  while (readable_now(fd) && ::read(fd, buf, sizeof buf) > 0) {
  }
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, SetsTheFlagAndMakesTheStopDescriptorReadable) {
  const int fd = install_stop_signals();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(install_stop_signals(), fd);  // one pipe per process
  EXPECT_EQ(stop_on_signals().fd(), fd);
  EXPECT_EQ(&stop_on_signals(), &stop_on_signals());
  drain(fd);
  EXPECT_FALSE(readable_now(fd));
  ASSERT_EQ(std::raise(GetParam()), 0);  // the process survives it
  EXPECT_TRUE(stop_on_signals().requested());
  EXPECT_TRUE(readable_now(fd));
  EXPECT_TRUE(readable_now(fd));  // and it stays readable for every waiter
  drain(fd);
}

TEST(StopRequestTest, FlagAndDescriptorTurnTogetherAndStay) {
  StopRequest stop;
  EXPECT_FALSE(stop.requested());
  EXPECT_FALSE(readable_now(stop.fd()));
  std::thread other([&] { stop.request(); });  // any thread may ask
  other.join();
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(readable_now(stop.fd()));
  for (int i = 0; i < 70000; ++i) stop.request();  // more than a pipe holds: never blocks
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(readable_now(stop.fd()));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& test_info) {
                           return test_info.param == SIGTERM  ? std::string("Term")
                                  : test_info.param == SIGINT ? std::string("Int")
                                                              : std::string("Hup");
                         });

TEST(StopSleeper, EndsAPauseOnceTheDescriptorIsReadable) {
  Pipe stop;
  Sleeper sleep = sleeper_until_readable(stop.r);
  sleep(0.001);  // an ordinary short pause ends by itself
  poke(stop);
  sleep(3600.0);  // would hang the test without the stop
  sleep(1e9);
  EXPECT_TRUE(readable_now(stop.r));
}

// The service under test: a Helper on a simulated camera, input and output on
// pipes, and a stop pipe standing in for the signal.
class StopLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    session_.connect_fresh();
  }

  // The stop arrives while the service pauses (an exposure, a settle time);
  // the pause then ends early, as the real sleeper does on the signal.
  void stop_during_pause() {
    session_.helper.set_sleeper([this](double s) {
      pauses_.push_back(s);
      stop_.request();
      sleeper_until_readable(stop_.fd())(s);
    });
  }

  // Runs the loop over `input`; the input stays open, so only the stop can end it.
  int run(const std::string& input) {
    if (!input.empty()) {
      EXPECT_EQ(::write(in_.w, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    return run_command_loop(session_.helper, *session_.backend, in_.r, out_.w, &stop_);
  }

  std::vector<std::string> wire_text() { return wire(session_.camera->record()); }

  SimSession session_;
  Pipe in_, out_;
  StopRequest stop_;
  std::vector<double> pauses_;
};

TEST_F(StopLoop, WhileIdleClosesTheSession) {
  stop_.request();
  EXPECT_EQ(run(""), 0);
  EXPECT_EQ(read_available(out_.r), "");
  EXPECT_EQ(wire_text(), (std::vector<std::string>{"close session"}));
  EXPECT_FALSE(session_.camera->session_open());
}

TEST_F(StopLoop, DuringABulbReleasesTheShutterAndAnswers) {
  stop_during_pause();
  EXPECT_EQ(run("{\"id\": 1, \"cmd\": \"fire\", \"bulb_s\": 3600}\n"
                "{\"id\": 2, \"cmd\": \"status\"}\n"),
            0);
  const std::string out = read_available(out_.r);
  EXPECT_EQ(out.rfind("{\"id\": 1, \"ok\": true, \"latency_ms\": ", 0), 0u) << out;
  EXPECT_NE(out.find("\"bulb\": true"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"id\": 2"), std::string::npos) << "no request starts after the stop";
  EXPECT_EQ(wire_text(), (std::vector<std::string>{"bulb start", "bulb stop", "close session"}));
  EXPECT_EQ(pauses_, (std::vector<double>{3600.0}));
  EXPECT_FALSE(session_.camera->bulb_open());
  EXPECT_FALSE(session_.camera->session_open());
}

TEST_F(StopLoop, DuringAPressAndHoldReleasesTheShutterAndAnswers) {
  stop_during_pause();
  EXPECT_EQ(run("{\"id\": 1, \"cmd\": \"fire\", \"hold_s\": 3600}\n"), 0);
  const std::string out = read_available(out_.r);
  EXPECT_NE(out.find("\"fired\": true, \"burst\": true"), std::string::npos) << out;
  const auto w = wire_text();
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(w.end() - 3, w.end()),
            (std::vector<std::string>{"bulb start", "bulb stop", "close session"}));
  EXPECT_FALSE(session_.camera->bulb_open());
}

TEST_F(StopLoop, DuringAProbeTheProbeFinishesAndRestores) {
  const std::uint32_t shutter = session_.camera->shutter();
  const std::uint16_t aperture = session_.camera->aperture();
  stop_during_pause();
  EXPECT_EQ(run("{\"id\": 7, \"cmd\": \"manual_check\"}\n"), 0);
  const std::string out = read_available(out_.r);
  EXPECT_EQ(out.rfind("{\"id\": 7, \"ok\": true, ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_EQ(session_.camera->shutter(), shutter);
  EXPECT_EQ(session_.camera->aperture(), aperture);
  EXPECT_EQ(wire_text().back(), "close session");
}

// The loop has answered everything and waits for input that never comes:
// the stop alone must wake it.
TEST_F(StopLoop, WhileWaitingForInputEndsTheLoop) {
  const std::string first = "{\"id\": 1, \"cmd\": \"status\"}\n";
  int status = -1;
  std::thread loop([&] { status = run(first); });
  std::string out;
  char c = 0;
  while (c != '\n' && ::read(out_.r, &c, 1) == 1) out += c;
  EXPECT_EQ(out.rfind("{\"id\": 1, \"ok\": true, \"settings\": ", 0), 0u) << out;
  stop_.request();
  loop.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(wire_text().back(), "close session");
  EXPECT_FALSE(session_.camera->session_open());
}

TEST_F(StopLoop, AHalfWrittenRequestIsNotAnswered) {
  stop_.request();
  EXPECT_EQ(run("{\"id\": 1, \"cmd\": \"status\"}"), 0);
  EXPECT_EQ(read_available(out_.r), "");
  EXPECT_EQ(wire_text(), (std::vector<std::string>{"close session"}));
}

TEST_F(StopLoop, WithoutAStopTheEndOfInputStillAnswersTheLastLine) {
  const std::string last = "{\"id\": 1, \"cmd\": \"status\"}";
  ASSERT_EQ(::write(in_.w, last.data(), last.size()), static_cast<ssize_t>(last.size()));
  ::close(in_.w);
  in_.w = -1;
  EXPECT_EQ(run_command_loop(session_.helper, *session_.backend, in_.r, out_.w, &stop_), 0);
  EXPECT_EQ(read_available(out_.r).rfind("{\"id\": 1, \"ok\": true, \"settings\": ", 0), 0u);
  EXPECT_EQ(wire_text().back(), "close session");
}

// A stop that nothing answers within its grace ends the process all the
// same, with the files being written removed.
// The folder a death test and its child share: the child runs the test
// again from its start in a program of its own.
// The parent names it in the environment, which the child inherits.
std::filesystem::path shared_folder(const char* name) {
  const std::string variable = std::string("TAVRO_TEST_FOLDER_") + name;
  if (const char* given = std::getenv(variable.c_str())) return given;
  std::string tmpl = std::string("/tmp/") + name + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "/nonexistent";
  ::setenv(variable.c_str(), tmpl.c_str(), 1);
  return tmpl;
}

TEST(EndAfterStop, EndsTheProcessAndRemovesTheFilesBeingWritten) {
  const std::filesystem::path dir = shared_folder("tavro_end_stop");
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the test program has threads of its own
  EXPECT_EXIT(
      {
        StopRequest stop;
        AtomicFile writing((dir / "shot.RW2").string());
        writing.write(ByteView(reinterpret_cast<const std::uint8_t*>("half"), 4));
        end_after_stop(stop, 0.01, "gave up waiting", 7);
        stop.request();
        for (;;) ::pause();  // a wait that nothing cuts short
      },
      ::testing::ExitedWithCode(7), "gave up waiting");
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no temporary left";
  std::filesystem::remove_all(dir);
  ::unsetenv("TAVRO_TEST_FOLDER_tavro_end_stop");
}

// A download that goes on writing is let finish: the grace runs again from
// each write.
TEST(EndAfterStop, LetsATransferThatGoesOnFinish) {
  const std::filesystem::path dir = shared_folder("tavro_end_transfer");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StopRequest stop;
        AtomicFile writing((dir / "shot.RW2").string());
        end_after_stop(stop, 0.05, "gave up waiting", 7);
        stop.request();
        // Ten times the grace in all, a write every fifth of it.
        for (int i = 0; i < 50; ++i) {
          writing.write(ByteView(reinterpret_cast<const std::uint8_t*>("data"), 4));
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        writing.commit(false);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(std::filesystem::file_size(dir / "shot.RW2"), 200u);
  std::filesystem::remove_all(dir);
  ::unsetenv("TAVRO_TEST_FOLDER_tavro_end_transfer");
}

// A close in order after the stop (the listener, CloseSession, the device)
// is let run past the grace, and never told as a silent camera.
TEST(EndAfterStop, LetsAnOrderlyCloseFinish) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StopRequest stop;
        end_after_stop(stop, 0.01, "gave up waiting", 7);
        stop.request();
        allow_closing(2.0);
        // A close that takes ten times the grace.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The service ends within its grace on SIGTERM while a download waits on a
// camera gone silent (its bulk read would wait 30 s), leaving no temporary.
TEST(ServiceStop, ADownloadFromASilentCameraDoesNotHoldItUp) {
  char tmpl[] = "/tmp/tavro_service_stop_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string cameras = (dir / "silent.cameras").string();
  std::ofstream(cameras) << "model=DC-S5M2, image=1000, silence=4105\n";
  Pipe in, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.r, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err.w, STDERR_FILENO);
  for (int fd : {in.r, in.w, err.r, err.w}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<std::string> args{TAVRO_HELPER_BIN, "--simulated-camera=" + cameras};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err.w);
  err.w = -1;
  const std::string out = (dir / "latest.jpg").string();
  const std::string lines =
      "{\"id\": 1, \"cmd\": \"connect\"}\n"
      "{\"id\": 2, \"cmd\": \"download\", \"latest\": \"any\", \"out\": \"" +
      out + "\"}\n";
  ASSERT_EQ(::write(in.w, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  const auto temporaries = [&dir] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      n += e.path().filename().string().starts_with(".tavro-");
    }
    return n;
  };
  // The download has begun once its temporary stands; the bound only keeps
  // a broken build from hanging.
  for (int i = 0; i < 5000 && temporaries() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(temporaries(), 1);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  test::ProgramRun run;
  test::read_to_end(-1, err.r, run);
  err.r = -1;
  EXPECT_EQ(test::wait_exit(pid), 0);
  EXPECT_NE(run.err.find("stopped by a signal while the camera was silent"), std::string::npos)
      << run.err;
  EXPECT_EQ(temporaries(), 0);
  EXPECT_FALSE(std::filesystem::exists(out));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavro::helper
