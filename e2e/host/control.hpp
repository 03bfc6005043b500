// The host's control channel: line commands that change the emulated cameras
// while the program under test runs. One reply line per command line.
//
//   unplug I              camera I leaves the bus
//   set I KEY=VALUE,...   camera settings, as in a camera description
//   query I               counters and state of camera I, as KEY=VALUE words
//   ping                  nothing; answers when the host is up
//
// Replies are "ok" (then the query's words) or "error TEXT".
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testbed.hpp"

namespace tavro::e2e {

std::string run_control_command(Testbed& testbed, std::string_view line);

// Serves the commands that arrive on each descriptor (sockets or pipes that
// both read and write) on a thread of its own, until destroyed.
class ControlServer {
 public:
  ControlServer(Testbed& testbed, std::vector<int> fds);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  void run();

  Testbed& testbed_;
  std::vector<int> fds_;
  int stop_fd_ = -1;  // an eventfd that ends the loop
  std::thread thread_;
};

}  // namespace tavro::e2e
