/*
 * Keeps the service's commands in one constant table, from which lookup, the help text and the
 * "hello" reply are all derived, so an added entry appears in all three. Small adapters give
 * Helper's methods the common signature that the table needs: they parse the request where there
 * is one, call the method and turn its result into reply fields. The table holds no mutable state.
 */
#include "command_table.hpp"

#include <algorithm>
#include <array>

#include "edge.hpp"
#include "tavro_helper.hpp"

namespace tavro::helper {

namespace {

// A command whose request the edge makes from the line: `Parse` makes it,
// `Handle` runs it on the service.
template <auto Parse, auto Handle>
json::Object with_request(Helper& helper, usb::Backend&, const json::Value& request) {
  // Parse finishes before the method is entered, so a request that Parse rejects by throwing
  // leaves the helper untouched.
  return reply_fields((helper.*Handle)(Parse(request)));
}

// A command that takes no members.
template <auto Handle>
json::Object without_request(Helper& helper, usb::Backend&, const json::Value&) {
  return reply_fields((helper.*Handle)());
}

// Works on the backend alone, so it needs nothing from the helper.
json::Object list(Helper&, usb::Backend& backend, const json::Value&) {
  return {{"devices", list_devices(backend)}};
}

json::Object hello_command(Helper&, usb::Backend&, const json::Value&) { return hello(); }

// Entry order is the order shown in the help and in "hello". "quit" has no function because the
// command loop answers it before looking anything up; code that calls `run` must check it for
// null.
constexpr std::array kTable = {
    CommandEntry{"list", list, "the cameras on USB, with their address, bus and USB serial"},
    CommandEntry{"connect", with_request<connect_request, &Helper::connect>,
                 "binds a camera and opens its session"},
    CommandEntry{"status", without_request<&Helper::status>,
                 "the camera's exposure settings, battery and confirmations"},
    CommandEntry{"fire", with_request<fire_request, &Helper::fire>,
                 "sets what changed and releases: single, held, bulb, burst, at an instant"},
    CommandEntry{"manual_check", without_request<&Helper::manual_check>,
                 "whether the camera is in manual exposure and its settings"},
    CommandEntry{"storage", without_request<&Helper::storage>,
                 "the free space of the camera's cards"},
    CommandEntry{"hello", hello_command, "the version and these commands"},
    CommandEntry{"shoot", with_request<shoot_request, &Helper::shoot>,
                 "releases and saves the shot's files into a folder"},
    CommandEntry{"download", with_request<download_request, &Helper::download>,
                 "one object of the card to a file"},
    CommandEntry{"files", with_request<files_request, &Helper::files>,
                 "the newest files of the card"},
    CommandEntry{"liveview", with_request<liveview_request, &Helper::liveview>,
                 "one live-view frame, to a file or in the reply"},
    CommandEntry{"import", with_request<import_request, &Helper::import>,
                 "saves every shot stored since connect that no shoot took"},
    CommandEntry{"quit", nullptr, "closes the camera and ends the service"},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

// The match is exact and case-sensitive, and an unknown name gives nullptr. The pointer refers
// into the constant table, so it stays valid and must not be freed.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& c : kTable) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string commands_help() {
  std::string out = "Commands:";
  for (const CommandEntry& c : kTable) {
    out += ' ';
    out += c.name;
    // Comparing addresses finds the last entry only because `c` is a reference into the table; a
    // copy would never match.
    if (&c != &kTable.back()) out += ',';
  }
  out += "\n(\"hello\" answers with this list; the README has every member):\n";
  std::size_t width = 0;
  for (const CommandEntry& c : kTable) width = std::max(width, c.name.size());
  for (const CommandEntry& c : kTable) {
    out += "  ";
    out += c.name;
    // Pads names to a common column: "manual_check" sets the width to 12, so "list" is followed by
    // 12 - 4 + 2 = 10 spaces.
    out.append(width - c.name.size() + 2, ' ');
    out += c.help;
    out += '\n';
  }
  return out;
}

json::Object hello() {
  json::Array commands;
  // Lists "quit" too, although its entry has no function.
  for (const CommandEntry& c : kTable) commands.emplace_back(std::string(c.name));
  return {{"version", TAVRO_VERSION}, {"commands", std::move(commands)}};
}

}  // namespace tavro::helper
