// The JSON reader and the reply writer.
#include "tavro/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tavro::json {
namespace {

// Pins down the JSON reader and writer against each other. Tables of cases feed three
// parameterized suites: a Value to its written text, text to a type and its rewritten form, and
// bad text to an exact error message. Plain tests cover what a table cannot show: huge integers,
// repeated members, the nesting limit, reuse of a value's storage and views that end mid-buffer.
// Reader tests mostly go through parse_ok and compare the result as written by to_string, so a
// fault in the writer can also fail them.
struct WriteCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Built from the literal in each case, whose C++ type picks the JSON type: 8.0 is written "8.0",
  // but 42 is written "42".
  Value value;
  std::string expected;
};

class WriteForm : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteForm, WritesTheReplyForm) {
  EXPECT_EQ(to_string(GetParam().value), GetParam().expected);
}

// Too long for a 64-bit integer, which holds at most 19 or 20 digits, so the case passes only if
// the digits are kept as text.
const std::string k30Digits = "123456789012345678901234567890";

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteForm,
    ::testing::Values(
        WriteCase{"eight", 8.0, "8.0"}, WriteCase{"fraction", 13.25, "13.25"},
        WriteCase{"small_positional", 0.0001, "0.0001"},
        WriteCase{"small_exponent", 1e-05, "1e-05"},
        WriteCase{"exponent_fraction", 2.5e-07, "2.5e-07"}, WriteCase{"large", 1e16, "1e+16"},
        WriteCase{"large_digits", 1.2345678901234568e+16, "1.2345678901234568e+16"},
        WriteCase{"below_large", 9999999999999998.0, "9999999999999998.0"},
        WriteCase{"negative_zero", -0.0, "-0.0"},
        WriteCase{"nan", std::numeric_limits<double>::quiet_NaN(), "NaN"},
        WriteCase{"infinity", std::numeric_limits<double>::infinity(), "Infinity"},
        WriteCase{"minus_infinity", -std::numeric_limits<double>::infinity(), "-Infinity"},
        WriteCase{"whole", 42, "42"}, WriteCase{"negative_whole", -7, "-7"},
        WriteCase{"thirty_digits", Integer{k30Digits}, k30Digits}, WriteCase{"true", true, "true"},
        WriteCase{"false", false, "false"}, WriteCase{"null", nullptr, "null"},
        WriteCase{"emoji", "\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
        WriteCase{"latin_and_euro", "\xC3\xA9\xE2\x82\xAC", "\"\\u00e9\\u20ac\""},
        WriteCase{"two_char_escapes", "\"\\\n\r\t\b\f", "\"\\\"\\\\\\n\\r\\t\\b\\f\""},
        WriteCase{"controls_and_del", std::string("\x00\x01\x1f\x7f", 4),
                  "\"\\u0000\\u0001\\u001f\\u007f\""},
        WriteCase{"solidus_and_printable", "a/b ~", "\"a/b ~\""},
        WriteCase{"stray_byte",
                  "a\xFF"
                  "b",
                  "\"a\\ufffdb\""},
        WriteCase{"truncated_sequence", "\xE2\x82", "\"\\ufffd\\ufffd\""},
        WriteCase{"overlong_slash", "\xC0\xAF", "\"\\ufffd\\ufffd\""},
        WriteCase{"beyond_unicode", "\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        WriteCase{"lone_surrogate_form", "\xED\xA0\x80", "\"\\ud800\""},
        WriteCase{"empty_containers", Object{{"o", Object{}}, {"a", Array{}}},
                  "{\"o\": {}, \"a\": []}"},
        WriteCase{"nested", Object{{"b", 1}, {"a", Array{true, nullptr, 2.5, "x"}}},
                  "{\"b\": 1, \"a\": [true, null, 2.5, \"x\"]}"},
        WriteCase{"escaped_key", Object{{"k\xC3\xA9\"", 1}}, "{\"k\\u00e9\\\"\": 1}"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// A failed parse is recorded with its text and message, then a default Value is returned so the
// caller goes on. ASSERT_TRUE cannot be used here, since it needs a function returning void.
Value parse_ok(std::string_view text) {
  std::string error;
  std::optional<Value> v = parse(text, &error);
  EXPECT_TRUE(v.has_value()) << text << ": " << error;
  return v ? std::move(*v) : Value();
}

TEST(JsonRead, NonFiniteLiteralsAreDoubles) {
  Value nan = parse_ok("NaN");
  ASSERT_TRUE(nan.is_double());
  // NaN compares unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(nan.as_double()));
  Value inf = parse_ok("Infinity");
  ASSERT_TRUE(inf.is_double());
  EXPECT_EQ(inf.as_double(), std::numeric_limits<double>::infinity());
  Value minus = parse_ok("-Infinity");
  ASSERT_TRUE(minus.is_double());
  EXPECT_EQ(minus.as_double(), -std::numeric_limits<double>::infinity());
}

TEST(JsonRead, WholeNumbersKeepEveryDigit) {
  // 400 nines lie far beyond the largest double, about 1.8e308. The digits must survive intact
  // while to_int64 gives nothing and to_double goes to minus infinity.
  std::string big = "-" + std::string(400, '9');
  Value v = parse_ok(big);
  ASSERT_TRUE(v.is_integer());
  EXPECT_EQ(v.as_integer().digits, big);
  EXPECT_EQ(v.as_integer().to_int64(), std::nullopt);
  EXPECT_EQ(v.as_integer().to_double(), -std::numeric_limits<double>::infinity());

  Value max = parse_ok("9223372036854775807");
  EXPECT_EQ(max.as_integer().to_int64(), std::numeric_limits<std::int64_t>::max());
  // One past the largest int64 must give nothing rather than wrap to a negative number.
  EXPECT_EQ(parse_ok("9223372036854775808").as_integer().to_int64(), std::nullopt);
  EXPECT_EQ(parse_ok("-42").as_integer().to_int64(), -42);
  // A whole-number zero drops its sign, unlike the double -0.0, which is written with it.
  EXPECT_EQ(parse_ok("-0").as_integer().digits, "0");
}

struct ReadCase {
  const char* text;
  Value::Type type;
  std::string written;  // the value in the reply form
};

class ReadValue : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadValue, ReadsTheValue) {
  Value v = parse_ok(GetParam().text);
  EXPECT_EQ(v.type(), GetParam().type) << GetParam().text;
  EXPECT_EQ(to_string(v), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadValue,
    ::testing::Values(
        ReadCase{"1e2", Value::Type::number, "100.0"}, ReadCase{"1.50", Value::Type::number, "1.5"},
        ReadCase{"-2.5E-3", Value::Type::number, "-0.0025"},
        ReadCase{"1e400", Value::Type::number, "Infinity"},
        ReadCase{"-1e400", Value::Type::number, "-Infinity"},
        ReadCase{"1e-400", Value::Type::number, "0.0"}, ReadCase{"0.1", Value::Type::number, "0.1"},
        ReadCase{"1.0000000000000000000000000000000000000000000000000000000000000000000001",
                 Value::Type::number, "1.0"},
        ReadCase{"0", Value::Type::integer, "0"},
        ReadCase{" \t\r\n true \n", Value::Type::boolean, "true"},
        ReadCase{"null", Value::Type::null, "null"},
        ReadCase{"\"\\ud83d\\ude00\"", Value::Type::string, "\"\\ud83d\\ude00\""},
        ReadCase{"\"\\u00E9\\/\\b\"", Value::Type::string, "\"\\u00e9/\\b\""},
        ReadCase{"\"\\ud800x\"", Value::Type::string, "\"\\ud800x\""},
        ReadCase{"\"\\udc00\\ud800\"", Value::Type::string, "\"\\udc00\\ud800\""},
        ReadCase{"\"\x7f\xC3\xA9\"", Value::Type::string, "\"\\u007f\\u00e9\""},
        ReadCase{"\"a\xFF\xC3\"", Value::Type::string, "\"a\\ufffd\\ufffd\""},
        ReadCase{"\"\xED\xA0\x80\xF0\x9F\x98\x80\"", Value::Type::string,
                 "\"\\ufffd\\ufffd\\ufffd\\ud83d\\ude00\""},
        ReadCase{"{\"\xFF\": 1, \"\xFE\": 2}", Value::Type::object, "{\"\\ufffd\": 2}"},
        ReadCase{"[1, [2, {}], []]", Value::Type::array, "[1, [2, {}], []]"},
        ReadCase{"{\"a\":1,\"b\":2,\"a\":3}", Value::Type::object, "{\"a\": 3, \"b\": 2}"},
        ReadCase{"{\"a\": {\"x\": 1}, \"a\": {\"y\": 2}}", Value::Type::object,
                 "{\"a\": {\"y\": 2}}"}));

TEST(JsonRead, RepeatedMembersOfALargeObjectKeepFirstPlaceAndLastValue) {
  // Enough members that the reader cannot resolve repeats by a short scan.
  std::string text = "{";
  for (int i = 0; i < 40; ++i)
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // Repeats a middle, the last and the first key, each with a value of another type, so a repeat
  // that was appended or ignored would show.
  text += "\"k3\": \"last\", \"k39\": null, \"k0\": [0]}";
  Value v = parse_ok(text);
  const Object& members = v.as_object();
  // Must stop the test on a mismatch, since the lines below index up to members[39].
  ASSERT_EQ(members.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(members[i].first, "k" + std::to_string(i));
  EXPECT_EQ(to_string(members[0].second), "[0]");
  EXPECT_EQ(to_string(members[1].second), "1");
  EXPECT_EQ(to_string(members[3].second), "\"last\"");
  EXPECT_TRUE(members[39].second.is_null());
  // Compares addresses: find must point at the stored member itself, not at a copy or at a dropped
  // duplicate.
  EXPECT_EQ(v.find("k3"), &members[3].second);
  EXPECT_EQ(v.find("nope"), nullptr);
  EXPECT_EQ(parse_ok("[1]").find("k3"), nullptr);
}

TEST(JsonRead, NestingUpToTheLimitIsRead) {
  std::string text = std::string(1000, '[') + std::string(1000, ']');
  Value v = parse_ok(text);
  int depth = 0;
  const Value* p = &v;
  // Walks down the first elements and stops at the innermost array, which is empty and not
  // counted. That is why 1000 brackets give a depth of 999.
  while (p->is_array() && !p->as_array().empty()) {
    p = &p->as_array()[0];
    ++depth;
  }
  EXPECT_EQ(depth, 999);
}

TEST(JsonRead, DeeperNestingIsAFaultNotACrash) {
  // One level past the limit, then two far deeper texts that are never closed. Those must report
  // the depth and not a missing bracket, so the limit has to act while brackets are being opened.
  for (const std::string& text :
       {std::string(1001, '[') + std::string(1001, ']'), std::string(100000, '['), [] {
          std::string s;
          for (int i = 0; i < 100000; ++i) s += "{\"a\": [";
          return s;
        }()}) {
    std::string error;
    EXPECT_EQ(parse(text, &error), std::nullopt);
    // rfind with position 0 tests for a prefix; the column is left open because it differs between
    // the texts.
    EXPECT_EQ(error.rfind("Nesting too deep: line 1 column ", 0), 0u) << error;
  }
}

struct FaultCase {
  const char* text;
  const char* error;
};

class ReadFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ReadFault, NamesTheFaultAndItsColumn) {
  std::string error;
  EXPECT_EQ(parse(GetParam().text, &error), std::nullopt);
  EXPECT_EQ(error, GetParam().error);
  // Read into the storage of the request before it: the same fault, and
  // nothing of either request left.
  Value reused = parse_ok(R"({"id": 1, "cmd": "status"})");
  std::string reused_error;
  // The target already holds an object here, so a failed read must clear it to null rather than
  // leave old or half-read members.
  EXPECT_FALSE(parse_into(GetParam().text, reused, &reused_error));
  EXPECT_EQ(reused_error, GetParam().error);
  EXPECT_TRUE(reused.is_null());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFault,
    ::testing::Values(
        FaultCase{"", "Expecting value: line 1 column 1 (char 0)"},
        FaultCase{"hello", "Expecting value: line 1 column 1 (char 0)"},
        FaultCase{"[1,]", "Expecting value: line 1 column 4 (char 3)"},
        FaultCase{"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        FaultCase{"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        FaultCase{"{1: 2}",
                  "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        FaultCase{"{\"a\": 1,}",
                  "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
        FaultCase{"{\"a\": 1", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
        FaultCase{"  \"abc", "Unterminated string starting at: line 1 column 3 (char 2)"},
        FaultCase{"\"abc\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
        FaultCase{"\"a\\x\"", "Invalid \\escape: line 1 column 3 (char 2)"},
        FaultCase{"\"\\u12g4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        FaultCase{"\"\\ud83d\\u12\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
        FaultCase{"\"a\x01\"", "Invalid control character at: line 1 column 3 (char 2)"},
        FaultCase{"1 2", "Extra data: line 1 column 3 (char 2)"},
        FaultCase{"01", "Extra data: line 1 column 2 (char 1)"},
        FaultCase{"1.", "Extra data: line 1 column 2 (char 1)"},
        FaultCase{"1e+", "Extra data: line 1 column 2 (char 1)"},
        FaultCase{"-", "Expecting value: line 1 column 1 (char 0)"},
        FaultCase{"-NaN", "Expecting value: line 1 column 1 (char 0)"},
        FaultCase{"Inf", "Expecting value: line 1 column 1 (char 0)"},
        FaultCase{"nul", "Expecting value: line 1 column 1 (char 0)"},
        FaultCase{"+1", "Expecting value: line 1 column 1 (char 0)"},
        FaultCase{"\"\xC3\xA9\" x", "Extra data: line 1 column 5 (char 4)"},
        FaultCase{"[\n1\n,,]", "Expecting value: line 3 column 2 (char 5)"}));

// Line after line into one value: each reads as parse() reads it, an object
// into the storage of the one before, and a value that shares that storage
// keeps what it held.
TEST(JsonRead, LinesReadIntoOneValueReadAsEachAlone) {
  const char* lines[] = {
      R"({"id": 1, "cmd": "fire", "iso": 400, "aperture": 5.6})",
      R"({"id": "two", "cmd": "shoot", "dir": "/a/folder/with/a/long/name", "name": "{n:4}.{ext}"})",
      R"({"cmd": "a", "cmd": "b", "x": [1, {"y": null}]})",
      R"({})",
      R"([1, 2])",
      R"({"id": 5, "cmd": "status"})",
  };
  Value value;
  // Address of the object read from the previous line, or null when that line held none.
  const Object* storage = nullptr;
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    std::string error;
    ASSERT_TRUE(parse_into(line, value, &error)) << error;
    // Compared with a fresh parse, so members left over from a longer earlier line would show,
    // above all at {}.
    EXPECT_EQ(to_string(value), to_string(parse_ok(line)));
    if (value.is_object()) {
      if (storage != nullptr) {
        EXPECT_EQ(&value.as_object(), storage);
      }
      storage = &value.as_object();
    } else {
      // The array took the object's place, so the next object may live at a new address.
      storage = nullptr;
    }
  }

  const Value kept = value;  // shares the storage
  // With kept sharing the storage, this read must not write in place, or kept would change too.
  // The error pointer may be null.
  ASSERT_TRUE(parse_into(R"({"id": 6, "cmd": "quit"})", value, nullptr));
  EXPECT_EQ(to_string(kept), R"({"id": 5, "cmd": "status"})");
  EXPECT_EQ(to_string(value), R"({"id": 6, "cmd": "quit"})");
}

TEST(JsonRead, NumberTextEndsWhereTheViewEnds) {
  // Digits that follow in memory but lie outside the view must not be read.
  std::string buffer = "[2.5]999";
  // The view ends at the closing bracket; reading on into 999 would be a fault for extra data.
  std::string_view text(buffer.data(), 5);
  EXPECT_EQ(to_string(parse_ok(text)), "[2.5]");
  std::string tail = "1.25e1";
  // The view holds 1.25 only; a number reader that ran on to e1 would give 12.5.
  EXPECT_EQ(to_string(parse_ok(std::string_view(tail.data(), 4))), "1.25");
}

TEST(JsonRoundTrip, WrittenFormReadsBackToTheSameForm) {
  const char* texts[] = {
      ("{\"id\": [NaN, -Infinity, 1e-05, 123456789012345678901234567890], \"s\": "
       "\"\\u0001\\ud800\\ud83d\\ude00\"}"),
      "{\"a\": {\"b\": [{}, [], \"\\\\/\\\"\"]}, \"c\": -0.0}",
      "\"\xFF\xC3\"",
  };
  for (const char* text : texts) {
    std::string once = to_string(parse_ok(text));
    EXPECT_EQ(to_string(parse_ok(once)), once);
    // Holds whether char is signed or not: a byte from 0x80 up is either negative and fails the
    // lower bound, or fails the upper one.
    for (char c : once) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << once;
  }
}

}  // namespace
}  // namespace tavro::json
