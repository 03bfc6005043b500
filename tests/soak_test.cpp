// A long session through one service against the in-process camera that the
// executables present, and what lets that camera run for as long as the
// process does: no record of containers, a card that does not fill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#ifdef __linux__
#include <unistd.h>
#endif

#include "camera.hpp"
#include "os_probes.hpp"
#include "sim_backend.hpp"
#include "tavro/tavro_ptp.hpp"
#include "tavro_helper.hpp"

namespace tavro::test {
namespace {

using ::testing::HasSubstr;

TEST(Soak, TwentyThousandShotsThroughOneServiceStayFlat) {
  std::shared_ptr<sim::Camera> camera;
  auto backend = sim::long_running_backend(&camera);
  helper::Helper helper(backend);
  helper.set_sleeper([](double) {});
  std::string reply;
  helper::handle_line(helper, *backend, R"({"id": 0, "cmd": "connect"})", reply);
  ASSERT_THAT(reply, HasSubstr(R"("ok": true)"));

  // The same settings every time: after the first shot the exposure cache
  // sends nothing but the release.
  const std::string fire =
      R"({"id": 1, "cmd": "fire", "iso": 400, "aperture": 8.0, "shutter_s": 0.004})";
  const std::string status = R"({"id": 2, "cmd": "status"})";
  int shots = 0;
  int statuses = 0;
  auto run = [&](int n) {
    for (int i = 0; i < n; ++i) {
      helper::handle_line(helper, *backend, fire, reply);
      ASSERT_THAT(reply, HasSubstr(R"("fired": true)")) << "shot " << shots;
      ++shots;
      if (shots % 10 == 0) {
        helper::handle_line(helper, *backend, status, reply);
        ASSERT_THAT(reply, HasSubstr(R"("ok": true, "settings": {"iso": 400)"));
        ++statuses;
      }
    }
  };

  // Long enough for the card to fill and recycle, the allocator to settle and
  // the listener to be running.
  run(2'000);
#ifdef __linux__
  const std::size_t fds = entries_of("/proc/self/fd");
  const std::size_t threads = entries_of("/proc/self/task");
  const std::size_t rss = resident_bytes();
#endif
  run(18'000);
  EXPECT_EQ(shots, 20'000);
  EXPECT_EQ(statuses, 2'000);
  EXPECT_EQ(camera->releases(), 20'000);
  EXPECT_EQ(camera->record().host.size(), 0u);
#ifdef __linux__
  EXPECT_EQ(entries_of("/proc/self/fd"), fds);
  EXPECT_EQ(entries_of("/proc/self/task"), threads);
  // A record of containers alone grew by some 0.85 KB a request, 17 MB over
  // these 19,800; a card that kept every image, by 18,000 objects.
  // AddressSanitizer holds freed memory back on purpose (and finds real leaks
  // itself), so the resident size says nothing under it.
#ifndef TAVRO_UNDER_ASAN
  EXPECT_LT(resident_bytes(), rss + 2 * 1024 * 1024);
#else
  (void)rss;
#endif
#endif
  helper.close();
}

TEST(LongRunningCamera, RecordsNothingAndItsCardNeverFills) {
  std::shared_ptr<sim::Camera> camera;
  auto backend = sim::long_running_backend(&camera);
  TavroPTP cam{backend};
  cam.connect();
  cam.open_session();
  const auto first_files = camera->objects().size();
  for (int i = 0; i < 1'900; ++i) ASSERT_TRUE(cam.capture()) << "shot " << i + 1;
  EXPECT_TRUE(camera->record().host.empty());
  EXPECT_TRUE(camera->record().read_timeouts_ms.empty());

  std::size_t images = 0;
  std::uint32_t lowest = 0xFFFFFFFF;
  for (const auto& o : camera->objects()) {
    if (o.format == sim::ptp::PTP_OFC_Folder) continue;
    ++images;
    lowest = std::min(lowest, o.handle);
  }
  EXPECT_EQ(images, 1'800u);  // the card's room: the oldest 100 made way
  EXPECT_GT(lowest, 100u + static_cast<std::uint32_t>(first_files));
  // The model's numbering goes on: the newest image is the last shot's.
  EXPECT_EQ(camera->objects().back().name, "P1001900.RW2");
}

TEST(LongRunningCamera, ADefaultCameraStillFillsItsCard) {
  auto backend = std::make_shared<sim::SimBackend>();
  auto camera = std::make_shared<sim::Camera>();
  backend->attach(camera);
  camera->set_recording(false);
  TavroPTP cam{backend};
  cam.connect();
  cam.open_session();
  for (int i = 0; i < 1'800; ++i) ASSERT_TRUE(cam.capture()) << "shot " << i + 1;
  EXPECT_FALSE(cam.capture());  // StoreFull
}

}  // namespace
}  // namespace tavro::test
