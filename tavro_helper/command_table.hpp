// The commands this build answers, in one table: the command loop
// dispatches through it, "hello" lists it and --help describes it, so that a
// command is added in one place.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "tavro/json.hpp"

namespace tavro::usb {
class Backend;
}

namespace tavro::helper {

class Helper;

struct CommandEntry {
  std::string_view name;
  // Makes the command's request from the request line's members (the edge),
  // runs it and gives the reply's members after "id" and "ok". Null for
  // "quit", which the loop answers itself before it ends.
  json::Object (*run)(Helper& helper, usb::Backend& backend, const json::Value& request);
  std::string_view help;  // one line for --help
};

// Every command, in the order "hello" lists them.
std::span<const CommandEntry> command_table();
// The command named `name`, or nullptr.
const CommandEntry* find_command(std::string_view name);
// The commands for --help: their names on one line, then one line each.
std::string commands_help();

// The "hello" fields: "version" (the project's version) and "commands".
json::Object hello();

}  // namespace tavro::helper
