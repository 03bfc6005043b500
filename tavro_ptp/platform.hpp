// The driver's one platform-specific seam: what differs between macOS and
// Linux in flushing files, backing large buffers and naming a refused claim.
// Everything else in the driver is plain C++20, POSIX and the USB seam.
#pragma once

#include <optional>
#include <string>

#include "bytes.hpp"

namespace tavro::platform {

// Flushes a file's data to the medium: F_FULLFSYNC on macOS, where fsync only
// hands the data to the drive's cache; fsync elsewhere. False with errno set
// when it fails.
bool flush_to_medium(int fd);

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
