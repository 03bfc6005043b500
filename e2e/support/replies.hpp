// Helpers for reading replies. The service's reply lines have timing fields
// that cannot be known in advance: the value of each such member is replaced
// by a placeholder, after checking that it is written as a double, and the
// rest of the line is then compared byte for byte. The emulated host's
// control channel answers with the times its cameras received a command.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::e2e {

// Replaces the value of every "latency_ms" with <ms> and of every
// "confirm_age_s" with <s>. A value not written as a double (digits with a
// point or an exponent) is left alone, so the comparison then fails.
std::string mask_timing(std::string_view line);

// The whole number after `"key": ` in the line, or -1 when there is none.
long long number_member(std::string_view line, std::string_view key);

// One camera's word of the host's "received CODE" or "submitted CODE" reply.
struct CommandTimes {
  long count = 0;                 // commands CODE so far
  double seconds = std::nan("");  // since the epoch, of the latest; NaN for none
};

// The words of such a reply, a camera each, or nullopt when the reply is not
// "ok" followed by COUNT:SECONDS words.
std::optional<std::vector<CommandTimes>> command_times(std::string_view reply);

}  // namespace tavro::e2e
