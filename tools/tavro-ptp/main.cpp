// tavro-ptp: the camera driver from the command line, for photographers and
// for developers trying a camera. One subcommand per run; see --help.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "recording_summary.hpp"
#include "simulated_camera_hint.hpp"
#include "stop_signals.hpp"
#include "tavro/json.hpp"
#include "tavro/log.hpp"
#include "tavro/record_options.hpp"

namespace {

using tavro::tool::Options;

constexpr char kDescription[] =
    "tavro-ptp: control a Panasonic camera on USB through the tavro driver.\n"
    "Exit status: 0 success, 1 the camera refused or failed (or none was found),\n"
    "2 a usage error, 130 a download that Ctrl-C ended. Data commands print text, or one JSON "
    "object with --json.";

// Options every camera command takes. They bind the same variables on the
// main command and on each subcommand, so they may come before or after it.
void add_camera_options(CLI::App& app, Options& o, bool with_json = true) {
  // The option is kept so that --serial can exclude it: giving both ends in a parse error, status
  // 2, before a camera is looked for.
  auto* address = app.add_option("--address", o.address, "USB device address of the camera");
  app.add_option("--bus", o.bus, "USB bus number of the camera (with --address)");
  app.add_option("--serial", o.serial, "choose the camera by its USB serial number")
      ->excludes(address);
  // The braces give the value of the bare flag: --simulated-camera stores "builtin",
  // --simulated-camera=cams.txt stores "cams.txt", and leaving it out keeps the empty string,
  // which means USB.
  app.add_flag("--simulated-camera{builtin}", o.simulated,
               "use simulated cameras instead of USB: alone a built-in one that behaves like a "
               "typical body (bus 1, address 5, serial SIM0001), with =FILE those of a camera "
               "description file (format in the README)");
  if (with_json) app.add_flag("--json", o.json, "print one JSON object instead of text");
  app.add_flag("-v,--verbose", o.verbose, "log the driver's steps on standard error");
}

constexpr char kNameHelp[] =
    "name the files by a template: {name} {ext} {serial} {model} {n:W} {date} {time}, e.g. "
    "{date}-{n:4}.{ext} (default {name}.{ext}, the camera's names)";

void add_force_option(CLI::App& app, Options& o) {
  app.add_flag("--force", o.force,
               "replace a file already there (never one that is not a regular file)");
}

using Recording = tavro::usb::RecordRequest;
using tavro::usb::add_record_options;

// The backend, recording when --record or TAVRO_RECORD asks.
std::shared_ptr<tavro::usb::Backend> recorded(std::shared_ptr<tavro::usb::Backend> backend,
                                              const Recording& r) {
  // Only the set-up of the recording is covered. The backend is chosen by the caller before this
  // runs, so errors from that choice keep their own type.
  try {
    return tavro::usb::recording_requested(std::move(backend), r, "tavro-ptp");
  } catch (const std::runtime_error& e) {
    // A plain runtime_error would reach main's last handler and exit with 1, as if the camera had
    // failed; as a UsageError it exits with 2.
    throw tavro::tool::UsageError(e.what());
  }
}

void add_exposure_options(CLI::App& app, Options& o) {
  app.add_option("--iso", o.iso, "ISO: a whole number or auto");
  app.add_option("--aperture", o.aperture, "f-number, e.g. 5.6");
  app.add_option("--shutter", o.shutter, "exposure time in seconds: 1/250, 0.5, 2s");
}

// The driver's log: with -v every record as LEVEL:logger:message, else
// warnings and errors as bare lines, as the service writes them. The last
// error record is kept: it is the reason of a failure that no response code
// explains.
void install_log(bool verbose, std::string& last_error) {
  using tavro::log::Level;
  // The sink keeps last_error by reference, so the string has to live as long as records can
  // arrive; main holds it in its own frame. The flag is copied.
  tavro::log::set_sink(
      [verbose, &last_error](Level level, std::string_view logger, std::string_view message) {
        // Each record of error level or above replaces the one before, so only the latest remains.
        // The text is copied because message is only a view.
        if (level >= Level::error) last_error.assign(message);
        std::string line;
        if (verbose) {
          line = std::string(tavro::log::level_name(level)) + ":" + std::string(logger) + ":";
        }
        line.append(message);
        line += '\n';
        // The prefix, message and newline go out in one call, so the line is handed to stderr
        // whole. The explicit length means the text is not read as a format string.
        std::fwrite(line.data(), 1, line.size(), stderr);
      },
      verbose ? Level::debug : Level::warning);
}

// Every failure is told on standard error; with --json also as one object
// on standard output, {"ok": false, "error": TEXT}, so that a script always
// reads exactly one object.
int fail(int status, const std::string& where, const std::string& text, bool json) {
  // The status is handed back unchanged, so a caller can report and leave in one step: return
  // fail(...).
  std::fprintf(stderr, "%s: %s\n", where.c_str(), text.c_str());
  if (json) {
    const std::string line = tavro::json::to_string(
        tavro::json::Value(tavro::json::Object{{"ok", false}, {"error", text}}));
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Standard output is buffered when it is a pipe or a file; the flush sends the object on now
    // instead of at exit.
    std::fflush(stdout);
  }
  return status;
}

}  // namespace

