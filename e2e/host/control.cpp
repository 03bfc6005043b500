#include "control.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "byte_digest.hpp"

namespace tavro::e2e {

namespace {

std::string_view next_word(std::string_view& line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view word = line.substr(0, end);
  line.remove_prefix(end);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return word;
}

std::size_t index_of(std::string_view word) {
  std::size_t index = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), index);
  if (ec != std::errc{} || end != word.data() + word.size()) {
    throw std::invalid_argument("bad camera index: " + std::string(word));
  }
  return index;
}

std::string query(sim::Camera& c) {
  const sim::Record record = c.record();
  std::string out = "ok";
  const auto add = [&](const char* key, auto value) {
    out += ' ';
    out += key;
    out += '=';
    out += std::to_string(value);
  };
  add("releases", c.releases());
  add("sessions_opened", c.sessions_opened());
  add("session_open", c.session_open() ? 1 : 0);
  add("property_writes", c.property_writes());
  add("iso", c.iso());
  add("aperture", c.aperture());
  add("shutter", c.shutter());
  add("bulb_open", c.bulb_open() ? 1 : 0);
  add("button_presses", c.button_presses());
  add("pending_events", c.pending_events());
  add("events_delivered", record.events_delivered);
  add("commands", record.commands().size());
  return out;
}

std::uint32_t number_of(std::string_view word) {
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (word.empty() || ec != std::errc{} || end != word.data() + word.size()) {
    throw std::invalid_argument("bad number: " + std::string(word));
  }
  return value;
}

// The handle of the camera's newest file or folder (handles rise as it
// stores), if it has one.
std::optional<std::uint32_t> newest(sim::Camera& c, bool folder) {
  std::optional<std::uint32_t> found;
  for (const auto& e : c.objects()) {
    if ((e.format == sim::ptp::PTP_OFC_Folder) == folder) found = e.handle;
  }
  return found;
}

std::string queue_event(sim::Camera& c, std::string_view line) {
  const std::string_view code_word = next_word(line);
  const std::size_t colon = code_word.find(':');
  const std::uint32_t code = number_of(code_word.substr(0, colon));
  if (code > 0xFFFF) throw std::invalid_argument("bad event code: " + std::string(code_word));
  const std::uint32_t delay_ms =
      colon == std::string_view::npos ? 0 : number_of(code_word.substr(colon + 1));
  std::vector<std::uint32_t> params;
  while (!line.empty()) {
    const std::string_view word = next_word(line);
    if (word == "newest" || word == "folder") {
      const auto handle = newest(c, word == "folder");
      if (!handle) return "error no such object";
      params.push_back(*handle);
    } else {
      params.push_back(number_of(word));
    }
  }
  c.queue_event(static_cast<std::uint16_t>(code), std::move(params),
                std::chrono::milliseconds(delay_ms));
  return "ok";
}

std::string open_folder(sim::Camera& c, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    throw std::invalid_argument("bad folder name: " + std::string(name));
  }
  const auto storages = c.storage_ids();
  if (storages.empty()) return "error no card";
  return "ok " + std::to_string(c.dcim_subfolder(storages.front(), std::string(name)));
}

// Every camera's count of commands `code` received and the time of the
// latest, from its record of what the host sent: when the camera decoded it
// (`when` = &HostContainer::received) or when the write that carried it was
// submitted to this host (&HostContainer::submitted).
std::string received(Testbed& testbed, std::string_view code_word,
                     std::chrono::system_clock::time_point sim::HostContainer::*when) {
  const std::uint32_t code = number_of(code_word);
  if (code > 0xFFFF) throw std::invalid_argument("bad operation code: " + std::string(code_word));
  std::string out = "ok";
  for (std::size_t i = 0; i < testbed.size(); ++i) {
    const sim::Record record = testbed.camera(i).record();
    std::size_t count = 0;
    std::optional<std::chrono::system_clock::time_point> latest;
    for (const sim::HostContainer& c : record.host) {
      if (c.type != sim::ptp::PTP_USB_CONTAINER_COMMAND || c.code != code) continue;
      ++count;
      latest = c.*when;
    }
    out += ' ' + std::to_string(count) + ':';
    if (!latest) {
      out += '-';
      continue;
    }
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(latest->time_since_epoch()).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld.%06lld", us / 1000000, us % 1000000);
    out += stamp;
  }
  return out;
}

