// The driver's self-test: binds the chosen Panasonic camera (the first by
// default), shows and changes its exposure settings, releases the shutter
// once and reports what it saw.
//
// The report goes to standard output; every log record, from debug up, goes
// to standard error as LEVEL:logger:message, among them the one naming the
// camera tested.
#include "selftest.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "tavro/log.hpp"
#include "tavro/tavro_ptp.hpp"
#include "tavro/text.hpp"

namespace {

void line(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void log_to_stderr(tavro::log::Level level, std::string_view logger, std::string_view message) {
  std::string out;
  out.reserve(logger.size() + message.size() + 16);
  out += tavro::log::level_name(level);
  out += ':';
  out += logger;
  out += ':';
  out += message;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string show(const std::optional<tavro::IsoReading>& iso) {
  if (!iso) return "None";
  if (const auto* n = std::get_if<std::int64_t>(&*iso)) return std::to_string(*n);
  return std::get<std::string>(*iso);
}

std::string show(const std::optional<double>& v) {
  return v ? tavro::format_double(*v) : std::string("None");
}

std::string show(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : std::string("None");
}

const std::string kRule(60, '=');

// The camera the choice names, bound with session 1 open; closed on leaving.
// A failure on entry passes on and nothing is closed.
class ChosenCamera {
 public:
  ChosenCamera(std::shared_ptr<tavro::usb::Backend> backend, const tavro::CameraChoice& choice)
      : cam_(backend) {
    std::optional<tavro::Value> address, bus;
    if (choice.address) address = tavro::Value{*choice.address};
    if (choice.bus) bus = tavro::Value{*choice.bus};
    if (choice.usb_serial) {
      bool found = false;
      for (const tavro::CameraListing& listed : tavro::list_cameras(*backend)) {
        if (listed.usb_serial != choice.usb_serial) continue;
        address = tavro::Value{std::int64_t{listed.address}};
        bus = tavro::Value{std::int64_t{listed.bus}};
        found = true;
        break;
      }
      if (!found) {
        throw tavro::TavroPTPError("No Panasonic camera with USB serial " + *choice.usb_serial +
                                   " found on USB");
      }
    }
    cam_.connect(address, bus);
    cam_.open_session();
  }
  ~ChosenCamera() { cam_.close(); }
  ChosenCamera(const ChosenCamera&) = delete;
  ChosenCamera& operator=(const ChosenCamera&) = delete;
  tavro::TavroPTP* operator->() { return &cam_; }
  tavro::TavroPTP& operator*() { return cam_; }

 private:
  tavro::TavroPTP cam_;
};

// The self-test's own records: which body was tested.
constexpr tavro::log::Logger selftest_log{"tavro_selftest"};

// Which body is under test: its model and serial number from its device
// information, as a record of the run beside the driver's (the report keeps
// its fixed lines). A courtesy: a camera that cannot tell is still tested,
// and a USB fault shows in the step that needs the camera next.
std::string identity(tavro::TavroPTP& cam) {
  std::optional<tavro::DeviceInfo> info;
  try {
    info = cam.get_device_info();
  } catch (const tavro::usb::UsbError&) {
  }
  if (!info) return "Camera: unknown (no device information)";
  return "Camera: " + (info->model.empty() ? std::string("unknown model") : info->model) +
         " serial " + (info->serial_number.empty() ? std::string("unknown") : info->serial_number);
}

// The values the test sets, and expects to read back.
constexpr double kAperture = 5.6;
constexpr std::int64_t kIso = 800;
constexpr std::int64_t kShutter = 500;

}  // namespace

namespace tavro {

int run_selftest(std::shared_ptr<usb::Backend> backend, const CameraChoice& choice) {
  tavro::log::set_sink(log_to_stderr, tavro::log::Level::debug);

  line(kRule);
  line("Tavro PTP Control Test");
  line(kRule);

  // Names the step in progress, for the trace of an unexpected error.
  const char* step = "binding the camera";
  try {
    ChosenCamera cam(std::move(backend), choice);

    step = "reading the camera's identity";
    selftest_log.info("{}", identity(*cam));

    step = "reading the current settings";
    line("");
    line("Current settings:");
    const tavro::Settings settings = cam->get_settings();
    line("  ISO: " + show(settings.iso));
    line("  Aperture: f/" + show(settings.aperture));
    line("  Shutter: 1/" + show(settings.shutter_speed) + "s");

    line("");
    line("Testing property changes...");

    // A control works when the camera reads back the value it was given;
    // what each write answered is in the log.
    std::vector<const char*> failed;

    step = "changing the aperture";
    line("");
    line("Setting aperture to f/5.6...");
    cam->set_aperture(tavro::Value{kAperture});
    const std::optional<double> aperture = cam->get_aperture();
    line("  New aperture: f/" + show(aperture));
    if (aperture != kAperture) failed.push_back("aperture");

    step = "changing the ISO";
    line("");
    line("Setting ISO to 800...");
    cam->set_iso(tavro::Value{kIso});
    const std::optional<tavro::IsoReading> iso = cam->get_iso();
    line("  New ISO: " + show(iso));
    if (!iso || *iso != tavro::IsoReading{kIso}) failed.push_back("ISO");

    step = "changing the shutter speed";
    line("");
    line("Setting shutter to 1/500s...");
    cam->set_shutter_speed(tavro::Value{kShutter});
    const std::optional<std::int64_t> shutter = cam->get_shutter_speed();
    line("  New shutter: 1/" + show(shutter) + "s");
    if (shutter != kShutter) failed.push_back("shutter");

    step = "releasing the shutter";
    line("");
    line("Testing capture...");
    const bool captured = cam->capture();
    line(captured ? "  \u2713 Capture triggered!" : "  \u2717 Capture failed");
    if (!captured) failed.push_back("capture");

    line("");
    line(kRule);
    if (failed.empty()) {
      line("SUCCESS! All controls working!");
    } else {
      std::string verdict = "FAILED! Not working: ";
      for (std::size_t i = 0; i < failed.size(); ++i) {
        if (i > 0) verdict += ", ";
        verdict += failed[i];
      }
      line(verdict);
    }
    line(kRule);
    return failed.empty() ? 0 : 1;
  } catch (const tavro::TavroPTPError& e) {
    // The camera is closed by now: the scope was left before this handler.
    line("");
    line(std::string("Error: ") + e.what());
  } catch (const std::exception& e) {
    line("");
    line(std::string("Unexpected error: ") + e.what());
    std::fprintf(stderr, "Trace (most recent step last):\n  while %s\n%s: %s\n", step,
                 typeid(e).name(), e.what());
  }
  return 1;
}

}  // namespace tavro
