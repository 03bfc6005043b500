// Object downloads, in memory and streamed into a file, when the camera ends
// the data phase on its own: a refusal in place of the object, a data phase
// that ends short of the size the object's information gave, a response
// that cuts it, a declared length that lies. Each is settled with the reads
// it needs (the time-outs asked for are counted, never measured), and the
// next transaction is in step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "internals.hpp"
#include "object_pattern.hpp"
#include "sim_fixture.hpp"
#include "temp_dir.hpp"
#include "wrapped_usb.hpp"

namespace tavro::test {
namespace {

namespace fs = std::filesystem;
using bench::TempDir;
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

  const TempDir tmp{"tavro_download"};
  const fs::path dir = tmp.path();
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

// ---- a new file ----

// Tells `act`, when set, of every bulk read before it is made.
class ReadHook : public sim::ForwardingHandle {
 public:
  ReadHook(std::shared_ptr<usb::DeviceHandle> h, std::shared_ptr<std::function<void(int)>> act)
      : ForwardingHandle(std::move(h)), act_(std::move(act)) {}
  std::size_t bulk_read(std::uint8_t ep, std::span<std::uint8_t> b, unsigned t) override {
    if (*act_) (*act_)(++reads_);  // the count since the handle opened
    return ForwardingHandle::bulk_read(ep, b, t);
  }

 private:
  std::shared_ptr<std::function<void(int)>> act_;
  int reads_ = 0;
};

// A driver bound through the read hook to a camera of its own, and a folder.
struct NewFileRig {
  NewFileRig() {
    backend->attach(camera);
    cam.connect();
    cam.open_session();
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Before the read numbered `at` of the next download, `then` happens.
  void before_read(int at, std::function<void()> then) {
    *act = [at, then, n = 0](int) mutable {
      if (++n == at) then();
    };
  }

  const TempDir tmp{"tavro_newfile"};
  const fs::path dir = tmp.path();
  std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  std::shared_ptr<std::function<void(int)>> act = std::make_shared<std::function<void(int)>>();
  TavroPTP cam{std::make_shared<sim::WrappingBackend>(
      backend, [a = act](std::shared_ptr<usb::DeviceHandle> h) {
        return std::make_shared<ReadHook>(std::move(h), a);
      })};
};

class NewFileDownload : public ::testing::Test, public NewFileRig {
 protected:
  LogCapture log;
};

TEST_F(NewFileDownload, ATakenNameGetsASuffixAndTheFileThereStays) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 2'500'001);
  std::ofstream(dir / "P1000002.RW2") << "fourteen bytes";
  for (const char* want : {"P1000002-1.RW2", "P1000002-2.RW2"}) {
    auto saved = cam.download_object_to_new_file(h, 2'500'001, dir.string(), "P1000002.RW2");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->filename, want);
    EXPECT_EQ(saved->path, (dir / want).string());
    EXPECT_EQ(saved->bytes, 2'500'001u);
    EXPECT_TRUE(read_file(dir / want) == *camera->object_bytes(h));
  }
  const std::string earlier = "fourteen bytes";
  EXPECT_EQ(read_file(dir / "P1000002.RW2"), Bytes(earlier.begin(), earlier.end()));
  EXPECT_THAT(entries(), ElementsAre("P1000002-1.RW2", "P1000002-2.RW2", "P1000002.RW2"));
}

TEST_F(NewFileDownload, ANameTooLongIsShortenedKeepingItsExtension) {
  const std::uint32_t h = camera->store_image(kSlot1, kRaw, 1000);
  const std::string name = std::string(251, 'A') + ".RW2";  // 255 bytes
  auto first = cam.download_object_to_new_file(h, 1000, dir.string(), name);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->filename, name);
  auto second = cam.download_object_to_new_file(h, 1000, dir.string(), name);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->filename, std::string(249, 'A') + "-1.RW2");
  EXPECT_TRUE(read_file(dir / second->filename) == *camera->object_bytes(h));
}

// Each failure leaves the folder as it was: no file, no temporary.
TEST(NewFileDownloadFailure, LeavesNothingInTheFolder) {
  struct Case {
    const char* name;
    std::function<void(NewFileRig&, std::uint32_t)> arrange;
    enum { kAbsent, kUsbError, kFileError } outcome;
    bool folder_stays;
  };
  const std::vector<Case> cases = {
      {"refused",
       [](NewFileRig& t, std::uint32_t h) {
         t.camera->refuse(sim::ptp::PTP_OC_GetObject, sim::ptp::PTP_RC_InvalidObjectHandle, h, 1);
       },
       Case::kAbsent, true},
      {"cut short",
       [](NewFileRig& t, std::uint32_t) {
         t.camera->cut_data(sim::ptp::PTP_OC_GetObject, 100'000);
       },
       Case::kAbsent, true},
      {"unplugged in the middle",
       [](NewFileRig& t, std::uint32_t) { t.before_read(3, [&t] { t.camera->disconnect(); }); },
       Case::kUsbError, true},
      {"the folder removed in the middle",
       [](NewFileRig& t, std::uint32_t) { t.before_read(3, [&t] { fs::remove_all(t.dir); }); },
       Case::kFileError, false},
      {"the folder gone before", [](NewFileRig& t, std::uint32_t) { fs::remove_all(t.dir); },
       Case::kFileError, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A camera, driver and folder of its own for each row.
    NewFileRig t;
    std::ofstream(t.dir / "P1000002.RW2") << "earlier";
    const std::uint32_t h = t.camera->store_image(kSlot1, kRaw, 2'500'001);
    c.arrange(t, h);
    try {
      auto saved = t.cam.download_object_to_new_file(h, 2'500'001, t.dir.string(), "P1000002.RW2");
      EXPECT_EQ(c.outcome, Case::kAbsent);
      EXPECT_FALSE(saved.has_value());
    } catch (const usb::UsbError&) {
      EXPECT_EQ(c.outcome, Case::kUsbError);
    } catch (const std::system_error&) {
      EXPECT_EQ(c.outcome, Case::kFileError);
    }
    EXPECT_EQ(fs::exists(t.dir), c.folder_stays);
    if (c.folder_stays) {
      EXPECT_THAT(t.entries(), ElementsAre("P1000002.RW2"));
      EXPECT_EQ(read_file(t.dir / "P1000002.RW2"), Bytes({'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    }
    *t.act = nullptr;
    if (c.outcome != Case::kUsbError) {
      // The transaction was read to its end: the next one is in step.
      EXPECT_TRUE(t.cam.get_object_info(h).has_value());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Both, CameraEndsTheDataPhase,
                         ::testing::Values(Into::kMemory, Into::kFile), [](const auto& test_info) {
                           return std::string(test_info.param == Into::kMemory ? "memory" : "file");
                         });

}  // namespace
}  // namespace tavro::test
