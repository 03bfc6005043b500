// The subcommands of tavro-ptp, the camera driver's command-line tool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "tavro/tavro_ptp.hpp"

namespace tavro::helper {
class StopRequest;
}

namespace tavro::tool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitCamera = 1;  // the camera refused or failed, or none was found
inline constexpr int kExitUsage = 2;   // the command line was wrong or incomplete
// Ctrl-C (SIGINT, SIGTERM, SIGHUP) ended a download before it was done: the
// shell's status for a program that SIGINT ended.
inline constexpr int kExitStopped = 130;

// A command line that names something impossible; exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The camera refused or failed; exit status 1.
class CameraFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A stop signal ended the command before it was done; exit status 130.
class Stopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  // Camera choice and output, shared by every subcommand.
  std::optional<std::int64_t> address;
  std::optional<std::int64_t> bus;
  std::optional<std::string> serial;
  std::string simulated;  // empty: USB; "builtin"; otherwise a camera description file
  bool json = false;
  bool verbose = false;

  // Exposure: settings, capture, capture-download.
  std::optional<std::string> iso;
  std::optional<double> aperture;
  std::optional<std::string> shutter;

  double seconds = 0;                 // bulb
  std::optional<std::string> out;     // liveview, download, capture-download
  bool force = false;                 // liveview, download, capture-download: replace a file
  std::optional<int> count;           // liveview: frames (default 1); tether: shots, then end
  std::optional<std::string> handle;  // download, delete
  bool latest = false;                // download
  // download: raw, jpeg or any (default any); capture-download and tether:
  // both, raw or jpeg (default both; capture-download also takes any).
  std::optional<std::string> format;
  bool confirm = false;                // delete-all, format
  std::optional<std::string> storage;  // delete-all (optional), format (required)
  double wait = 2.0;                   // capture-download: seconds for the card write
  std::string dir;                     // tether: the folder the files land in
  std::optional<double> shoot_every;   // tether: seconds between releases (time-lapse)
  std::optional<std::string> name;     // tether, capture-download: a file-name template
  std::optional<std::string> exec;     // tether: a command run for each file saved
  bool no_wait = false;                // tether: an unplug ends it instead of waiting
  bool delete_after = false;           // tether: each file deleted from the card once saved

  int stop_fd = -1;  // readable once SIGINT/SIGTERM/SIGHUP arrived
  // The same stop as a flag (tether); null where signals keep their default.
  const helper::StopRequest* stop = nullptr;
  bool progress = false;  // draw a progress bar on standard error
  // The driver's last error record, the reason of a failure that no
  // response code explains (kept by the program's log sink).
  const std::string* driver_error = nullptr;
};

// The backend that the options choose: the simulated camera or USB.
std::shared_ptr<usb::Backend> choose_backend(const Options& options);

// Runs one subcommand; returns its exit status. Throws UsageError and
// CameraFailure; the driver's errors pass through.
int run(const std::string& command, const Options& options,
        const std::shared_ptr<usb::Backend>& backend);

// A shutter request in seconds: "1/250", "0.004", "2", "2s", "1/2s".
double parse_exposure_seconds(const std::string& text);
// A handle or storage ID in decimal or 0x hexadecimal.
std::uint32_t parse_id(const std::string& text, const char* what);
// A shutter reading as the camera reports it: "1/250 s", "1 s",
// or for exposures longer than a second the span the reading stands for.
std::string describe_shutter_reading(std::int64_t reading);

}  // namespace tavro::tool
