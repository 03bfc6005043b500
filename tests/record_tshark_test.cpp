// A recording read by a standard tool: tshark's listing of the file, with the
// PTP containers decoded from its captured data, is the session the camera
// saw: every command with its parameters, every data phase with its bytes,
// every response code. Skipped where tshark is not installed (CI installs it).
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <sstream>

#include "recording_fixture.hpp"
#include "run_program.hpp"
#include "tavro/tavro_ptp.hpp"

namespace tavro::test {
namespace {

std::string run_command(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool have_tshark() {
  return !run_command("command -v tshark 2>/dev/null").empty();
}

Bytes from_hex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One container as tshark's listing shows it.
struct Container {
  Header header;
  Bytes payload;
};

// Cuts a run of bytes into containers by their length fields.
std::vector<Container> containers_in(const Bytes& stream) {
  std::vector<Container> out;
  std::size_t at = 0;
  while (stream.size() - at >= 12) {
    const Header h = header_of(stream, at);
    if (h.length < 12 || h.length > stream.size() - at) break;
    out.push_back({h, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at + 12),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + h.length))});
    at += h.length;
  }
  return out;
}

TEST(RecordTshark, TheListingIsTheSessionTheCameraSaw) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
  auto sim = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  sim->attach(camera);
  const std::uint32_t card = camera->storage_ids().front();
  const std::uint32_t handle =
      camera->add_file_bytes(card, 0, "P1000001.JPG", 0x3801, pattern(5000));
  camera->refuse(0x9403, 0x201C);  // every property write refused
  TempPath file("tshark.pcapng");
  {
    TavroPTP cam(usb::recording_backend(sim, file.str()));
    ASSERT_TRUE(cam.connect());
    ASSERT_TRUE(cam.open_session());
    ASSERT_TRUE(cam.get_device_info());
    EXPECT_FALSE(cam.set_iso(Value(std::int64_t{800})));
    ASSERT_TRUE(cam.capture());
    ASSERT_EQ(cam.download_object(handle), pattern(5000));
  }

  const std::string listing = run_command(
      "tshark -r '" + file.str() +
      "' -T fields -E separator=/t -e usb.urb_type -e usb.transfer_type -e usb.endpoint_address "
      "-e usb.urb_status -e usb.urb_len -e usb.data_len -e usb.capdata 2>/dev/null");
  ASSERT_FALSE(listing.empty());
  Bytes host_stream;
  Bytes camera_stream;
  std::size_t descriptors = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    f.resize(7);
    const std::string& type = f[0];
    const std::string& transfer = f[1];
    const std::string& endpoint = f[2];
    if (transfer == "0x02" && type == "'C'") ++descriptors;
    if (transfer != "0x03") continue;
    const Bytes data = from_hex(f[6]);
    EXPECT_EQ(data.size(), std::stoul(f[5])) << line;
    if (endpoint == "0x01" && type == "'S'")
      host_stream.insert(host_stream.end(), data.begin(), data.end());
    if (endpoint == "0x81" && type == "'C'" && f[3] == "0") {
      camera_stream.insert(camera_stream.end(), data.begin(), data.end());
    }
  }
  EXPECT_GE(descriptors, 2u);  // the device and its configuration

  const sim::Record truth = camera->record();
  // The host's side: each command with its parameters, and the data phase
  // of the property write.
  const std::vector<Container> sent = containers_in(host_stream);
  ASSERT_EQ(sent.size(), truth.host.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const sim::HostContainer& want = truth.host[i];
    EXPECT_EQ(sent[i].header, (Header{want.length, want.type, want.code, want.transaction_id}))
        << i;
    if (want.type == 1) {
      Bytes params;
      for (std::uint32_t p : want.params) append_le(params, p, 4);
      EXPECT_EQ(sent[i].payload, params) << i;
    } else {
      EXPECT_EQ(sent[i].payload, want.payload) << i;
    }
  }
  // The camera's side: every data phase and response, with its code; the
  // download's bytes are the object's.
  const std::vector<Container> answered = containers_in(camera_stream);
  ASSERT_EQ(answered.size(), truth.camera.size());
  bool refused = false;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    const sim::CameraContainer& want = truth.camera[i];
    EXPECT_EQ(answered[i].header, (Header{static_cast<std::uint32_t>(want.length), want.type,
                                          want.code, want.transaction_id}))
        << i;
    refused = refused || (want.type == 3 && want.code == 0x201C);
    if (want.type == 2 && want.code == 0x1009) {
      EXPECT_EQ(answered[i].payload, pattern(5000));
    }
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace tavro::test

