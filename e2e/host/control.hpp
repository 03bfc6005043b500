// The host's control channel: line commands that change the emulated cameras
// while the program under test runs. One reply line per command line.
//
//   unplug I              camera I leaves the bus
//   replug I              camera I, unplugged, comes back: the same camera
//                         and USB serial under the next free address
//                         ("ok ADDRESS"), with no session open
//   set I KEY=VALUE,...   camera settings, as in a camera description
//   press I               camera I's own shutter button is pressed: a shot
//                         the program did not ask for ("error nothing
//                         stored" when the camera stored none)
//   query I               counters and state of camera I, as KEY=VALUE words
//   objects I             every object of camera I, as HANDLE:NAME:SIZE words
//                         in the order stored
//   digest I HANDLE       "ok SIZE DIGEST": the length and the 64-bit FNV-1a
//                         digest (16 hex digits) of the bytes a download of
//                         the object brings ("error no such object")
//   event I CODE[:MS] [PARAM]...
//                         camera I queues an event (after MS milliseconds)
//                         with these parameters, as for what it does on its
//                         own (transaction ID 0xFFFFFFFF); a PARAM is a
//                         number (0x for hexadecimal), "newest" (the handle
//                         of the camera's newest file) or "folder" (of its
//                         newest folder); "error no such object" when there
//                         is none
//   folder I NAME         camera I opens folder NAME in DCIM on its capture
//                         card, where its next shots go ("ok HANDLE"), as a
//                         body does when a folder is full; no event
//   received CODE         for every camera in order, one COUNT:SECONDS
//                         word: how many commands CODE it received (0x9404:
//                         the release) and when it received the latest, on
//                         the host's wall clock in seconds since the epoch
//                         with microseconds ("0:-" for none); what a bench
//                         reads to see how far apart several bodies were
//                         released
//   submitted CODE        the same, with the time the write carrying the
//                         latest reached this host as a submission, before
//                         umockdev read the client's memory for it (a kernel
//                         has the bytes at that moment; the read over
//                         umockdev's socket is the emulation's own cost)
//   ping                  nothing; answers when the host is up
//   signal NAME           sends SIGNAME (TERM, INT, HUP, KILL) to the program
//   program               "running", or "exited N" once the program has ended
//                         (N: its exit status, 128 + signal when killed)
//
// Replies are "ok" (then the query's words) or "error TEXT".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testbed.hpp"

namespace tavro::e2e {

// The program under test as the control commands see it.
struct ProgramState {
  std::atomic<pid_t> pid{0};         // 0 until started, and again once reaped
  std::atomic<int> exit_status{-1};  // -1 while it runs
};

std::string run_control_command(Testbed& testbed, std::string_view line,
                                ProgramState* program = nullptr);

// Serves the commands that arrive on each descriptor (sockets or pipes that
// both read and write) on a thread of its own, until destroyed.
class ControlServer {
 public:
  ControlServer(Testbed& testbed, std::vector<int> fds, ProgramState* program = nullptr);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  void run();

  Testbed& testbed_;
  std::vector<int> fds_;
  ProgramState* program_;
  int stop_fd_ = -1;  // an eventfd that ends the loop
  std::thread thread_;
};

}  // namespace tavro::e2e
