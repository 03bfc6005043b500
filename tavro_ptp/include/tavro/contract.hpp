// Texts that are contract: words a host matches, or that the service's
// replies and the driver's errors are known by. Each says where it comes
// from in the behaviour callers rely on. Every other text of the system is
// ours to word better, and stays where it is used.
#pragma once

#include <string_view>

namespace tavro::contract {

// ---- the request line ----

// An unparsable line is answered, without "id", with this before the JSON
// reader's account of the fault.
inline constexpr std::string_view kBadJson = "bad json: ";
// A "cmd" that names no command: "unknown cmd {cmd}", where {cmd} is the text
// as it came, a number in the reply's number form, or one of the words below.
inline constexpr std::string_view kUnknownCommand = "unknown cmd ";
inline constexpr std::string_view kCommandMissing = "None";  // missing or null
inline constexpr std::string_view kTrue = "True";
inline constexpr std::string_view kFalse = "False";

// The JSON reader's account of a fault, each followed by
// ": line L column C (char N)", counted in characters from 1 (the char from
// 0). The words are those of the reference JSON reader whose replies hosts
// were written against.
namespace json_fault {
inline constexpr const char* kExpectingValue = "Expecting value";
inline constexpr const char* kExtraData = "Extra data";
inline constexpr const char* kExpectingComma = "Expecting ',' delimiter";
inline constexpr const char* kExpectingColon = "Expecting ':' delimiter";
inline constexpr const char* kExpectingName = "Expecting property name enclosed in double quotes";
inline constexpr const char* kUnterminatedString = "Unterminated string starting at";
inline constexpr const char* kControlCharacter = "Invalid control character at";
inline constexpr const char* kBadUnicodeEscape = "Invalid \\uXXXX escape";
inline constexpr const char* kBadEscape = "Invalid \\escape";
}  // namespace json_fault

// ---- exposure ----

// A shutter denominator of 0 fails as the division of 1 by it would, before
// anything is sent.
inline constexpr const char* kDivisionByZero = "float division by zero";

}  // namespace tavro::contract
