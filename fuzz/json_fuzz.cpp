// Fuzz target for the JSON reader and the reply writer.
//
// Threat model: every byte of a request line comes from the host and may be
// anything (a broken host, a hostile one, a binary file piped in). The reader
// must end every input with a value or a fault description, within bounded
// stack, and whatever it accepts the writer must put out as pure ASCII that
// reads back to the same written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavro/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  std::optional<tavro::json::Value> value = tavro::json::parse(text, &error);
  if (!value) {
    if (error.find(" column ") == std::string::npos) std::abort();
    return 0;
  }
  std::string once = tavro::json::to_string(*value);
  for (char c : once) {
    if (c < 0x20 || c > 0x7E) std::abort();
  }
  std::optional<tavro::json::Value> again = tavro::json::parse(once, &error);
  if (!again || tavro::json::to_string(*again) != once) std::abort();
  return 0;
}
