// Object downloads, in memory and streamed into a file, when the camera ends
// the data phase on its own: a refusal in place of the object, a data phase
// that ends short of the size the object's information gave, a response
// that cuts it, a declared length that lies. Each is settled with the reads
// it needs (the time-outs asked for are counted, never measured), and the
// next transaction is in step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "internals.hpp"
#include "object_pattern.hpp"
#include "sim_fixture.hpp"

namespace tavro::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::uint32_t kSlot1 = 0x00010001;
constexpr std::uint32_t kStated = 300'000;  // the size the object's information gives
constexpr std::uint16_t kRaw = sim::ptp::PTP_OFC_RAW;

// The object's information as the camera sends it, with the size given.
Bytes info_with_size(std::uint32_t size) {
  Bytes b;
  append_le(b, kSlot1, 4);
  append_le(b, kRaw, 2);
  append_le(b, 0, 2);
  append_le(b, size, 4);
  b.resize(52, 0);
  return cat({b, ptp_string(u"P1000001.RW2")});
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

enum class Into { kMemory, kFile };

class CameraEndsTheDataPhase : public SimCameraTest, public ::testing::WithParamInterface<Into> {
 protected:
  void SetUp() override {
    SimCameraTest::SetUp();
    std::string name = (fs::temp_directory_path() / "tavro_download_XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir = name;
  }
  void TearDown() override { fs::remove_all(dir); }

  // An object of 28 bytes whose information says kStated.
  std::uint32_t short_object() {
    const std::uint32_t h = camera->add_file_bytes(kSlot1, camera->dcim_subfolder(kSlot1),
                                                   "P1000001.RW2", kRaw, pattern(28, 7));
    camera->override_object_info(h, info_with_size(kStated));
    return h;
  }

  // The download the test is about, of `size` bytes as the information gave.
  std::optional<Bytes> download(std::uint32_t handle, std::uint64_t size) {
    camera->clear_record();
    log.clear();
    if (GetParam() == Into::kMemory) return cam.download_object(handle, size);
    const fs::path path = dir / "out";
    auto n = cam.download_object_to_file(handle, size, path.string());
    if (!n) return std::nullopt;
    Bytes got = read_file(path);
    EXPECT_EQ(got.size(), *n);
    return got;
  }

  std::vector<std::optional<unsigned>> read_timeouts() const {
    return camera->record().read_timeouts_ms;
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }

  // The next transaction is answered in step.
  void expect_in_step(std::uint32_t handle) {
    auto info = cam.get_object_info(handle);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->handle, handle);
    EXPECT_TRUE(cam.capture());
  }

  fs::path dir;
};

TEST_P(CameraEndsTheDataPhase, ARefusalInPlaceOfTheObjectIsTheAnswerAtOnce) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 1000);
  camera->refuse(sim::ptp::PTP_OC_GetObject, sim::ptp::PTP_RC_InvalidObjectHandle, h, 1);
  EXPECT_EQ(download(h, 1000), std::nullopt);
  EXPECT_THAT(log.lines_from_info(),
              ElementsAre("ERROR:Download failed for handle " + std::to_string(h) + ": 0x2009"));
  EXPECT_THAT(read_timeouts(), ElementsAre(30000u));
  EXPECT_THAT(entries(), IsEmpty());
  expect_in_step(h);
}

TEST_P(CameraEndsTheDataPhase, AnEmptyObjectRefusedIsTheAnswerAtOnce) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 0);
  camera->refuse(sim::ptp::PTP_OC_GetObject, sim::ptp::PTP_RC_AccessDenied, h, 1);
  EXPECT_EQ(download(h, 0), std::nullopt);
  EXPECT_THAT(log.lines_from_info(),
              ElementsAre("ERROR:Download failed for handle " + std::to_string(h) + ": 0x200f"));
  EXPECT_THAT(read_timeouts(), ElementsAre(30000u));
  expect_in_step(h);
}

// The container declares 28 bytes, sends them, and the camera answers OK:
// the phase is over, 299,972 bytes short.
TEST_P(CameraEndsTheDataPhase, ADataPhaseEndingShortOfTheStatedSizeFailsAtOnce) {
  const std::uint32_t h = short_object();
  auto info = cam.get_object_info(h);
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->compressed_size, kStated);
  EXPECT_EQ(download(h, info->compressed_size), std::nullopt);
  EXPECT_THAT(log.lines_from_info(), ElementsAre("ERROR:Download of handle " + std::to_string(h) +
                                                 " ended at 28/300000 bytes"));
  // The data, then the response with the response's time-out.
  EXPECT_THAT(read_timeouts(), ElementsAre(30000u, 5000u));
  EXPECT_THAT(entries(), IsEmpty());
  expect_in_step(h);
}

// The header declares the whole object, but the camera answers after 28
// bytes: its response ends the phase.
TEST_P(CameraEndsTheDataPhase, AResponseCuttingTheDataPhaseIsTheAnswerAtOnce) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, kStated);
  camera->cut_data(sim::ptp::PTP_OC_GetObject, 28);
  EXPECT_EQ(download(h, kStated), std::nullopt);
  EXPECT_THAT(log.lines_from_info(), ElementsAre("ERROR:Download of handle " + std::to_string(h) +
                                                 " ended at 28/300000 bytes"));
  EXPECT_THAT(read_timeouts(), ElementsAre(30000u, 30000u));
  EXPECT_THAT(entries(), IsEmpty());
  expect_in_step(h);
}

// The phase ended by its length and the response never comes: waited for as
// long as a response is, then the transaction is given up.
TEST_P(CameraEndsTheDataPhase, NoResponseAfterAShortDataPhase) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, kStated);
  camera->script_reply({data_container(PTP_OC_GetObject, next_tid(), pattern(28))},
                       sim::ptp::PTP_OC_GetObject);
  EXPECT_EQ(download(h, kStated), std::nullopt);
  EXPECT_THAT(log.lines_from_info(), ElementsAre("ERROR:Timeout"));
  EXPECT_THAT(read_timeouts(), ElementsAre(30000u, 5000u));
  EXPECT_THAT(entries(), IsEmpty());
  expect_in_step(h);
}

// A camera whose header understates the phase and sends on: the reads, not
// the header, say how much comes, and the object arrives whole.
TEST_P(CameraEndsTheDataPhase, AnUnderstatedLengthDoesNotEndAPhaseThatGoesOn) {
  const Bytes body = pattern(100'000, 3);
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, body.size());
  const std::uint32_t tid = next_tid();
  Bytes first = data_container(PTP_OC_GetObject, tid, Bytes(body.begin(), body.begin() + 28));
  camera->script_reply({first, Bytes(body.begin() + 28, body.end()), response(PTP_RC_OK, tid)},
                       sim::ptp::PTP_OC_GetObject);
  auto got = download(h, body.size());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == body);
  EXPECT_THAT(log.lines_from_info(), IsEmpty());
  EXPECT_THAT(read_timeouts(), ElementsAre(30000u, 5000u, 30000u, 5000u));
  expect_in_step(h);
}

INSTANTIATE_TEST_SUITE_P(Both, CameraEndsTheDataPhase,
                         ::testing::Values(Into::kMemory, Into::kFile), [](const auto& info) {
                           return std::string(info.param == Into::kMemory ? "memory" : "file");
                         });

}  // namespace
}  // namespace tavro::test
