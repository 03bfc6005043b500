// The one platform-specific seam of the service.
#pragma once

#include <filesystem>

namespace tavro::helper {

// The directory holding the running executable. Throws when it cannot be told.
std::filesystem::path executable_directory();

}  // namespace tavro::helper
