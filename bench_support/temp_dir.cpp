/*
 * Makes a folder through mkdtemp, which writes the unique suffix into the name in place, and
 * deletes the whole tree on destruction, ignoring errors.
 */
#include "temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace tavro::bench {

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& parent) {
  std::string name = (parent / (std::string(prefix) + "_XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp in " + parent.string());
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tavro::bench
