// Number and text forms: the double form of messages and replies, rounding
// half to even on the exact binary value, UTF-16 decoding, numeric text.
#include "tavro/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tavro/tavro_ptp.hpp"

namespace tavro {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FormatDouble, ShortestRoundTripWithAPointOrAnExponent) {
  struct Case {
    double value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {8.0, "8.0"},
      {5.6, "5.6"},
      {13.25, "13.25"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.0, "123456789.0"},
      {0.0001, "0.0001"},
      {0.00011, "0.00011"},
      {9.999e-05, "9.999e-05"},
      {1e-05, "1e-05"},
      {-1e-05, "-1e-05"},
      {2.5e-07, "2.5e-07"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e+16, "1.2345678901234568e+16"},
      {1e100, "1e+100"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.text);
    std::string out = "x=";
    append_double(out, c.value);
    EXPECT_EQ(out, std::string("x=") + c.text);
  }
}

TEST(FormatDouble, EveryFormReadsBackAsTheSameDouble) {
  const std::vector<double> values = {
      1.0 / 3,   2.0 / 3e10,  6.02214076e23, 1.7976931348623157e308, 2.2250738585072014e-308,
      0.1 + 0.2, 1234.5678e-9};
  for (double v : values) {
    std::string text = format_double(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

TEST(RenderValue, InTheFormPassed) {
  struct Case {
    Value value;
    const char* text;
  };
  const std::vector<Case> cases = {{8, "8"},        {8.0, "8.0"},    {"8", "8"},
                                   {-3, "-3"},      {5.65, "5.65"},  {-0.0, "-0.0"},
                                   {1e16, "1e+16"}, {"auto", "auto"}};
  for (const auto& c : cases) EXPECT_EQ(render(c.value), c.text);
}

TEST(RoundHalfEven, OnTheExactBinaryValue) {
  struct Case {
    double value;
    int places;
    double rounded;
  };
  const std::vector<Case> cases = {
      {0.125, 2, 0.12},  // an exact tie: to the even digit
      {0.25, 1, 0.2},   {3.75, 1, 3.8},  {2.5, 0, 2.0},    {3.5, 0, 4.0},
      {-0.25, 1, -0.2}, {0.15, 1, 0.1},  // just below the tie in binary
      {0.35, 1, 0.3},   {0.45, 1, 0.5},  // just above the tie in binary
      {2.675, 2, 2.67}, {1.005, 2, 1.0}, {-0.05, 1, -0.1}, {12.3456, 3, 12.346},
      {0.0, 1, 0.0},    {1e20, 1, 1e20}, {7.0, 1, 7.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_half_even(c.value, c.places), c.rounded) << c.value << " to " << c.places;
  }
  EXPECT_TRUE(std::isnan(round_half_even(kNaN, 1)));
  EXPECT_EQ(round_half_even(kInf, 1), kInf);
  EXPECT_EQ(round_half_even(-kInf, 1), -kInf);
}

TEST(DecodeUtf16le, StrictDecoding) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {"ascii", {0x41, 0x00, 0x42, 0x00}, "AB"},
      {"nothing", {}, ""},
      {"zero unit kept", {0x41, 0x00, 0x00, 0x00}, std::string("A\0", 2)},
      {"last one-byte form", {0x7F, 0x00}, "\x7f"},
      {"first two-byte form", {0x80, 0x00}, "\xc2\x80"},
      {"e acute", {0xE9, 0x00}, "\xc3\xa9"},
      {"last two-byte form", {0xFF, 0x07}, "\xdf\xbf"},
      {"first three-byte form", {0x00, 0x08}, "\xe0\xa0\x80"},
      {"euro sign", {0xAC, 0x20}, "\xe2\x82\xac"},
      {"last unit", {0xFF, 0xFF}, "\xef\xbf\xbf"},
      {"surrogate pair", {0x3D, 0xD8, 0x00, 0xDE}, "\xf0\x9f\x98\x80"},
      {"last code point", {0xFF, 0xDB, 0xFF, 0xDF}, "\xf4\x8f\xbf\xbf"},
      {"high surrogate at the end", {0x41, 0x00, 0x3D, 0xD8}, std::nullopt},
      {"low surrogate alone", {0x00, 0xDE, 0x41, 0x00}, std::nullopt},
      {"high surrogate before a letter", {0x3D, 0xD8, 0x41, 0x00}, std::nullopt},
      {"two high surrogates", {0x3D, 0xD8, 0x3D, 0xD8}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf16le(c.bytes.data(), c.bytes.size() / 2), c.text) << c.name;
  }
}

TEST(ParseDoubleText, NumbersAsAUserWritesThem) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {"250", 250.0},        {" 5.6 ", 5.6},
      {"+1e3", 1000.0},      {"-0.5", -0.5},
      {".5", 0.5},           {"5.", 5.0},
      {"1E-2", 0.01},        {"\t8\n", 8.0},
      {"1e400", kInf},       {"-1e400", -kInf},
      {"1e-400", 0.0},       {"inf", kInf},
      {"-Infinity", -kInf},  {"iNfInItY", kInf},
      {"abc", std::nullopt}, {"", std::nullopt},
      {" ", std::nullopt},   {"-", std::nullopt},
      {".", std::nullopt},   {"1e", std::nullopt},
      {"e5", std::nullopt},  {"0x10", std::nullopt},
      {"1,5", std::nullopt}, {"5.6.7", std::nullopt},
      {"5 6", std::nullopt}, {"infinit", std::nullopt},
      {"--5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_double_text(c.text), c.value) << '"' << c.text << '"';
  auto nan = parse_double_text(" NaN ");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ParseIntText, DecimalWholeNumbersOnly) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {
      {"400", 400},
      {" -3 ", -3},
      {"+7", 7},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", kMax},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
      {"400.0", std::nullopt},
      {"4e2", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1 2", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int_text(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace tavro
