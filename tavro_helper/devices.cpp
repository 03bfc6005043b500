// Camera listing, and freeing the camera from the operating system's camera
// daemons, which would otherwise hold it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "tavro_helper.hpp"
#include "text.hpp"

extern char** environ;

namespace tavro::helper {

namespace {

constexpr std::uint16_t kPanasonicVendorId = 0x04DA;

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

json::Value read_serial(usb::Device& device) {
  try {
    std::uint8_t index = device.descriptor().serial_index;
    if (index == 0) return nullptr;
    // A handle of our own, closed again at once, and no interface claimed:
    // a camera that the session has bound stays as it is.
    std::vector<std::uint8_t> raw = device.open()->string_descriptor(index);
    if (raw.size() % 2 != 0) return nullptr;
    std::optional<std::string> text = decode_utf16le(raw.data(), raw.size() / 2);
    if (!text) return nullptr;
    return std::move(*text);
  } catch (...) {
    // The serial is a courtesy: an unreadable one lists the camera without it.
    return nullptr;
  }
}

}  // namespace

void free_camera() {
  for (const char* name : kCameraDaemons) kill_all(name);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

json::Array list_devices(usb::Backend& backend) {
  free_camera();
  return enumerate_devices(backend);
}

json::Array enumerate_devices(usb::Backend& backend) {
  json::Array records;
  for (const std::shared_ptr<usb::Device>& device : backend.devices(kPanasonicVendorId)) {
    if (!device) continue;
    json::Value serial = read_serial(*device);
    records.emplace_back(json::Object{{"bus", static_cast<int>(device->bus_number())},
                                      {"address", static_cast<int>(device->address())},
                                      {"usb_serial", std::move(serial)}});
  }
  return records;
}

}  // namespace tavro::helper
