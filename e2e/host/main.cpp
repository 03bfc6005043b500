// tavro_usb_host: runs a program against simulated cameras presented as USB
// devices by umockdev, so that the program's real libusb drives them.
//
//   tavro_usb_host [--camera CONFIG]... [--control-fd N] [--linger] [--] PROGRAM [ARGS...]
//
// The program inherits the host's standard input, output and error, and the
// host exits with the program's status (128 + signal when it was killed).
// With --linger the host outlives the program: the cameras stay, and can be
// queried, until the host itself gets SIGTERM or SIGINT.
// Control commands (see control.hpp) come on descriptor N if given, and from
// the program itself on the descriptor named by TAVRO_USB_HOST_CONTROL_FD.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "camera_config.hpp"
#include "control.hpp"
#include "testbed.hpp"

extern char** environ;

namespace {

constexpr char kPreloadLibrary[] = "libumockdev-preload.so.0";
constexpr char kReexecGuard[] = "TAVRO_USB_HOST_PRELOADED";
constexpr char kChildControlVar[] = "TAVRO_USB_HOST_CONTROL_FD";

struct Options {
  std::vector<std::string> cameras;
  int control_fd = -1;
  bool linger = false;
  std::vector<char*> program;
};

void usage() {
  std::fprintf(
      stderr,
      "usage: tavro_usb_host [--camera CONFIG]... [--control-fd N] [--linger] [--] PROGRAM "
      "[ARGS...]\n"
      "CONFIG: replay:FILE, a recorded session (--record) played back, or comma-separated\n"
      "items, each KEY=VALUE or a bare flag:\n%s",
      tavro::e2e::camera_config_help().c_str());
}

bool parse(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--camera" && i + 1 < argc) {
      o.cameras.emplace_back(argv[++i]);
    } else if (a == "--control-fd" && i + 1 < argc) {
      o.control_fd = std::atoi(argv[++i]);
    } else if (a == "--linger") {
      o.linger = true;
    } else if (a.starts_with("--")) {
      return false;
    } else {
      break;
    }
  }
  for (; i < argc; ++i) o.program.push_back(argv[i]);
  o.program.push_back(nullptr);
  return o.program.size() > 1;
}

bool preloaded() {
  const char* p = std::getenv("LD_PRELOAD");
  return p != nullptr && std::strstr(p, "libumockdev-preload") != nullptr;
}

// The testbed must live in a process under the preload: unplugging goes
// through libudev inside this process, and the program under test inherits
// the environment from here.
[[noreturn]] void reexec_under_preload(char** argv) {
  const char* old = std::getenv("LD_PRELOAD");
  std::string preload = kPreloadLibrary;
  if (old && *old) preload += std::string(":") + old;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv(kReexecGuard, "1", 1);
  // A sanitized build would otherwise refuse to start behind the preload.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string asan_options = "verify_asan_link_order=0";
  if (asan && *asan) asan_options = std::string(asan) + ":" + asan_options;
  setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
  execv("/proc/self/exe", argv);
  std::fprintf(stderr, "tavro_usb_host: cannot re-execute: %s\n", std::strerror(errno));
  std::_Exit(125);
}

// The program under test, for the signal handler: a host asked to stop ends
// its program first, so that it can then remove the testbed as usual.
volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_stop = 0;

void forward_stop(int) {
  g_stop = 1;
  if (g_child > 0) kill(static_cast<pid_t>(g_child), SIGTERM);
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 125;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  if (!preloaded()) {
    if (std::getenv(kReexecGuard)) {
      std::fprintf(stderr, "tavro_usb_host: the umockdev preload did not load\n");
      return 125;
    }
    reexec_under_preload(argv);
  }
  // The host's own children (the program) must not see the guard.
  unsetenv(kReexecGuard);

  try {
    tavro::e2e::Testbed testbed;
    for (const std::string& config : options.cameras) {
      testbed.add_camera(tavro::e2e::parse_camera_config(config));
    }

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      std::perror("tavro_usb_host: socketpair");
      return 125;
    }
    setenv(kChildControlVar, std::to_string(pair[1]).c_str(), 1);
    std::vector<int> control_fds{pair[0]};
    if (options.control_fd >= 0) control_fds.push_back(options.control_fd);
    tavro::e2e::ProgramState program;
    tavro::e2e::ControlServer control(testbed, control_fds, &program);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      std::perror("tavro_usb_host: fork");
      return 125;
    }
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(125);
      const int flags = fcntl(pair[1], F_GETFD);
      fcntl(pair[1], F_SETFD, flags & ~FD_CLOEXEC);
      if (options.control_fd >= 0) close(options.control_fd);
      execvp(options.program[0], options.program.data());
      _exit(127);
    }
    close(pair[1]);
    program.pid = pid;
    g_child = pid;
    struct sigaction stop {};
    stop.sa_handler = forward_stop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    if (options.linger) {
      // The program's output ends with the program, not with the host.
      const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
      }
    }
    const int status = wait_for(pid);
    g_child = 0;
    program.pid = 0;
    program.exit_status = status;
    while (options.linger && !g_stop) usleep(10000);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavro_usb_host: %s\n", e.what());
    return 125;
  }
}
