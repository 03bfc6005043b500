// The command loop: request lines in, one reply line out for each, written
// and flushed before the next line is read.
#include "command_loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "command_table.hpp"
#include "stop_signals.hpp"
#include "tavro/contract.hpp"
#include "tavro_helper.hpp"

namespace tavro::helper {

namespace {

// Length of the white-space character that begins `s`, 0 if none: ASCII white
// space, the separators 0x1c..0x1f and the Unicode spaces, in UTF-8.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char b0 = static_cast<unsigned char>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || (b0 >= 0x1C && b0 <= 0x20)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    unsigned char b1 = static_cast<unsigned char>(s[1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;  // U+0085, U+00A0
  }
  if (s.size() < 3) return 0;
  unsigned char b1 = static_cast<unsigned char>(s[1]);
  unsigned char b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  if (b0 != 0xE2) return 0;
  if (b1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
    return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  }
  return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
}

std::size_t space_at_back(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (space_at_front(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

// {cmd} in "unknown cmd {cmd}".
void append_cmd_text(std::string& out, const json::Value* cmd) {
  if (cmd == nullptr || cmd->is_null()) {
    out += contract::kCommandMissing;
  } else if (cmd->is_string()) {
    out += cmd->as_string();
  } else if (cmd->is_bool()) {
    out += cmd->as_bool() ? contract::kTrue : contract::kFalse;
  } else {
    json::write(out, *cmd);  // numbers, arrays and objects in the reply form
  }
}

void failure_without_id(std::string& reply, std::string_view error) {
  reply.assign("{\"ok\": false, \"error\": ");
  json::write_string(reply, error);
  reply += '}';
}

void failure(std::string& reply, const json::Value& id, std::string_view error) {
  reply.assign("{\"id\": ");
  json::write(reply, id);
  reply += ", \"ok\": false, \"error\": ";
  json::write_string(reply, error);
  reply += '}';
}

void success(std::string& reply, const json::Value& id, const json::Object& fields) {
  reply.assign("{\"id\": ");
  json::write(reply, id);
  reply += ", \"ok\": true";
  for (const auto& [name, value] : fields) {
    reply += ", ";
    json::write_string(reply, name);
    reply += ": ";
    json::write(reply, value);
  }
  reply += '}';
}

// Waits until `fd` is ready for `events`; for descriptors left non-blocking
// by whoever handed them to us.
void wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// The whole line in as many write(2) calls as the kernel needs (one, as a
// rule). False when the output has failed, e.g. EPIPE once the host is gone.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_ready(fd, POLLOUT);
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Waits until the input has something to read (data, its end or an error)
// or a stop was asked for; true for the stop.
bool wait_input_or_stop(int in_fd, int stop_fd) {
  pollfd p[2] = {{stop_fd, POLLIN, 0}, {in_fd, POLLIN, 0}};
  while (true) {
    const int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;  // let the read report the fault
    if (p[0].revents != 0) return true;
    if (p[1].revents != 0) return false;
  }
}

constexpr std::size_t kInitialBuffer = 64 * 1024;
// The longest request line served; a longer one is answered with an error
// once, and its bytes are passed over up to its line feed without being kept.
constexpr std::size_t kMaxLine = 1024 * 1024;

// The input buffer. It is never cleared, so that its pages are touched only
// as input arrives: a service that answers one line touches one page, not 16.
class InputBuffer {
 public:
  explicit InputBuffer(std::size_t size) : data_(new char[size]), size_(size) {}
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  // A new size, keeping the first `keep` bytes.
  void resize(std::size_t size, std::size_t keep) {
    std::unique_ptr<char[]> bigger(new char[size]);
    std::memcpy(bigger.get(), data_.get(), std::min(keep, size));
    data_ = std::move(bigger);
    size_ = size;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

}  // namespace

std::string_view trim_line(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

bool handle_line(Helper& helper, usb::Backend& backend, std::string_view line, std::string& reply) {
  reply.clear();
  line = trim_line(line);
  if (line.empty()) return true;

  // Kept from line to line on this thread: once they have grown, reading a
  // request and naming its fault allocate nothing for a small request.
  // What a large request grew them to is given back when the line is done.
  thread_local json::Value request_storage;
  thread_local std::string error;
  struct GiveBackLarge {
    ~GiveBackLarge() {
      constexpr std::size_t kKept = 64;  // members; and 64 times that in bytes of text
      if (request_storage.is_object() && request_storage.as_object().capacity() > kKept) {
        request_storage = json::Value();
      }
      if (error.capacity() > kKept * 64) error = std::string();
    }
  } give_back;
  error.clear();
  json::Value* request = &request_storage;
  if (!json::parse_into(line, *request, &error)) {
    error.insert(0, contract::kBadJson);
    failure_without_id(reply, error);
    return true;
  }
  if (!request->is_object()) {
    failure_without_id(reply, "bad json: request is not an object");
    return true;
  }
  static const json::Value null_id;
  const json::Value* id_member = request->find("id");
  const json::Value& id = id_member ? *id_member : null_id;
  const json::Value* cmd = request->find("cmd");
  std::string_view cmd_text = cmd && cmd->is_string() ? std::string_view(cmd->as_string()) : "";

  if (cmd && cmd->is_string() && cmd_text == "quit") {
    success(reply, id, {});
    return false;
  }
  try {
    const CommandEntry* command = cmd && cmd->is_string() ? find_command(cmd_text) : nullptr;
    if (command != nullptr && command->run != nullptr) {
      success(reply, id, command->run(helper, backend, *request));
    } else {
      error.assign(contract::kUnknownCommand);
      append_cmd_text(error, cmd);
      failure(reply, id, error);
    }
  } catch (const std::exception& e) {
    failure(reply, id, e.what());
  } catch (...) {
    failure(reply, id, "unknown error");
  }
  return true;
}

int run_command_loop(Helper& helper, usb::Backend& backend, int in_fd, int out_fd,
                     const StopRequest* stop) {
  InputBuffer buf(kInitialBuffer);
  std::size_t start = 0;  // first byte of the current line
  std::size_t end = 0;    // end of the bytes read
  std::size_t scan = 0;   // where the search for a line feed goes on
  bool skipping = false;  // within a line too long to serve
  std::string reply;

  // Answers one line; false when the loop must end (after "quit", or when
  // the host has gone and no reply can reach it).
  auto serve = [&](std::string_view line) {
    bool more;
    try {
      more = handle_line(helper, backend, line, reply);
    } catch (const std::exception& e) {  // e.g. no memory for a huge line
      failure_without_id(reply, e.what());
      more = true;
    }
    if (!reply.empty()) {
      reply += '\n';
      if (!write_all(out_fd, reply.data(), reply.size())) return false;
    }
    return more;
  };

  // Answers a line too long to serve; false when the host has gone.
  auto refuse_long_line = [&] {
    failure_without_id(reply, fmt::format("request line longer than {} bytes", kMaxLine));
    reply += '\n';
    return write_all(out_fd, reply.data(), reply.size());
  };

  while (true) {
    if (scan < end) {
      const void* nl = std::memchr(buf.data() + scan, '\n', end - scan);
      if (nl != nullptr) {
        // After a stop no further request is started, not even one already
        // waiting in the buffer. A flag, read without a system call.
        if (stop != nullptr && stop->requested()) break;
        std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
        if (skipping) {  // the end of the line too long
          start = scan = at + 1;
          skipping = false;
          continue;
        }
        if (at - start > kMaxLine) {  // came whole, but too long all the same
          if (!refuse_long_line()) break;
          start = scan = at + 1;
          continue;
        }
        bool more = serve(std::string_view(buf.data() + start, at - start));
        start = scan = at + 1;
        if (!more) break;
        continue;
      }
      scan = end;
    }
    if (!skipping && end - start > kMaxLine) {
      if (!refuse_long_line()) break;
      skipping = true;
    }
    if (skipping) {  // nothing of the line too long is kept
      start = scan = end = 0;
      if (buf.size() > 16 * kInitialBuffer) buf.resize(kInitialBuffer, 0);
    }
    // No whole line is left: keep the partial one and read more.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      scan -= start;
      start = 0;
      if (buf.size() > 16 * kInitialBuffer && end < kInitialBuffer) {
        buf.resize(kInitialBuffer, end);  // give back what one huge line took
      }
    }
    if (end == buf.size()) buf.resize(buf.size() * 2, end);
    // Only here, with no whole line left, can the loop block; so only here is
    // the stop's pipe watched beside the input. A partial line is dropped.
    if (stop != nullptr && (stop->requested() || wait_input_or_stop(in_fd, stop->fd()))) break;
    ssize_t n = ::read(in_fd, buf.data() + end, buf.size() - end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_ready(in_fd, POLLIN);
      continue;
    }
    if (n <= 0) {  // end of input (a read error ends it too)
      if (end > start && !skipping) serve(std::string_view(buf.data() + start, end - start));
      break;
    }
    end += static_cast<std::size_t>(n);
  }
  // The close has its own bounded steps (CloseSession waits 1 s at most).
  allow_closing(3.0);
  helper.close();
  return 0;
}

}  // namespace tavro::helper
