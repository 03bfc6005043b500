// The habits of real bodies that the simulated camera takes on, each seen
// from a host talking PTP to the camera model, with each one's description
// key turning it off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera.hpp"
#include "camera_description.hpp"
#include "sim_host.hpp"

namespace tavro::sim {
namespace {

using namespace ptp;
using namespace direct;
using ::testing::ElementsAreArray;

constexpr std::uint32_t kCard = 0x00010001;

// A camera made from a description, with a session open.
struct Body {
  CameraConfig config;
  Camera& cam;
  Host host;
  explicit Body(const std::string& keys)
      : config(parse_camera_config(keys)), cam(*config.camera), host{cam} {
    host.open();
  }
  // Two RAW + JPEG releases, then a new session that lists them.
  void two_pairs() {
    cam.set_capture_format(CaptureFormat::kRawJpeg);
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(host.transact(PANASONIC_OC_Capture, {PANASONIC_CAPTURE_SINGLE}), PTP_RC_OK);
    ASSERT_EQ(host.transact(PTP_OC_CloseSession), PTP_RC_OK);
    host.open();
  }
  std::vector<std::uint32_t> stored_order() const {
    std::vector<std::uint32_t> out;
    for (const ObjectEntry& e : cam.objects()) out.push_back(e.handle);
    return out;
  }
};

struct HandleCase {
  std::string name;
  std::string keys;
  // DCIM, 100_PANA, then RAW, JPEG of the first shot and of the second.
  std::vector<std::uint32_t> handles;
};

class Handles : public ::testing::TestWithParam<HandleCase> {};

TEST_P(Handles, CarryTheSchemeAndAreListedInTheOrderStored) {
  Body body(GetParam().keys);
  body.two_pairs();
  ASSERT_EQ(body.stored_order(), GetParam().handles);
  const std::vector<std::uint32_t>& h = GetParam().handles;
  EXPECT_THAT(body.host.handles(PTP_STORAGE_ALL, 0, 0), ElementsAreArray(h));
  EXPECT_THAT(body.host.handles(kCard, 0, h[1]), ElementsAreArray(h.begin() + 2, h.end()));
  EXPECT_EQ(body.cam.object(h[2])->name, "P1000001.RW2");
  EXPECT_EQ(body.cam.object(h[3])->name, "P1000001.JPG");
  EXPECT_EQ(body.cam.object(h[5])->name, "P1000002.JPG");
}

INSTANTIATE_TEST_SUITE_P(Cases, Handles,
                         ::testing::Values(
                             // The next shot's JPEG has a lower handle than this shot's RAW.
                             HandleCase{"structured",
                                        "flat_handles=off",
                                        {0x11000001, 0x11000002, 0x16000003, 0x13000003, 0x16000004,
                                         0x13000004}},
                             HandleCase{"flat", "flat_handles", {1, 2, 3, 4, 5, 6}}),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(Handles, ObjectsStoredBeforeTheSchemeChangesAreNumberedAnewInTheirOrder) {
  Camera cam;
  cam.set_structured_handles(false);
  const std::uint32_t jpeg = cam.store_image(kCard, PTP_OFC_EXIF_JPEG, 10);
  cam.store_image(kCard, PTP_OFC_RAW, 10);
  EXPECT_EQ(jpeg, 3u);
  cam.set_structured_handles(true);
  std::vector<std::uint32_t> handles;
  for (const ObjectEntry& e : cam.objects()) handles.push_back(e.handle);
  EXPECT_EQ(handles, (std::vector<std::uint32_t>{0x11000001, 0x11000002, 0x13000003, 0x16000004}));
  EXPECT_EQ(cam.object(0x13000003)->parent, 0x11000002u);
}

TEST(Handles, TheBuiltInCameraKeepsItsEarlierFilesNames) {
  std::shared_ptr<Camera> cam;
  builtin_simulated_backend(&cam);
  EXPECT_EQ(cam->object(kBuiltinFirstImageHandle)->name, "P1000001.RW2");
  EXPECT_EQ(cam->object(kBuiltinJpegHandle)->name, "P1000002.JPG");
}

}  // namespace
}  // namespace tavro::sim
