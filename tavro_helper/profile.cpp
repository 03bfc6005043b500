// The camera profile provider of the service: a JSON object read from
// camera_profile.json in the service executable's own directory, afresh on
// every call, so that a profile edited while the service runs takes effect
// at the next ISO write. Data only: nothing is loaded or run from it.
#include <fstream>
#include <memory>
#include <sstream>

#include "tavro/platform.hpp"
#include "tavro_helper.hpp"

namespace tavro::helper {

CameraProfile read_camera_profile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("{}: cannot be opened", file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error(fmt::format("{}: cannot be read", file.string()));
  std::string error;
  auto doc = json::parse(text.str(), &error);
  if (!doc) throw std::runtime_error(fmt::format("{}: {}", file.string(), error));
  if (!doc->is_object())
    throw std::runtime_error(fmt::format("{}: not a JSON object", file.string()));
  CameraProfile profile;
  for (const auto& [name, value] : doc->as_object()) {
    ProfileValue v;
    switch (value.type()) {
      case json::Value::Type::boolean:
        v = value.as_bool();
        break;
      case json::Value::Type::integer:
        if (auto i = value.as_integer().to_int64()) {
          v = *i;
        } else {
          v = value.as_integer().to_double();
        }
        break;
      case json::Value::Type::number:
        v = value.as_double();
        break;
      case json::Value::Type::string:
        v = value.as_string();
        break;
      default:
        break;  // null, arrays and objects carry no comparable value
    }
    profile[name] = std::move(v);
  }
  return profile;
}

ProfileProvider camera_profile_provider(const std::filesystem::path& file) {
  // The last fault warned about: a profile that stays broken is reported
  // once, not at every ISO write; a new fault, or the same one after the file
  // was mended, is reported again.
  auto warned = std::make_shared<std::string>();
  return [file, warned] {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      warned->clear();
      throw std::runtime_error(fmt::format("cannot read {}", file.string()));
    }
    try {
      CameraProfile profile = read_camera_profile(file);
      warned->clear();
      return profile;
    } catch (const std::exception& e) {
      if (*warned != e.what()) {
        *warned = e.what();
        log::Logger{"tavro_helper"}.warning("Ignoring the camera profile {}", e.what());
      }
      throw;
    }
  };
}

ProfileProvider service_camera_profile() {
  std::filesystem::path dir;
  try {
    dir = platform::executable_directory();
  } catch (...) {
    return {};  // no provider: every ISO write logs that it proceeds unchecked
  }
  return camera_profile_provider(dir / "camera_profile.json");
}

}  // namespace tavro::helper
