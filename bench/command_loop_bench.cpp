// One request line through the command loop, and the JSON reading and
// writing of a typical "fire" exchange.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tavro_helper.hpp"

namespace {

using namespace tavro;

class NoDevices : public usb::Backend {
 public:
  std::vector<std::shared_ptr<usb::Device>> devices(std::uint16_t) override { return {}; }
};

constexpr std::string_view kFireRequest =
    R"({"id": 12, "cmd": "fire", "iso": 400, "aperture": 5.6, "shutter_s": 0.004})";

// An unknown command: read, parsed, dispatched, answered, written with
// write(2) to /dev/null, as the loop does for every line.
void BM_UnknownCommandLine(benchmark::State& state) {
  auto backend = std::make_shared<NoDevices>();
  helper::Helper helper(backend);
  int fd = open("/dev/null", O_WRONLY);
  const std::string line = "{\"id\": 12, \"cmd\": \"snap\", \"iso\": 400}\n";
  std::string reply;
  for (auto _ : state) {
    helper::handle_line(helper, *backend, std::string_view(line).substr(0, line.size() - 1), reply);
    reply += '\n';
    benchmark::DoNotOptimize(write(fd, reply.data(), reply.size()));
  }
  close(fd);
}
BENCHMARK(BM_UnknownCommandLine);

// The same line without the write(2), to tell our work from the system call's.
void BM_UnknownCommandHandling(benchmark::State& state) {
  auto backend = std::make_shared<NoDevices>();
  helper::Helper helper(backend);
  const std::string line = "{\"id\": 12, \"cmd\": \"snap\", \"iso\": 400}";
  std::string reply;
  for (auto _ : state) {
    helper::handle_line(helper, *backend, line, reply);
    benchmark::DoNotOptimize(reply.data());
  }
}
BENCHMARK(BM_UnknownCommandHandling);

void BM_ReadFireRequest(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    auto v = json::parse(kFireRequest, &error);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadFireRequest);

void BM_WriteFireReply(benchmark::State& state) {
  const json::Value reply(json::Object{{"id", 12},
                                       {"ok", true},
                                       {"latency_ms", 14.71},
                                       {"set_ok", true},
                                       {"fired", true},
                                       {"confirmed", 11},
                                       {"confirm_age_s", 0.6}});
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::write(out, reply);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(out);
}
BENCHMARK(BM_WriteFireReply);

}  // namespace