namespace tavro::test {
namespace {

// The service's recording, with the listener reading events on its own
// thread, as capinfos and tshark see it: in strict time order, naming the
// program, its version and the system, and the camera in a packet comment.
TEST(RecordTshark, TheFileIsInTimeOrderAndSaysWhatItIs) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
  TempPath file("described.pcapng");
  const auto run = run_program(
      TAVRO_HELPER_BIN, {"--simulated-camera", "--record", file.str()},
      "{\"id\": 1, \"cmd\": \"connect\"}\n"
      "{\"id\": 2, \"cmd\": \"fire\", \"iso\": 400, \"aperture\": 5.6, \"shutter_s\": 0.004}\n"
      "{\"id\": 3, \"cmd\": \"status\"}\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string info = run_command("capinfos '" + file.str() + "' 2>/dev/null");
  EXPECT_NE(info.find("Strict time order:   True"), std::string::npos) << info;
  EXPECT_NE(info.find("Capture application: tavro_helper " TAVRO_VERSION), std::string::npos)
      << info;
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_NE(info.find(std::string("Capture oper-sys:    ") + u.sysname + " " + u.release),
            std::string::npos)
      << info;
  const std::string comments =
      run_command("tshark -r '" + file.str() + "' -T fields -e frame.comment 2>/dev/null");
  EXPECT_NE(comments.find("camera: DC-S5M2, firmware 1.0, serial SIM0001"), std::string::npos)
      << comments;
}

}  // namespace
}  // namespace tavro::test

namespace tavro::test {
namespace {

std::string dissected(const std::string& file) {
  return run_command("tshark -X lua_script:'" TAVRO_SOURCE_DIR
                     "/tools/wireshark/tavro_ptp.lua' -r '" +
                     file + "' -T fields -e _ws.col.Info 2>/dev/null");
}

// The project's dissector names the PTP containers of a recording: each
// command with its operation and parameters (a property by its name), each
// data phase, response and event.
TEST(RecordTshark, TheDissectorNamesOperationsResponsesEventsAndProperties) {
  if (!have_tshark()) GTEST_SKIP() << "tshark is not installed";
  const std::string typical = dissected(recording_path("typical.pcapng"));
  for (const char* name :
       {"Command OpenSession(0x00000001)", "Command Panasonic Capture(0x03000011)",
        "Command Panasonic SetPropertyValue(Panasonic ISO)",
        "Command GetDevicePropValue(BatteryLevel)", "Data of GetObject, 3000 bytes", "Response OK",
        "Event Panasonic ObjectStored(0x00000005)"}) {
    EXPECT_NE(typical.find(name), std::string::npos) << name << "\n" << typical;
  }

  auto sim = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  sim->attach(camera);
  camera->refuse(0x9403, 0x201C);
  TempPath file("dissected.pcapng");
  {
    TavroPTP cam(usb::recording_backend(sim, file.str()));
    ASSERT_TRUE(cam.connect());
    ASSERT_TRUE(cam.open_session());
    EXPECT_FALSE(cam.set_iso(Value(std::int64_t{800})));
  }
  const std::string refused = dissected(file.str());
  EXPECT_NE(refused.find("Response InvalidDevicePropValue"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Data of Panasonic SetPropertyValue, 12 bytes (Panasonic ISO)"),
            std::string::npos)
      << refused;
}

}  // namespace
}  // namespace tavro::test