// Every subcommand with its options, all writing into `o`.
void add_subcommands(CLI::App& app, Options& o, Recording& recording) {
  // Registers a subcommand with the shared camera and recording options and returns it for options
  // of its own. The app owns the object, so the pointer is good only while the app lives. Because
  // at most one subcommand runs, several can write to the same field of `o`: --count serves both
  // liveview and tether.
  auto sub = [&](const char* name, const char* help, bool json = true) {
    CLI::App* s = app.add_subcommand(name, help);
    add_camera_options(*s, o, json);
    add_record_options(*s, recording);
    return s;
  };

  sub("list", "list the Panasonic cameras on USB (bus, address, serial)");
  sub("info", "model, firmware, serial number, battery and drive mode");
  CLI::App* settings =
      sub("settings", "show the exposure settings; change them with --iso, --aperture, --shutter");
  add_exposure_options(*settings, o);
  CLI::App* capture =
      sub("capture", "release the shutter once (optionally setting the exposure first)");
  add_exposure_options(*capture, o);
  CLI::App* bulb =
      sub("bulb", "a bulb exposure of SECONDS; Ctrl-C ends it early and closes the shutter");
  bulb->add_option("SECONDS", o.seconds, "exposure time in seconds")->required();
  // Added singly instead of through add_exposure_options, which would also bring --shutter; the
  // time of a bulb exposure is SECONDS.
  bulb->add_option("--iso", o.iso, "ISO: a whole number or auto");
  bulb->add_option("--aperture", o.aperture, "f-number, e.g. 5.6");
  CLI::App* liveview = sub("liveview", "save live-view JPEG frames");
  liveview->add_option("--out", o.out, "file to write; with --count, numbered PATH_0001.jpg ...")
      ->required();
  // The field is an optional, so a missing --count stays distinct from --count 0, which asks for
  // the endless stream.
  liveview->add_option("--count", o.count,
                       "number of frames (default 1); 0 with --out -: an MJPEG stream on standard "
                       "output until Ctrl-C (ffplay -f mjpeg -, mpv -)");
  add_force_option(*liveview, o);
  sub("storage", "the cards: capacity, free space, free shots");
  sub("ls", "the card's tree with sizes, formats and handles");
  CLI::App* download = sub("download", "download one file by HANDLE, or the newest with --latest");
  auto* handle = download->add_option("HANDLE", o.handle, "object handle (decimal or 0x hex)");
  // HANDLE and --latest shut each other out, but neither is required: a bare "download" passes the
  // parser with o.handle empty and o.latest false.
  download->add_flag("--latest", o.latest, "the newest file on the card")->excludes(handle);
  // Stored as plain text; the parser accepts any word here and does not insist on --latest.
  download->add_option("--format", o.format, "with --latest: raw, jpeg or any (default any)");
  download->add_option("--out", o.out, "file to write (default: the camera's file name)");
  add_force_option(*download, o);
  CLI::App* capdown =
      sub("capture-download", "release the shutter, then download the shot's new files");
  add_exposure_options(*capdown, o);
  capdown->add_option("--format", o.format,
                      "both (every file of the shot: RAW and JPEG), raw, jpeg, or any (the first "
                      "file); default both");
  // Kept so that --name can exclude it, since both decide what the saved files are called.
  auto* capdown_out =
      capdown->add_option("--out", o.out,
                          "file to write (default: the camera's file names); for a shot of "
                          "several files, each takes this name with its own extension");
  capdown->add_option("--name", o.name, kNameHelp)->excludes(capdown_out);
  add_force_option(*capdown, o);
  // The default comes from Options::wait (2.0), not from here; the help text repeats it and must
  // be kept in step.
  capdown->add_option("--wait", o.wait, "seconds for the camera to write the file (default 2)");
  CLI::App* tether = sub("tether",
                         "stay connected and save every shot into DIR as it lands (the camera's "
                         "button, or --shoot-every); Ctrl-C ends");
  tether->add_option("DIR", o.dir, "folder for the files (made when missing)")->required();
  tether->add_option("--format", o.format, "both, raw or jpeg (default both)");
  tether->add_option("--shoot-every", o.shoot_every,
                     "release the shutter every SECONDS (time-lapse), the first at once");
  tether->add_option("--count", o.count,
                     "end once this many shots are saved, each whole (RAW and JPEG)");
  tether->add_option("--name", o.name, kNameHelp);
  tether
      ->add_option("--exec", o.exec,
                   "run CMD (by the shell) with each saved file's path as its last argument, "
                   "one file at a time; a failure is told and tethering goes on")
      ->type_name("CMD");
  tether->add_flag("--no-wait", o.no_wait,
                   "an unplugged camera ends tethering (status 1) instead of being waited for");
  tether->add_flag("--delete-after", o.delete_after,
                   "delete each file from the card once it is saved whole; a file the camera "
                   "will not delete stays there and its line says why");
  sub("count", "the number of files per card slot");
  CLI::App* del = sub("delete", "delete one file by HANDLE");
  del->add_option("HANDLE", o.handle, "object handle (decimal or 0x hex)")->required();
  CLI::App* delall = sub("delete-all", "delete every file in DCIM (needs --confirm)");
  // Not marked required, so the command line parses without it and the command receives o.confirm
  // as false.
  delall->add_flag("--confirm", o.confirm, "really delete");
  // Fills the same field as the STORAGE argument of "format", where it is required; here an empty
  // optional means no storage ID was given.
  delall->add_option("--storage", o.storage, "only this storage ID (decimal or 0x hex)");
  CLI::App* fmt_cmd = sub("format", "format the card STORAGE (needs --confirm)");
  fmt_cmd->add_option("STORAGE", o.storage, "storage ID (decimal or 0x hex), see storage")
      ->required();
  fmt_cmd->add_flag("--confirm", o.confirm, "really erase the card");
  sub("selftest",
      "the driver's self-test on the chosen camera (the first by default): settings, changes, "
      "one release");
}

