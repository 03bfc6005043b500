// Exposure properties: what each writer puts on the wire for a request, the
// lines it logs, what it refuses before sending, and how readers decode.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "sim_fixture.hpp"

namespace tavro::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Assembles a little-endian number of up to four bytes, so 20 03 00 00 gives 0x320, which is 800.
// Going through at() matters: a payload that is too short throws and fails the test instead of
// being read past its end.
std::uint32_t le(const Bytes& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint32_t>(b.at(at + i)) << (8 * i);
  return v;
}

// One property write as the camera received it.
struct Write {
  // The property code, the value length the payload declares, and the value itself. The size is
  // the declared one, not a count of the bytes that came; writes() checks the two against each
  // other.
  std::uint32_t prop = 0;
  std::uint32_t size = 0;
  std::uint32_t value = 0;
  // Memberwise equality lets a test compare whole vectors of writes, which checks their number and
  // order together with their contents.
  bool operator==(const Write&) const = default;
};

// GoogleTest prints a failed comparison through this operator. The numbers are in hex, so ISO 800
// shows up as value 320; the stream is put back to decimal for whatever is printed next.
std::ostream& operator<<(std::ostream& os, const Write& w) {
  return os << "{prop " << std::hex << w.prop << ", size " << w.size << ", value " << w.value
            << std::dec << "}";
}

// A GetPropertyValue payload: property code and size, then the value.
Bytes prop_payload(std::uint32_t prop, std::uint32_t value, int width = 4) {
  // The width serves twice, as the declared size and as the number of value bytes appended, so the
  // two agree: 12 bytes in all for a width of 4, 10 for a width of 2.
  Bytes b = le32(prop);
  append_le(b, static_cast<std::uint32_t>(width), 4);
  append_le(b, value, width);
  return b;
}

class ExposureTest : public SimCameraTest {
 protected:
  // A provider may capture a test's local variables by reference, as the one that counts its calls
  // does. Those locals are gone once the test body returns, so the provider is dropped here.
  void TearDown() override { cam.set_profile_provider({}); }

  // Every property write the camera received, decoded from its data phase.
  std::vector<Write> writes() const {
    // A write travels as two containers with the same operation code: the command (type 1), which
    // names the property in its parameters, and the data (type 2), which carries the value. Only
    // the data containers are decoded, so each write counts once.
    std::vector<Write> out;
    for (const auto& c : camera->record().host) {
      if (c.type != 2 || c.code != PANASONIC_OC_SetPropertyValue) continue;
      Write w{le(c.payload, 0, 4), le(c.payload, 4, 4), 0};
      // Only a declared size of 2 is read as two bytes. Any other size is read as four and kept in
      // the result, so a wrong size still shows when the caller compares it.
      w.value = le(c.payload, 8, w.size == 2 ? 2 : 4);
      // The payload must be the eight header bytes plus the value and nothing more; trailing bytes
      // would otherwise go unnoticed, since the decoding above never looks at them.
      EXPECT_EQ(c.payload.size(), w.size == 2 ? 10u : 12u);
      out.push_back(w);
    }
    return out;
  }

  // Runs a request that must be refused before anything goes out.
  void expect_refused_before_sending(const std::function<void()>& request) {
    // The record is emptied first because the check below is that it stays empty. The unchanged
    // transaction id shows in addition that the refused request did not use up a number, which
    // would shift the ones after it.
    camera->clear_record();
    std::uint32_t tid = cam.transaction_id();
    EXPECT_ANY_THROW(request());
    EXPECT_TRUE(camera->record().host.empty());
    EXPECT_EQ(cam.transaction_id(), tid);
  }
};

// ---- ISO ----

