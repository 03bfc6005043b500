#include "tavro/record_request.hpp"

#include <cstdio>
#include <cstdlib>

#include "tavro/usb_record.hpp"

namespace tavro::usb {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

std::shared_ptr<Backend> recording_requested(std::shared_ptr<Backend> backend,
                                             const RecordRequest& request,
                                             const std::string& program) {
  std::string path = request.path;
  if (path.empty()) {
    const char* env = std::getenv("TAVRO_RECORD");
    if (env == nullptr || *env == '\0') return backend;
    path = env;
  }
  RecordOptions options;
  options.application = program + " " TAVRO_VERSION;
  options.anonymous = request.anonymous;
  if (request.limit_mb >= 0) {
    options.data_limit = static_cast<std::uint64_t>(request.limit_mb * kMiB);
  }
  if (request.max_size_mb >= 0) {
    options.max_size = static_cast<std::uint64_t>(request.max_size_mb * kMiB);
  }
  auto recording = recording_backend(std::move(backend), path, std::move(options));
  if (const std::string written = recording_file(*recording); written != path) {
    std::fprintf(stderr, "%s: recording to %s\n", program.c_str(), written.c_str());
  }
  return recording;
}

}  // namespace tavro::usb