int main(int argc, char** argv) {
  // With SIGPIPE ignored, writing to a reader that has gone, such as a closed player behind
  // "liveview --out -", fails with an error instead of killing the process, so clean-up code still
  // gets to run.
  std::signal(SIGPIPE, SIG_IGN);
  Options o;
  // Known before the command line is understood, for its own faults.
  bool json_asked = false;
  // o.json cannot be relied on when parsing stops early. For "tavro-ptp nosuch --json" the parse
  // throws, yet this scan has seen the flag and the error still comes out as an object.
  for (int i = 1; i < argc; ++i) json_asked = json_asked || std::string_view(argv[i]) == "--json";

  CLI::App app{kDescription, "tavro-ptp"};
  // The two literals are joined by the compiler, so TAVRO_VERSION must be a macro that expands to
  // a string literal.
  app.set_version_flag("--version", "tavro-ptp " TAVRO_VERSION);
  app.require_subcommand(0, 1);  // none given is answered below, an unknown one by CLI11
  add_camera_options(app, o);
  Recording recording;
  add_record_options(app, recording);

  add_subcommands(app, o, recording);
  std::string summarized;  // the file `recording` summarises
  tavro::tool::add_recording_command(app, summarized);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version by throwing as well, with exit code 0; app.exit prints
    // their text and returns that code.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // A hint, when there is one, follows the parser's message after "; ". The status is always 2,
    // in place of CLI11's own error codes.
    const std::string hint = tavro::sim::simulated_camera_hint(argc, argv, e.what());
    fail(tavro::tool::kExitUsage, "tavro-ptp", e.what() + (hint.empty() ? "" : "; " + hint),
         json_asked);
    std::fprintf(stderr, "Run with --help for more information.\n");
    return tavro::tool::kExitUsage;
  }
  if (app.get_subcommands().empty()) {
    fail(tavro::tool::kExitUsage, "tavro-ptp", "A subcommand is required", json_asked);
    std::fprintf(stderr, "Run with --help for more information.\n");
    return tavro::tool::kExitUsage;
  }
  // require_subcommand allows one at most and the empty case has returned above, so front() is the
  // one that was given.
  const std::string command = app.get_subcommands().front()->get_name();
  const std::string where = "tavro-ptp " + command;
  // Leaves before the log, the signals and the backend are set up, so summarising a recording
  // opens no camera.
  if (command == "recording") return tavro::tool::summarize_recording(summarized);

  std::string driver_error;
  install_log(o.verbose, driver_error);
  o.driver_error = &driver_error;
  // Off when standard error is redirected, so that a log file or pipe does not fill with bar
  // redraws.
  o.progress = isatty(STDERR_FILENO) == 1;
  // A bulb or a run of frames ends cleanly on Ctrl-C: the shutter is closed
  // and the camera released. Other commands keep the default.
  // Tethering ends so too, after the file being saved.
  // A download ends so too, without the file it was writing, and a camera
  // that went silent mid-transfer holds it up for a second at most.
  const bool downloads = command == "download" || command == "capture-download";
  if (command == "bulb" || command == "liveview" || command == "tether" || downloads) {
    try {
      // Set up before the backend is chosen, so a signal that comes while the camera is being
      // opened already counts as a stop request.
      const tavro::helper::StopRequest& stop = tavro::helper::stop_on_signals();
      o.stop = &stop;
      o.stop_fd = stop.fd();
      if (downloads) {
        // Only downloads get this one-second limit; a tether is left to finish the file it is
        // saving.
        tavro::helper::end_after_stop(stop, 1.0,
                                      where +
                                          ": stopped by a signal while the camera was silent; the "
                                          "file being written was removed",
                                      tavro::tool::kExitStopped);
      }
    } catch (const std::exception& e) {
      // Failing to set this up does not stop the command. If stop_on_signals threw, o.stop is
      // still null and o.stop_fd still -1; only tether mentions it.
      if (command == "tether") {
        std::fprintf(stderr, "%s: Ctrl-C cannot end it cleanly: %s\n", where.c_str(), e.what());
      }
    }
  }

  try {
    // Inside the try, so that a failure to choose the camera or start the recording is turned into
    // an exit status like one from the command itself.
    auto backend = recorded(tavro::tool::choose_backend(o), recording);
    return tavro::tool::run(command, o, backend);
  } catch (const tavro::tool::UsageError& e) {
    // UsageError and Stopped derive from std::exception, so their handlers must come before the
    // general one, or both would exit with 1.
    return fail(tavro::tool::kExitUsage, where, e.what(), o.json);
  } catch (const tavro::tool::Stopped& e) {
    return fail(tavro::tool::kExitStopped, where, e.what(), o.json);
  } catch (const std::exception& e) {
    // CameraFailure has no handler of its own: it lands here with the driver's errors, and all of
    // them give status 1.
    return fail(tavro::tool::kExitCamera, where, e.what(), o.json);
  }
}
