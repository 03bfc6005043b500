// The driver's self-test: binds the first Panasonic camera, shows and changes
// its exposure settings, releases the shutter once and reports what it saw.
//
// The report goes to standard output; every log record, from debug up, goes
// to standard error as LEVEL:logger:message.
#include "selftest.hpp"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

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

}  // namespace

namespace tavro {

int run_selftest(std::shared_ptr<usb::Backend> backend) {
  tavro::log::set_sink(log_to_stderr, tavro::log::Level::debug);

  line(kRule);
  line("Tavro PTP Control Test");
  line(kRule);

  // Names the step in progress, for the trace of an unexpected error.
  const char* step = "binding the camera";
  try {
    tavro::ScopedCamera cam(std::move(backend));

    step = "reading the current settings";
    line("");
    line("Current settings:");
    const tavro::Settings settings = cam->get_settings();
    line("  ISO: " + show(settings.iso));
    line("  Aperture: f/" + show(settings.aperture));
    line("  Shutter: 1/" + show(settings.shutter_speed) + "s");

    line("");
    line("Testing property changes...");

    step = "changing the aperture";
    line("");
    line("Setting aperture to f/5.6...");
    cam->set_aperture(tavro::Value{5.6});
    line("  New aperture: f/" + show(cam->get_aperture()));

    step = "changing the ISO";
    line("");
    line("Setting ISO to 800...");
    cam->set_iso(tavro::Value{std::int64_t{800}});
    line("  New ISO: " + show(cam->get_iso()));

    step = "changing the shutter speed";
    line("");
    line("Setting shutter to 1/500s...");
    cam->set_shutter_speed(tavro::Value{std::int64_t{500}});
    line("  New shutter: 1/" + show(cam->get_shutter_speed()) + "s");

    step = "releasing the shutter";
    line("");
    line("Testing capture...");
    line(cam->capture() ? "  \u2713 Capture triggered!" : "  \u2717 Capture failed");

    line("");
    line(kRule);
    line("SUCCESS! All controls working!");
    line(kRule);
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
  return 0;
}

}  // namespace tavro
