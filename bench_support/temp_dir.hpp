// A new, empty folder of its own for a test or a benchmark, removed with
// everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavro::bench {

class TempDir {
 public:
  // In `parent` (the system's temporary folder unless given), named `prefix`
  // and a unique suffix. Throws std::runtime_error when it cannot be made.
  explicit TempDir(std::string_view prefix = "tavro_test",
                   const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavro::bench
