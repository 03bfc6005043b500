// The one platform-specific seam of the driver and the service: what differs
// between macOS and Linux in finding the executable, flushing files, backing
// large buffers, waiting for events and naming a refused claim. Everything
// else is plain C++20, POSIX and the USB seam.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tavro/bytes.hpp"

namespace tavro::platform {

// The directory holding the running executable. Throws when it cannot be told.
std::filesystem::path executable_directory();

// Flushes a file's data to the medium: F_FULLFSYNC on macOS, where fsync only
// hands the data to the drive's cache; fsync elsewhere. False with errno set
// when it fails.
bool flush_to_medium(int fd);

// Renames `from` to `to` only if nothing is named `to`, in one step, so that
// two writers never take the same name: 0 when done, EEXIST when the name
// is taken, or the errno of another failure. RENAME_NOREPLACE on Linux,
// RENAME_EXCL on macOS; where the file system offers neither, a hard link
// and an unlink; where it has no hard links either (FAT), the name is first
// claimed by creating an empty file there, then the file renamed over it.
int rename_no_replace(const std::string& from, const std::string& to);

// Asks the kernel to back a large buffer with huge pages (Linux); an advice
// that changes nothing where it is not offered.
void advise_huge_pages(Bytes& buffer);

// The words for a claim of the camera's interface that the system refused
// with `usb_code`, where the refusal has a known cause on this platform:
// on macOS an access error means that the camera daemons, Image Capture or
// Photos hold the camera. Otherwise nothing, and the USB error passes on.
std::optional<std::string> claim_refused_message(int usb_code);

// The text itself, for any platform (tests read it on Linux).
std::string camera_held_message(int usb_code);

}  // namespace tavro::platform