TEST_F(ExposureTest, IsoWritesAsSnappedAndLogged) {
  const std::string snap = " (body ignores 1/3-stop ISO over PTP)";
  struct Case {
    Value iso;
    std::uint32_t wire;
    std::vector<std::string> lines;
  };
  // The nearest whole stop is taken on a logarithmic scale: the middle between 200 and 400 is 200
  // times the square root of 2, about 282.8, so 282 goes down and 283 goes up. Snapping covers
  // positive numbers up to 409600, with results held between 50 and 102400. Zero, negative
  // fractions, larger numbers and text skip it and are only converted, fractions being cut off:
  // -0.5 is sent as 0. The log keeps the request's own form, such as 1000000.0.
  const std::vector<Case> cases = {
      {250, 200, {"INFO:ISO 250 -> whole-stop 200" + snap, "INFO:ISO set to 200"}},
      {282, 200, {"INFO:ISO 282 -> whole-stop 200" + snap, "INFO:ISO set to 200"}},
      {283, 400, {"INFO:ISO 283 -> whole-stop 400" + snap, "INFO:ISO set to 400"}},
      {36, 50, {"INFO:ISO 36 -> whole-stop 50" + snap, "INFO:ISO set to 50"}},
      {1250, 1600, {"INFO:ISO 1250 -> whole-stop 1600" + snap, "INFO:ISO set to 1600"}},
      {409600, 102400, {"INFO:ISO 409600 -> whole-stop 102400" + snap, "INFO:ISO set to 102400"}},
      {250.0, 200, {"INFO:ISO 250.0 -> whole-stop 200" + snap, "INFO:ISO set to 200"}},
      // Compared with the request truncated: 99.5 is not 100.
      {99.5, 100, {"INFO:ISO 99.5 -> whole-stop 100" + snap, "INFO:ISO set to 100"}},
      {102400, 102400, {"INFO:ISO set to 102400"}},
      {409601, 409601, {"INFO:ISO set to 409601"}},
      {1e6, 1000000, {"INFO:ISO set to 1000000.0"}},
      {0, 0, {"INFO:ISO set to 0"}},
      {-0.5, 0, {"INFO:ISO set to -0.5"}},
      {200.7, 200, {"INFO:ISO set to 200.7"}},
      {800.0, 800, {"INFO:ISO set to 800.0"}},
      {"Auto", 0x10000064, {"INFO:ISO set to 268435556"}},
      {"AUTO", 0x10000064, {"INFO:ISO set to 268435556"}},
      {"auto", 0x10000064, {"INFO:ISO set to 268435556"}},
      {"250", 250, {"INFO:ISO set to 250"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(render(c.iso));
    // The camera and the log capture serve all rows, so both are emptied or a row would also see
    // the writes and lines of the rows before it.
    camera->clear_record();
    log.clear();
    EXPECT_TRUE(cam.set_iso(c.iso));
    EXPECT_EQ(writes(), (std::vector<Write>{Write{PANASONIC_PROP_ISO, 4, c.wire}}));
    // Debug lines are left out here on purpose: with no profile provider set, every ISO write also
    // logs one saying that the value could not be validated.
    EXPECT_EQ(log.lines_from_info(), c.lines);
  }
}

TEST_F(ExposureTest, IsoWriteShapeOnTheWire) {
  EXPECT_TRUE(cam.set_iso(800));
  auto host = camera->record().host;
  ASSERT_EQ(host.size(), 2u);
  EXPECT_EQ(host[0].type, 1);
  EXPECT_EQ(host[0].code, PANASONIC_OC_SetPropertyValue);
  EXPECT_EQ(host[0].params, std::vector<std::uint32_t>{PANASONIC_PROP_ISO});
  EXPECT_EQ(host[1].type, 2);
  EXPECT_EQ(host[1].transaction_id, host[0].transaction_id);
  // Property code 0x02000021, then the size 4, then 0x320 for ISO 800, each as four little-endian
  // bytes.
  EXPECT_EQ(host[1].payload, (Bytes{0x21, 0x00, 0x00, 0x02, 0x04, 0, 0, 0, 0x20, 0x03, 0, 0}));
  // A write has no data phase from the camera, so its one read is the response, asked for with a
  // time-out of 5000 ms.
  EXPECT_EQ(camera->record().read_timeouts_ms, std::vector<std::optional<unsigned>>{5000u});
  EXPECT_EQ(camera->iso(), 800u);
}

TEST_F(ExposureTest, IsoThatCannotBeWrittenIsRefusedBeforeSending) {
  // Text must be a whole number, so "12.5" fails although the number 12.5 would not. The value
  // must also fit 32 unsigned bits: 4294967296 is one too many. -1 is refused, while -0.5 in the
  // table of accepted values truncates to 0 and passes.
  const std::vector<Value> cases = {"abc", -1,   "12.5", "",
                                    kNaN,  kInf, 5e9,    std::int64_t{4294967296}};
  for (const auto& v : cases) {
    SCOPED_TRACE(render(v));
    expect_refused_before_sending([&] { cam.set_iso(v); });
  }
}

TEST_F(ExposureTest, RefusedIsoReturnsFalseWithTheErrorLine) {
  camera->refuse(PANASONIC_OC_SetPropertyValue, 0x2019, PANASONIC_PROP_ISO);
  // A refusal by the camera is an ordinary false, not an exception. The error line names the value
  // that was sent, 200, and not the 250 asked for.
  EXPECT_FALSE(cam.set_iso(250));
  EXPECT_EQ(log.lines_from_info(),
            (std::vector<std::string>{
                "INFO:ISO 250 -> whole-stop 200 (body ignores 1/3-stop ISO over PTP)",
                "ERROR:Failed to set ISO to 200"}));
}

TEST_F(ExposureTest, WithoutAProfileProviderTheIsoGoesUncheckedAfterADebugLine) {
  EXPECT_TRUE(cam.set_iso(50));
  EXPECT_EQ(writes(), (std::vector<Write>{Write{PANASONIC_PROP_ISO, 4, 50}}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the start of the line is compared, so the reason that follows it can be reworded without
  // breaking this test.
  EXPECT_EQ(lines[0].rfind("DEBUG:Could not validate ISO (proceeding anyway): ", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1], "INFO:ISO set to 50");
}

TEST_F(ExposureTest, ProfileMinimumClampsTheIso) {
  const std::string snap = " (body ignores 1/3-stop ISO over PTP)";
  struct Case {
    const char* name;
    CameraProfile profile;
    Value iso;
    std::uint32_t wire;
    std::vector<std::string> lines;
  };
  // The order is snap, then clamp, then write. 250 becomes 200 first and is then raised to a
  // minimum of 400, with a line for each step. The minimum itself is not snapped afterwards: 160.0
  // goes out as 160, which is no whole stop. An empty profile still clamps, to 100, whereas having
  // no provider at all lets ISO 50 through. Text skips the snapping but not the minimum, so "150"
  // is raised to 200.
  const std::vector<Case> cases = {
      {"no key means 100",
       {},
       50,
       100,
       {"WARNING:ISO 50 is below camera minimum (100), clamping to 100", "INFO:ISO set to 100"}},
      {"below the minimum",
       {{"iso_min", std::int64_t{200}}},
       100,
       200,
       {"WARNING:ISO 100 is below camera minimum (200), clamping to 200", "INFO:ISO set to 200"}},
      {"at the minimum", {{"iso_min", std::int64_t{200}}}, 200, 200, {"INFO:ISO set to 200"}},
      {"auto passes as its number",
       {{"iso_min", std::int64_t{200}}},
       "auto",
       0x10000064,
       {"INFO:ISO set to 268435556"}},
      {"snapped first, then clamped",
       {{"iso_min", std::int64_t{400}}},
       250,
       400,
       {"INFO:ISO 250 -> whole-stop 200" + snap,
        "WARNING:ISO 200 is below camera minimum (400), clamping to 400", "INFO:ISO set to 400"}},
      {"text compared as its number",
       {{"iso_min", std::int64_t{200}}},
       "150",
       200,
       {"WARNING:ISO 150 is below camera minimum (200), clamping to 200", "INFO:ISO set to 200"}},
      {"zero is below",
       {{"iso_min", std::int64_t{200}}},
       0,
       200,
       {"WARNING:ISO 0 is below camera minimum (200), clamping to 200", "INFO:ISO set to 200"}},
      {"a fractional minimum",
       {{"iso_min", 160.0}},
       100,
       160,
       {"WARNING:ISO 100 is below camera minimum (160.0), clamping to 160.0",
        "INFO:ISO set to 160.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda holds its own copy of the row's profile, so it does not depend on the row staying
    // alive.
    cam.set_profile_provider([p = c.profile] { return p; });
    camera->clear_record();
    log.clear();
    EXPECT_TRUE(cam.set_iso(c.iso));
    EXPECT_EQ(writes(), (std::vector<Write>{Write{PANASONIC_PROP_ISO, 4, c.wire}}));
    // All levels are compared this time: when the profile can be read, no debug line may appear.
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST_F(ExposureTest, AFailingProfileCostsOnlyTheDebugLine) {
  // First the provider itself throws, and the exception's text ends up in the debug line. Further
  // down the provider works but its minimum is text that cannot be compared. Both must leave the
  // ISO write going ahead with the value asked for.
  cam.set_profile_provider(
      []() -> CameraProfile { throw std::runtime_error("profile unreadable"); });
  EXPECT_TRUE(cam.set_iso(50));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "DEBUG:Could not validate ISO (proceeding anyway): profile unreadable",
                             "INFO:ISO set to 50"}));

  cam.set_profile_provider([] { return CameraProfile{{"iso_min", std::string("high")}}; });
  log.clear();
  EXPECT_TRUE(cam.set_iso(50));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("DEBUG:Could not validate ISO (proceeding anyway): ", 0), 0u);
  // Only the log was cleared between the two halves, not the camera's record, so both writes are
  // expected here.
  EXPECT_EQ(writes(),
            (std::vector<Write>{{PANASONIC_PROP_ISO, 4, 50}, {PANASONIC_PROP_ISO, 4, 50}}));
}

TEST_F(ExposureTest, TheProfileIsReadAfreshOnEveryWrite) {
  int calls = 0;
  std::int64_t minimum = 200;
  // The lambda captures by reference so that changing the minimum between the writes is visible to
  // it. The second write must go out as 100; a minimum remembered from the first call would raise
  // it to 200 again.
  cam.set_profile_provider([&] {
    ++calls;
    return CameraProfile{{"iso_min", minimum}};
  });
  EXPECT_TRUE(cam.set_iso(100));
  minimum = 50;
  EXPECT_TRUE(cam.set_iso(100));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(writes(),
            (std::vector<Write>{{PANASONIC_PROP_ISO, 4, 200}, {PANASONIC_PROP_ISO, 4, 100}}));
}

// ---- Aperture ----

TEST_F(ExposureTest, ApertureWritesTenthsTruncated) {
  struct Case {
    Value f;
    std::uint32_t wire;
    std::string line;
  };
  // The f-number times ten, with the rest cut off and not rounded: 5.65 gives 56.5 and is sent as
  // 56. 6553.5 gives 65535, the largest value two bytes can hold. The log line shows the f-number
  // as requested, not as sent.
  const std::vector<Case> cases = {
      {5.65, 56, "INFO:Aperture set to f/5.65"},
      {0.95, 9, "INFO:Aperture set to f/0.95"},
      {6553.5, 65535, "INFO:Aperture set to f/6553.5"},
      {8.0, 80, "INFO:Aperture set to f/8.0"},
      {8, 80, "INFO:Aperture set to f/8"},
      {"5.6", 56, "INFO:Aperture set to f/5.6"},
      {0, 0, "INFO:Aperture set to f/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(render(c.f));
    camera->clear_record();
    log.clear();
    EXPECT_TRUE(cam.set_aperture(c.f));
    EXPECT_EQ(writes(), (std::vector<Write>{Write{PANASONIC_PROP_APERTURE, 2, c.wire}}));
    EXPECT_EQ(log.lines_from_info(), std::vector<std::string>{c.line});
  }
}

TEST_F(ExposureTest, ApertureWriteShapeOnTheWire) {
  EXPECT_TRUE(cam.set_aperture(8.0));
  auto host = camera->record().host;
  ASSERT_EQ(host.size(), 2u);
  EXPECT_EQ(host[0].params, std::vector<std::uint32_t>{PANASONIC_PROP_APERTURE});
  // Unlike ISO and shutter, the aperture value is two bytes wide: size 2, then 0x50, which is 80
  // tenths for f/8.0.
  EXPECT_EQ(host[1].payload, (Bytes{0x41, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x50, 0x00}));
}

TEST_F(ExposureTest, EveryOneDecimalFNumberGivesExactlyItsTenths) {
  std::vector<Write> expected;
  // Fractions such as 5.6 have no exact binary form, so cutting off after the multiplication could
  // lose a tenth and send 55. Every f-number from 0.1 to 99.9 is tried, and the writes are
  // compared in one go at the end.
  for (std::uint32_t tenths = 1; tenths < 1000; ++tenths) {
    ASSERT_TRUE(cam.set_aperture(tenths / 10.0));
    expected.push_back({PANASONIC_PROP_APERTURE, 2, tenths});
  }
  EXPECT_EQ(writes(), expected);
}

TEST_F(ExposureTest, ApertureThatCannotBeWrittenIsRefusedBeforeSending) {
  // 6553.6 would need 65536 tenths, one more than two bytes hold.
  const std::vector<Value> cases = {6553.6, -1.0, "abc", "", kNaN, kInf, -kInf};
  for (const auto& v : cases) {
    SCOPED_TRACE(render(v));
    expect_refused_before_sending([&] { cam.set_aperture(v); });
  }
}

TEST_F(ExposureTest, RefusedApertureReturnsFalseWithTheErrorLine) {
  camera->refuse(PANASONIC_OC_SetPropertyValue, 0x2019, PANASONIC_PROP_APERTURE);
  EXPECT_FALSE(cam.set_aperture(8.0));
  EXPECT_EQ(log.lines_from_info(),
            std::vector<std::string>{"ERROR:Failed to set aperture to f/8.0"});
}

// ---- Shutter ----

TEST_F(ExposureTest, ShutterSnapsOntoTheLadder) {
  struct Case {
    double speed;
    double snapped;
  };
  // A speed is the denominator of the exposure time, so 0.5 means two seconds. Requests beyond
  // either end are held to the ladder's ends, 1/8000 s and 60 s, while zero and negative numbers
  // come back unchanged for the writer to refuse. The ties are built from the square root of 1.3
  // times 1.6, about 1.4422, and its reciprocal, each equally far from both neighbours in the
  // logarithm.
  const std::vector<Case> cases = {{10000, 8000},
                                   {8000, 8000},
                                   {7000, 6400},
                                   {3, 3.2},
                                   {1.2, 1.3},
                                   {1, 1},
                                   {0.95, 1.0},
                                   {0.5, 0.5},
                                   {0.4, 0.4},
                                   {0.001, 1.0 / 60},
                                   {1e-9, 1.0 / 60},
                                   {0, 0},
                                   {-5, -5},
                                   {0.77, 1.0 / 1.3},
                                   // Exact ties in the logarithm: the first entry wins, the larger
                                   // denominator and the shorter time.
                                   {1.4422205101855958, 1.6},
                                   {0.6933752452815364, 1.0 / 1.3}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(snap_shutter_code(c.speed), c.snapped) << c.speed;
  }
}

TEST_F(ExposureTest, ShutterWritesItsCodeAndLogsIt) {
  struct Case {
    Value speed;
    std::uint32_t wire;
    std::string line;
  };
  // Up to one second the code is the denominator times 1000: 250 gives 250000. For longer times it
  // is the seconds times 1000 with the top bit set: 0.5 is 2 s, so 2000, or 0x7D0, becomes
  // 0x800007D0. The snapped value is what gets encoded and logged, so a request for 3 is reported
  // as 1/3.2s.
  const std::vector<Case> cases = {
      {1000, 1000000, "INFO:Shutter speed set to 1/1000s (value=1000000)"},
      {3, 3200, "INFO:Shutter speed set to 1/3.2s (value=3200)"},
      {10000, 8000000, "INFO:Shutter speed set to 1/8000s (value=8000000)"},
      {7000, 6400000, "INFO:Shutter speed set to 1/6400s (value=6400000)"},
      {250, 250000, "INFO:Shutter speed set to 1/250s (value=250000)"},
      {"250", 250000, "INFO:Shutter speed set to 1/250s (value=250000)"},
      {1.3, 1300, "INFO:Shutter speed set to 1/1.3s (value=1300)"},
      {1.4422205101855958, 1600, "INFO:Shutter speed set to 1/1.6s (value=1600)"},
      {0.6933752452815364, 0x80000514, "INFO:Shutter speed set to 1.3s (value=0x80000514)"},
      {1, 1000, "INFO:Shutter speed set to 1/1s (value=1000)"},
      {0.95, 1000, "INFO:Shutter speed set to 1/1.0s (value=1000)"},
      {0.77, 0x80000514, "INFO:Shutter speed set to 1.3s (value=0x80000514)"},
      {0.5, 0x800007D0, "INFO:Shutter speed set to 2.0s (value=0x800007d0)"},
      {0.4, 0x800009C4, "INFO:Shutter speed set to 2.5s (value=0x800009c4)"},
      {0.1, 0x80002710, "INFO:Shutter speed set to 10.0s (value=0x80002710)"},
      {0.001, 0x8000EA60, "INFO:Shutter speed set to 60.0s (value=0x8000ea60)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(render(c.speed));
    camera->clear_record();
    log.clear();
    EXPECT_TRUE(cam.set_shutter_speed(c.speed));
    EXPECT_EQ(writes(), (std::vector<Write>{Write{PANASONIC_PROP_SHUTTER, 4, c.wire}}));
    EXPECT_EQ(log.lines_from_info(), std::vector<std::string>{c.line});
  }
}

TEST_F(ExposureTest, ShutterThatCannotBeWrittenIsRefusedBeforeSending) {
  // Zero and negative speeds pass through the snapping unchanged, so it is the writer that must
  // stop them before a code is computed.
  const std::vector<Value> cases = {0, 0.0, -5, -0.5, "abc", "", kNaN, kInf, -kInf};
  for (const auto& v : cases) {
    SCOPED_TRACE(render(v));
    expect_refused_before_sending([&] { cam.set_shutter_speed(v); });
  }
}

TEST_F(ExposureTest, RefusedShutterReturnsFalseWithTheErrorLine) {
  // A refusal set without a count stays in force, so this one call covers both writes below. They
  // take one speed from each side of a second because the error line is worded differently: a
  // fraction for 1/250s, plain seconds for 2.0s.
  camera->refuse(PANASONIC_OC_SetPropertyValue, 0x2019, PANASONIC_PROP_SHUTTER);
  EXPECT_FALSE(cam.set_shutter_speed(250));
  EXPECT_FALSE(cam.set_shutter_speed(0.5));
  EXPECT_EQ(log.lines_from_info(),
            (std::vector<std::string>{"ERROR:Failed to set shutter speed to 1/250s",
                                      "ERROR:Failed to set shutter speed to 2.0s"}));
}

// ---- Readers ----

TEST_F(ExposureTest, ShutterReadingIsTheCodeOverAThousandRoundedDown) {
  struct Case {
    std::uint32_t raw;
    std::optional<std::int64_t> reading;
  };
  // A raw zero is absent, but 500 is a present reading of 0, so callers cannot treat the two
  // alike. The top bit that marks long times is not taken apart: 0x800007D0 is divided like any
  // other number and reads as 2147485.
  const std::vector<Case> cases = {{250000, 250},
                                   {3200, 3},
                                   {1300, 1},
                                   {500, 0},
                                   {0, std::nullopt},
                                   {0xFFFFFFFF, 4294967},
                                   {0x800007D0, 2147485}};
  for (const auto& c : cases) {
    camera->override_property_payload(PANASONIC_PROP_SHUTTER,
                                      prop_payload(PANASONIC_PROP_SHUTTER, c.raw));
    EXPECT_EQ(cam.get_shutter_speed(), c.reading) << c.raw;
  }
}

TEST_F(ExposureTest, IsoReadingAboveTheAutoThresholdIsAuto) {
  struct Case {
    std::uint32_t raw;
    IsoReading reading;
  };
  // The threshold itself, 0x10000000, is still a number; only values above it read as "auto". That
  // includes 0x10000064, the code the writer sends for "auto".
  const std::vector<Case> cases = {{400, std::int64_t{400}},
                                   {0, std::int64_t{0}},
                                   {0x10000000, std::int64_t{268435456}},
                                   {0x10000001, std::string("auto")},
                                   {0x10000064, std::string("auto")}};
  for (const auto& c : cases) {
    camera->override_property_payload(PANASONIC_PROP_ISO, prop_payload(PANASONIC_PROP_ISO, c.raw));
    EXPECT_EQ(cam.get_iso(), std::optional<IsoReading>(c.reading)) << c.raw;
  }
}

TEST_F(ExposureTest, ApertureReadingIsTenthsAsADouble) {
  struct Case {
    std::uint16_t raw;
    double reading;
  };
  // The raw value is unsigned, so 65535 reads as 6553.5 and not as a negative f-number.
  const std::vector<Case> cases = {{56, 5.6}, {80, 8.0}, {0, 0.0}, {65535, 6553.5}};
  for (const auto& c : cases) {
    camera->override_property_payload(PANASONIC_PROP_APERTURE,
                                      prop_payload(PANASONIC_PROP_APERTURE, c.raw, 2));
    EXPECT_EQ(cam.get_aperture(), c.reading) << c.raw;
  }
}

TEST_F(ExposureTest, DriveModeIsTheLastTwoBytes) {
  struct Case {
    Bytes payload;
    std::optional<std::int64_t> mode;
  };
  // The value is taken from the end of the payload, low byte first, whatever comes before it: 00
  // 02 00 ends in 02 00 and reads as 2. A single byte is enough and is the value by itself.
  const std::vector<Case> cases = {
      {prop_payload(PANASONIC_PROP_DRIVE_MODE, 1, 2), 1},
      {prop_payload(PANASONIC_PROP_DRIVE_MODE, 0, 2), 0},
      {Bytes{0x05}, 5},
      {Bytes{0x00, 0x02, 0x00}, 2},
  };
  for (const auto& c : cases) {
    camera->override_property_payload(PANASONIC_PROP_DRIVE_MODE, c.payload);
    EXPECT_EQ(cam.get_drive_mode(), c.mode) << c.payload.size();
  }
}

TEST_F(ExposureTest, ShortOrEmptyPayloadsReadAsAbsent) {
  struct Case {
    const char* name;
    std::uint32_t prop;
    std::size_t size;  // payload bytes
    std::function<bool(TavroPTP&)> absent;
  };
  auto iso = [](TavroPTP& c) { return !c.get_iso().has_value(); };
  auto aperture = [](TavroPTP& c) { return !c.get_aperture().has_value(); };
  auto shutter = [](TavroPTP& c) { return !c.get_shutter_speed().has_value(); };
  auto drive = [](TavroPTP& c) { return !c.get_drive_mode().has_value(); };
  // The value starts after eight header bytes, so ISO and shutter need 12 bytes and aperture needs
  // 10; each short row is one byte below that. Drive mode has only the empty row because one byte
  // already gives it a reading.
  const std::vector<Case> cases = {
      {"iso empty", PANASONIC_PROP_ISO, 0, iso},
      {"iso 11 bytes", PANASONIC_PROP_ISO, 11, iso},
      {"aperture empty", PANASONIC_PROP_APERTURE, 0, aperture},
      {"aperture 9 bytes", PANASONIC_PROP_APERTURE, 9, aperture},
      {"shutter empty", PANASONIC_PROP_SHUTTER, 0, shutter},
      {"shutter 11 bytes", PANASONIC_PROP_SHUTTER, 11, shutter},
      {"drive mode empty", PANASONIC_PROP_DRIVE_MODE, 0, drive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler is not zero because a shutter value of zero also reads as absent, which would
    // hide a missing length check.
    camera->override_property_payload(c.prop, Bytes(c.size, 0x11));
    EXPECT_TRUE(c.absent(cam));
  }
  // One byte more than each needs is enough.
  camera->override_property_payload(PANASONIC_PROP_APERTURE, Bytes(10, 0x01));
  // The last two bytes are 0x0101, which is 257 tenths. The header bytes are the same filler and
  // name neither this property nor its size, so the reading rests on the payload's length and its
  // value bytes alone.
  EXPECT_EQ(cam.get_aperture(), 25.7);
  camera->override_property_payload(PANASONIC_PROP_ISO, Bytes(12, 0x01));
  EXPECT_EQ(cam.get_iso(), std::optional<IsoReading>(std::int64_t{0x01010101}));
}

TEST_F(ExposureTest, EachReaderIsOneQueryOfItsProperty) {
  struct Case {
    const char* name;
    std::uint32_t prop;
    std::function<void(TavroPTP&)> read;
  };
  const std::vector<Case> cases = {
      {"iso", PANASONIC_PROP_ISO, [](TavroPTP& c) { c.get_iso(); }},
      {"aperture", PANASONIC_PROP_APERTURE, [](TavroPTP& c) { c.get_aperture(); }},
      {"shutter", PANASONIC_PROP_SHUTTER, [](TavroPTP& c) { c.get_shutter_speed(); }},
      {"drive mode", PANASONIC_PROP_DRIVE_MODE, [](TavroPTP& c) { c.get_drive_mode(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera->clear_record();
    c.read(cam);
    auto host = camera->record().host;
    // A query sends only its command container. The two reads expected below are the camera's data
    // and then its response, each with the same time-out.
    ASSERT_EQ(host.size(), 1u);
    EXPECT_EQ(host[0].code, PANASONIC_OC_GetPropertyValue);
    EXPECT_EQ(host[0].params, std::vector<std::uint32_t>{c.prop});
    EXPECT_EQ(camera->record().read_timeouts_ms,
              (std::vector<std::optional<unsigned>>{5000u, 5000u}));
  }
}

// The refusal comes in place of the data phase and is the whole answer: no
// response read waits out its time-out after it.
TEST_F(ExposureTest, RefusedReadIsAbsentAtOnce) {
  camera->refuse(PANASONIC_OC_GetPropertyValue, 0x200A, PANASONIC_PROP_APERTURE);
  EXPECT_EQ(cam.get_aperture(), std::nullopt);
  EXPECT_EQ(camera->record().read_timeouts_ms, (std::vector<std::optional<unsigned>>{5000u}));
  // The next transaction is in step again.
  EXPECT_EQ(cam.get_shutter_speed(), 250);
}

TEST_F(ExposureTest, UsbFailureMakesDriveModeAbsentButPassesFromOtherReaders) {
  // The injected failure is used up by the read that meets it, which is why the shutter query
  // succeeds without any reset and a second failure has to be set up for the ISO query.
  camera->fail_transfers(usb::kErrorIo, sim::Pipe::kBulkIn);
  EXPECT_EQ(cam.get_drive_mode(), std::nullopt);
  // What the failed read left in the pipe is drained before the next
  // command: the next failure is met by the ISO read itself.
  EXPECT_EQ(cam.get_shutter_speed(), 250);
  camera->fail_transfers(usb::kErrorIo, sim::Pipe::kBulkIn);
  EXPECT_THROW(cam.get_iso(), usb::UsbError);
}

TEST_F(ExposureTest, GetSettingsReadsIsoApertureShutterInOrder) {
  // The expected values are the ones the simulated camera starts with. The order of the queries is
  // checked separately, from the first parameter of each command.
  Settings s = cam.get_settings();
  EXPECT_EQ(s.iso, std::optional<IsoReading>(std::int64_t{400}));
  EXPECT_EQ(s.aperture, 8.0);
  EXPECT_EQ(s.shutter_speed, 250);
  std::vector<std::uint32_t> props;
  for (const auto& c : commands()) props.push_back(c.params.at(0));
  EXPECT_EQ(props, (std::vector<std::uint32_t>{PANASONIC_PROP_ISO, PANASONIC_PROP_APERTURE,
                                               PANASONIC_PROP_SHUTTER}));
}

// ---- Several settings ----

TEST_F(ExposureTest, SetExposureWithNothingSendsNothing) {
  EXPECT_TRUE(cam.set_exposure());
  EXPECT_TRUE(camera->record().host.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ExposureTest, SetExposureCountsZeroAsGiven) {
  // Zero must not be mistaken for a setting that was left out: the ISO is written, while aperture
  // and shutter, which really are missing, send nothing.
  EXPECT_TRUE(cam.set_exposure(0));
  EXPECT_EQ(writes(), (std::vector<Write>{Write{PANASONIC_PROP_ISO, 4, 0}}));
}

TEST_F(ExposureTest, SetExposureOutcomes) {
  const std::string iso_warning =
      "WARNING:ISO setting failed - camera may be in Auto mode, continuing with Auto ISO";
  struct Case {
    const char* name;
    std::vector<std::uint32_t> refused;  // properties the camera refuses
    bool result;
    std::vector<std::string> lines;
  };
  // Only aperture and shutter decide the result. A refused ISO adds a warning and the call still
  // returns true, whereas each refused critical setting is named in one closing error line,
  // aperture before shutter.
  const std::vector<Case> cases = {
      {"all accepted",
       {},
       true,
       {"INFO:ISO set to 800", "INFO:Aperture set to f/5.6",
        "INFO:Shutter speed set to 1/125s (value=125000)"}},
      {"a rejected iso is not critical",
       {PANASONIC_PROP_ISO},
       true,
       {"ERROR:Failed to set ISO to 800", iso_warning, "INFO:Aperture set to f/5.6",
        "INFO:Shutter speed set to 1/125s (value=125000)"}},
      {"rejected aperture",
       {PANASONIC_PROP_APERTURE},
       false,
       {"INFO:ISO set to 800", "ERROR:Failed to set aperture to f/5.6",
        "INFO:Shutter speed set to 1/125s (value=125000)",
        "ERROR:Failed to set critical exposure settings: aperture"}},
      {"rejected shutter",
       {PANASONIC_PROP_SHUTTER},
       false,
       {"INFO:ISO set to 800", "INFO:Aperture set to f/5.6",
        "ERROR:Failed to set shutter speed to 1/125s",
        "ERROR:Failed to set critical exposure settings: shutter_speed"}},
      {"everything rejected",
       {PANASONIC_PROP_ISO, PANASONIC_PROP_APERTURE, PANASONIC_PROP_SHUTTER},
       false,
       {"ERROR:Failed to set ISO to 800", iso_warning, "ERROR:Failed to set aperture to f/5.6",
        "ERROR:Failed to set shutter speed to 1/125s",
        "ERROR:Failed to set critical exposure settings: aperture, shutter_speed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Refusals last until they are cleared, so without this a row would inherit those of the row
    // before it.
    camera->clear_refusals();
    for (auto prop : c.refused) camera->refuse(PANASONIC_OC_SetPropertyValue, 0x2019, prop);
    camera->clear_record();
    log.clear();
    EXPECT_EQ(cam.set_exposure(800, 5.6, 125), c.result);
    EXPECT_EQ(log.lines_from_info(), c.lines);
    // A failed setting never stops the later ones.
    EXPECT_EQ(camera->record().count(1, PANASONIC_OC_SetPropertyValue), 3u);
  }
}

TEST_F(ExposureTest, SetExposureStopsAtAnError) {
  // A value that cannot be converted throws, unlike a refusal by the camera, and ends the
  // sequence. The ISO has already been written by then and is not taken back; the shutter is never
  // sent.
  EXPECT_ANY_THROW(cam.set_exposure(800, "wide open", 125));
  EXPECT_EQ(writes(), (std::vector<Write>{Write{PANASONIC_PROP_ISO, 4, 800}}));
}

}  // namespace
}  // namespace tavro::test