int signal_number(std::string_view name) {
  if (name == "TERM") return SIGTERM;
  if (name == "INT") return SIGINT;
  if (name == "HUP") return SIGHUP;
  if (name == "KILL") return SIGKILL;
  throw std::invalid_argument("unknown signal: " + std::string(name));
}

}  // namespace

// Every object of the camera as HANDLE:NAME:SIZE, in the order stored.
std::string objects(sim::Camera& c) {
  std::string out = "ok";
  for (const auto& e : c.objects()) {
    out += ' ' + std::to_string(e.handle) + ':' + e.name + ':' + std::to_string(e.size);
  }
  return out;
}

// "ok SIZE DIGEST": the bytes GetObject sends for the object.
std::string object_digest(sim::Camera& c, std::uint32_t handle) {
  const auto bytes = c.object_bytes(handle);
  if (!bytes) return "error no such object";
  return "ok " + std::to_string(bytes->size()) + ' ' + digest_text(byte_digest(*bytes));
}

std::string run_control_command(Testbed& testbed, std::string_view line, ProgramState* program) {
  try {
    const std::string_view command = next_word(line);
    if (command == "ping") return "ok";
    if (command == "signal" || command == "program") {
      if (program == nullptr) return "error no program";
      if (command == "program") {
        const int status = program->exit_status.load();
        return status < 0 ? "ok running" : "ok exited " + std::to_string(status);
      }
      const int sig = signal_number(next_word(line));
      const pid_t pid = program->pid.load();
      if (pid <= 0 || program->exit_status.load() >= 0) return "error the program has ended";
      if (kill(pid, sig) != 0) return "error kill failed";
      return "ok";
    }
    if (command == "unplug") {
      testbed.unplug(index_of(next_word(line)));
      return "ok";
    }
    if (command == "replug") {
      return "ok " + std::to_string(testbed.replug(index_of(next_word(line))));
    }
    if (command == "event") {
      return queue_event(testbed.camera(index_of(next_word(line))), line);
    }
    if (command == "folder") {
      sim::Camera& camera = testbed.camera(index_of(next_word(line)));
      return open_folder(camera, next_word(line));
    }
    if (command == "set") {
      sim::Camera& camera = testbed.camera(index_of(next_word(line)));
      apply_camera_settings(camera, line);
      return "ok";
    }
    if (command == "press") {
      if (!testbed.camera(index_of(next_word(line))).press_button()) {
        return "error nothing stored";
      }
      return "ok";
    }
    if (command == "received")
      return received(testbed, next_word(line), &sim::HostContainer::received);
    if (command == "submitted")
      return received(testbed, next_word(line), &sim::HostContainer::submitted);
    if (command == "query") return query(testbed.camera(index_of(next_word(line))));
    if (command == "objects") return objects(testbed.camera(index_of(next_word(line))));
    if (command == "digest") {
      sim::Camera& camera = testbed.camera(index_of(next_word(line)));
      return object_digest(camera, number_of(next_word(line)));
    }
    return "error unknown command: " + std::string(command);
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

ControlServer::ControlServer(Testbed& testbed, std::vector<int> fds, ProgramState* program)
    : testbed_(testbed),
      fds_(std::move(fds)),
      program_(program),
      stop_fd_(eventfd(0, EFD_CLOEXEC)) {
  if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  thread_ = std::thread([this] { run(); });
}

ControlServer::~ControlServer() {
  const std::uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {
    // The loop then ends at the next command or hang-up; nothing else to do.
  }
  thread_.join();
  close(stop_fd_);
}

void ControlServer::run() {
  std::map<int, std::string> partial;
  std::vector<int> open_fds = fds_;
  while (true) {
    std::vector<pollfd> polled{{stop_fd_, POLLIN, 0}};
    for (const int fd : open_fds) polled.push_back({fd, POLLIN, 0});
    if (poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polled[0].revents) return;
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (!polled[i].revents) continue;
      const int fd = polled[i].fd;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        std::erase(open_fds, fd);  // the other side hung up
        continue;
      }
      std::string& pending = partial[fd];
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl = 0;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string reply =
            run_control_command(testbed_, pending.substr(0, nl), program_) + "\n";
        pending.erase(0, nl + 1);
        std::size_t done = 0;
        while (done < reply.size()) {
          const ssize_t w = write(fd, reply.data() + done, reply.size() - done);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          done += static_cast<std::size_t>(w);
        }
      }
    }
  }
}

}  // namespace tavro::e2e
