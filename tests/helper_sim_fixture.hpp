// A Helper bound to a simulated camera, and a readable account of what the
// host put on the wire, shared by the service's session tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "camera.hpp"
#include "command_loop.hpp"
#include "edge.hpp"
#include "eventually.hpp"
#include "sim_backend.hpp"
#include "tavro/json.hpp"
#include "tavro_helper.hpp"

namespace tavro::helper::session_test {

namespace ptp = sim::ptp;

// A JSON value from its text; the test fails on text that does not parse.
inline json::Value J(std::string_view text) {
  std::string error;
  auto v = json::parse(text, &error);
  EXPECT_TRUE(v.has_value()) << text << ": " << error;
  return v ? *v : json::Value();
}

// A file's bytes.
inline sim::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return sim::Bytes(std::istreambuf_iterator<char>(in), {});
}

// The times in a reply line, which differ from run to run, as "T".
inline std::string untimed(const std::string& line) {
  static const std::regex times(R"re("(latency_ms|ms_to_files|ms|confirm_age_s)": [-0-9.e+]+)re");
  return std::regex_replace(line, times, "\"$1\": T");
}

// The "filename" members of a reply, in order.
inline std::vector<std::string> filenames(const std::string& reply) {
  static const std::regex name(R"re("filename": "([^"]*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(reply.begin(), reply.end(), name), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

inline std::uint32_t le32(const sim::Bytes& b, std::size_t at) {
  if (b.size() < at + 4) return 0xDEADBEEF;
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

inline std::string prop_name(std::uint32_t prop) {
  switch (prop) {
    case ptp::PANASONIC_PROP_ISO:
      return "iso";
    case ptp::PANASONIC_PROP_APERTURE:
      return "aperture";
    case ptp::PANASONIC_PROP_SHUTTER:
      return "shutter";
    case ptp::PANASONIC_PROP_DRIVE_MODE:
      return "drive";
    default:
      return std::to_string(prop);
  }
}

// The host's containers as short lines: "set iso 400", "get aperture",
// "release", "bulb start", "open session", ... A property write is one line
// (its command and data container together), with the value as the camera
// decoded it from the data phase (u16 or u32 by the size field).
inline std::vector<std::string> wire(const sim::Record& r) {
  std::vector<std::string> out;
  for (const auto& c : r.host) {
    std::uint32_t p0 = c.params.empty() ? 0 : c.params[0];
    if (c.type == ptp::PTP_USB_CONTAINER_DATA && c.code == ptp::PANASONIC_OC_SetPropertyValue) {
      std::uint32_t size = le32(c.payload, 4);
      std::uint32_t value = size == 2 && c.payload.size() >= 10
                                ? static_cast<std::uint32_t>(c.payload[8] | c.payload[9] << 8)
                                : le32(c.payload, 8);
      out.push_back("set " + prop_name(le32(c.payload, 0)) + " " + std::to_string(value));
      continue;
    }
    if (c.type != ptp::PTP_USB_CONTAINER_COMMAND) {
      out.push_back("container type " + std::to_string(c.type));
      continue;
    }
    switch (c.code) {
      case ptp::PANASONIC_OC_SetPropertyValue:
        break;  // shown with its data phase
      case ptp::PANASONIC_OC_GetPropertyValue:
        out.push_back("get " + prop_name(p0));
        break;
      case ptp::PANASONIC_OC_Capture:
        out.push_back(p0 == ptp::PANASONIC_CAPTURE_SINGLE       ? "release"
                      : p0 == ptp::PANASONIC_CAPTURE_BULB_START ? "bulb start"
                      : p0 == ptp::PANASONIC_CAPTURE_BULB_STOP  ? "bulb stop"
                                                                : "capture " + std::to_string(p0));
        break;
      case ptp::PTP_OC_OpenSession:
        out.push_back("open session");
        break;
      case ptp::PTP_OC_CloseSession:
        out.push_back("close session");
        break;
      case ptp::PTP_OC_GetDeviceInfo:
        out.push_back("device info");
        break;
      case ptp::PTP_OC_GetDevicePropValue:
        out.push_back(p0 == ptp::PTP_DPC_BatteryLevel ? "battery"
                                                      : "device prop " + std::to_string(p0));
        break;
      case ptp::PTP_OC_GetStorageIDs:
        out.push_back("storage ids");
        break;
      case ptp::PTP_OC_GetStorageInfo:
        out.push_back("storage info " + std::to_string(p0));
        break;
      default:
        out.push_back("op " + std::to_string(c.code));
    }
  }
  return out;
}

using test::eventually;

// One simulated camera on its own in-process bus, and the service's Helper
// on it. Pauses of the probe and the hold forms are recorded, not slept.
struct SimSession {
  std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  std::vector<double> sleeps;
  Helper helper;

  explicit SimSession(ProfileProvider profile = {}, sim::UsbIdentity identity = {})
      : helper(backend, std::move(profile)) {
    backend->attach(camera, std::move(identity));
    helper.set_sleeper([this](double s) { sleeps.push_back(s); });
  }

  json::Object connect() { return reply_fields(helper.connect({})); }

  // Connects, then forgets what the connection put on the wire.
  void connect_fresh() {
    connect();
    camera->clear_record();
    sleeps.clear();
  }

  // A "fire" with the members of a request object, made and answered as the
  // command loop makes and answers it.
  json::Object fire(std::string_view request_text) {
    return reply_fields(helper.fire(fire_request(J(request_text))));
  }

  // What one call put on the wire.
  template <typename F>
  std::vector<std::string> wire_of(F&& call) {
    camera->clear_record();
    call();
    return wire(camera->record());
  }

  // One request line through the command loop's handler: its reply line.
  std::string line(std::string_view request) {
    std::string reply;
    handle_line(helper, *backend, request, reply);
    return reply;
  }
};

inline std::string text(const json::Object& o) {
  return json::to_string(json::Value(o));
}

// A command's result as the reply members the command loop writes for it.
template <typename Result>
json::Object fields(const Result& result) {
  return reply_fields(result);
}
template <typename Result>
std::string text(const Result& result) {
  return text(reply_fields(result));
}

}  // namespace tavro::helper::session_test
