// Freeing a camera from the operating system's camera daemons, which would
// otherwise hold it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "tavro/log.hpp"
#include "tavro/tavro_ptp.hpp"

extern char** environ;

namespace tavro {

namespace {

// In the order in which they are ended.
constexpr const char* kCameraDaemons[] = {"ptpcamerad", "mscamerad-xpc", "PTPCamera"};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Runs `killall -9 name` directly (no shell, so no name is ever interpreted),
// its output discarded and its input empty so that it can never take request
// lines meant for this process. Waits for it; its exit status means nothing
// here, as "no such process" is the common case.
void kill_all(const char* name) {
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
  char tool[] = "killall";
  char signal[] = "-9";
  std::string target(name);
  char* argv[] = {tool, signal, target.data(), nullptr};
  pid_t pid = 0;
  int err = posix_spawnp(&pid, tool, actions.get(), nullptr, argv, environ);
  if (err != 0) throw std::system_error(err, std::generic_category(), "killall");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void free_camera_daemons() {
  for (const char* name : kCameraDaemons) kill_all(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace tavro
