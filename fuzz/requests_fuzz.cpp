// Fuzz target: request lines through the service's command handling, with
// the conversions of their fields, against a camera that behaves.
//
// Threat model: the host writes any bytes at all, one request per line: any
// JSON, any member types, numbers of any size and form (NaN, Infinity, 400
// digits), texts where numbers belong. Each line must get exactly one reply
// line of ASCII JSON carrying "ok", and nothing a line does may stop a
// following "fire" from working once the camera is connected.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "camera.hpp"
#include "sim_backend.hpp"
#include "tavro_helper.hpp"

namespace {

using namespace tavro;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

void check_reply(const std::string& line, const std::string& reply) {
  if (reply.empty()) return;  // a blank line
  if (reply.find('\n') != std::string::npos) fail("a reply of two lines to: " + line);
  for (unsigned char c : reply) {
    if (c < 0x20 || c > 0x7E) fail("a byte outside printable ASCII in the reply to: " + line);
  }
  if (reply.front() != '{' || reply.back() != '}' || reply.find("\"ok\": ") == std::string::npos) {
    fail("not a reply object: " + reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider data(bytes, size);
  auto backend = std::make_shared<sim::SimBackend>();
  sim::UsbIdentity identity;
  identity.bus = 1;
  identity.address = 5;
  backend->attach(std::make_shared<sim::Camera>(), identity);
  helper::Helper service(backend);
  // Holds and bulbs are not waited out: any pause returns at once.
  service.set_sleeper([](double) {});
  std::string reply;
  helper::handle_line(service, *backend, R"({"cmd": "connect"})", reply);
  for (int lines = 0; lines < 32 && data.remaining_bytes() > 0; ++lines) {
    std::string line = data.ConsumeRandomLengthString(512);
    // "list" would end the system's camera daemons; "quit" ends the session.
    if (line.find("list") != std::string::npos || line.find("quit") != std::string::npos) continue;
    if (line.find('\n') != std::string::npos) continue;
    helper::handle_line(service, *backend, line, reply);
    check_reply(line, reply);
    if (service.cam()) service.cam()->set_sleeper([](double) {});
  }
  helper::handle_line(service, *backend, R"({"cmd": "connect"})", reply);
  helper::handle_line(service, *backend,
                      R"({"cmd": "fire", "iso": 400, "aperture": 5.6, "shutter_s": 0.004})", reply);
  if (reply.find(R"("fired": true)") == std::string::npos) fail("fire after the lines: " + reply);
  service.close();
  return 0;
}
