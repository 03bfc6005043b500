// Bulk-in as hardware delivers it. A USB device ends a transfer with a short
// packet, or with a zero-length packet after a full one: a read that asked
// for exactly what was left does not see that packet, and the next read
// brings 0 bytes. An I/O error loses what its transfer carried, leaves the
// rest of the container and its response in the pipe, and halts the
// endpoint until the host clears it. Each case meets one of these on a
// container of a size around a packet boundary, then shows that the next
// transaction is in step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "camera.hpp"
#include "internals.hpp"
#include "sim_backend.hpp"
#include "sim_fixture.hpp"
#include "tavro/tavro_ptp.hpp"
#include "temp_dir.hpp"

namespace tavro::test {
namespace {

namespace fs = std::filesystem;
using bench::TempDir;
using ::testing::ElementsAre;

// Whole containers, header included: around one packet, around the driver's
// 64 KiB read, and a multiple of the packet size well past it.
constexpr std::uint64_t kContainerSizes[] = {511, 512, 513, 65535, 65536, 65537, 512 * 300};
// High speed and full speed.
constexpr std::uint16_t kPacketSizes[] = {512, 64};

// A driver bound to its own simulated camera with session 1 open.
struct Rig {
  std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  TavroPTP cam{backend};

  explicit Rig(std::uint16_t packet_size = 512) {
    camera->set_packet_size(packet_size);
    sim::UsbIdentity identity;
    identity.bulk_packet_size = packet_size;
    backend->attach(camera, identity);
    cam.set_sleeper([](double) {});
    cam.connect();
    cam.open_session();
  }
  std::uint32_t storage() const { return camera->storage_ids().front(); }
  std::uint32_t add_object(std::uint64_t size) {
    return camera->add_file_bytes(storage(), camera->dcim_subfolder(storage()), "P1000001.RW2",
                                  sim::ptp::PTP_OFC_RAW, pattern(size, 7));
  }
};

// Three transactions that read what the camera holds, each answered with its
// own values: the stream is in step.
void expect_in_step(Rig& r) {
  EXPECT_EQ(r.cam.get_iso(), std::optional<IsoReading>(std::int64_t{400}));
  EXPECT_EQ(r.cam.get_shutter_speed(), std::optional<std::int64_t>(250));
  EXPECT_TRUE(r.cam.capture());
}

Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A dataset as the camera sends it, from a query of its own.
Bytes dataset_of(Rig& r, std::uint16_t op, ptp::Params params = {}) {
  auto reply = TavroPTPInternals::transport(r.cam).transact(ptp::Request::query(op, params));
  EXPECT_TRUE(reply.ok());
  return reply.data.value_or(Bytes{});
}

TEST(Packets, ObjectsOfEveryBoundarySizeDownloadWholeInMemoryAndToAFile) {
  const TempDir dir("tavro_packets");
  for (const std::uint16_t packet : kPacketSizes) {
    for (const std::uint64_t total : kContainerSizes) {
      SCOPED_TRACE("packet " + std::to_string(packet) + ", container " + std::to_string(total));
      Rig r(packet);
      const std::uint64_t size = total - 12;
      const std::uint32_t h = r.add_object(size);
      const Bytes want = *r.camera->object_bytes(h);
      EXPECT_EQ(r.cam.download_object(h, size), std::optional<Bytes>(want));
      expect_in_step(r);
      const fs::path out = dir.path() / ("o" + std::to_string(total));
      EXPECT_EQ(r.cam.download_object_to_file(h, size, out.string()), std::optional(size));
      EXPECT_TRUE(file_bytes(out) == want);
      expect_in_step(r);
    }
  }
}

TEST(Packets, ListingsOfEveryBoundarySizeAreReadWhole) {
  for (const std::uint64_t total : kContainerSizes) {
    SCOPED_TRACE("container " + std::to_string(total));
    Rig r;
    // The count, the handles, and the odd bytes that no handle fills.
    const std::uint64_t payload = total - 12;
    const std::uint32_t n = static_cast<std::uint32_t>((payload - 4) / 4);
    Bytes dataset = le32(n);
    std::vector<std::uint32_t> handles;
    for (std::uint32_t i = 0; i < n; ++i) {
      handles.push_back(0x21000000u + i);
      const Bytes h = le32(handles.back());
      dataset.insert(dataset.end(), h.begin(), h.end());
    }
    dataset.resize(payload, 0xEE);
    const std::uint32_t folder = r.camera->dcim_subfolder(r.storage());
    r.camera->override_object_handles(folder, dataset);
    EXPECT_EQ(r.cam.get_object_handles(r.storage(), 0, folder), handles);
    expect_in_step(r);
  }
}

TEST(Packets, InformationDatasetsOfEveryBoundarySizeAreRead) {
  for (const std::uint64_t total : kContainerSizes) {
    SCOPED_TRACE("container " + std::to_string(total));
    Rig r;
    const std::uint32_t h = r.add_object(1000);
    const auto info = r.cam.get_object_info(h);
    const auto device = r.cam.get_device_info();
    ASSERT_TRUE(info && device);
    // The camera's own datasets, padded out to the size: what follows a
    // dataset's last field is not read.
    Bytes object_info = dataset_of(r, sim::ptp::PTP_OC_GetObjectInfo, {h});
    Bytes device_info = dataset_of(r, sim::ptp::PTP_OC_GetDeviceInfo);
    ASSERT_LE(object_info.size(), total - 12);
    ASSERT_LE(device_info.size(), total - 12);
    object_info.resize(total - 12, 0);
    device_info.resize(total - 12, 0);
    r.camera->override_object_info(h, object_info);
    r.camera->set_device_info_raw(device_info);
    const auto padded_info = r.cam.get_object_info(h);
    ASSERT_TRUE(padded_info);
    EXPECT_EQ(padded_info->filename, info->filename);
    EXPECT_EQ(padded_info->compressed_size, info->compressed_size);
    expect_in_step(r);
    const auto padded_device = r.cam.get_device_info();
    ASSERT_TRUE(padded_device);
    EXPECT_EQ(padded_device->model, device->model);
    EXPECT_EQ(padded_device->serial_number, device->serial_number);
    expect_in_step(r);
  }
}

// ---- I/O errors at each phase of a download ----

struct ErrorPhase {
  const char* name;
  std::function<void(sim::Camera&, std::uint64_t container)> stage;
};

const std::vector<ErrorPhase>& error_phases() {
  constexpr std::uint16_t kGetObject = sim::ptp::PTP_OC_GetObject;
  static const std::vector<ErrorPhase> phases = {
      {"command", [](sim::Camera& c, std::uint64_t) { c.fail_command(kGetObject); }},
      {"first data packet",
       [](sim::Camera& c, std::uint64_t) { c.fail_answer_read(kGetObject, 0); }},
      {"middle of the data",
       [](sim::Camera& c, std::uint64_t total) { c.fail_answer_read(kGetObject, total / 2); }},
      {"last packet",
       [](sim::Camera& c, std::uint64_t total) { c.fail_answer_read(kGetObject, total - 1); }},
      {"response",
       [](sim::Camera& c, std::uint64_t total) { c.fail_answer_read(kGetObject, total); }},
  };
  return phases;
}

TEST(IoErrors, AFailedDownloadSavesNothingAndTheNextOneIsWhole) {
  const TempDir dir("tavro_packets");
  for (const std::uint64_t total : {std::uint64_t{65536}, std::uint64_t{2'000'012}}) {
    for (const auto& phase : error_phases()) {
      SCOPED_TRACE(std::string(phase.name) + ", container " + std::to_string(total));
      Rig r;
      const std::uint64_t size = total - 12;
      const std::uint32_t h = r.add_object(size);
      phase.stage(*r.camera, total);
      const fs::path out = dir.path() / "P1000001.RW2";
      try {
        const auto got = r.cam.download_object_to_file(h, size, out.string());
        ADD_FAILURE() << "the download met no error: " << (got ? *got : 0);
      } catch (const usb::UsbError& e) {
        EXPECT_EQ(e.code(), usb::kErrorIo);
      }
      EXPECT_TRUE(fs::is_empty(dir.path()));
      // The driver cleared the halt the error left.
      EXPECT_GE(r.camera->halts_cleared(), 1);
      EXPECT_FALSE(r.camera->halted(sim::Pipe::kBulkIn));
      EXPECT_FALSE(r.camera->halted(sim::Pipe::kBulkOut));
      expect_in_step(r);
      EXPECT_EQ(r.cam.download_object_to_file(h, size, out.string()), std::optional(size));
      EXPECT_TRUE(file_bytes(out) == *r.camera->object_bytes(h));
      fs::remove(out);
      EXPECT_EQ(r.cam.download_object(h, size), r.camera->object_bytes(h));
    }
  }
}

TEST(IoErrors, AnErrorInAQueryFailsOnlyThatQuery) {
  // The data phase of an aperture read is lost; the response stays queued.
  Rig r;
  r.camera->fail_answer_read(sim::ptp::PANASONIC_OC_GetPropertyValue, 0);
  EXPECT_THROW(r.cam.get_aperture(), usb::UsbError);
  EXPECT_EQ(r.cam.get_aperture(), std::optional<double>(8.0));
  expect_in_step(r);
}

// ---- the simulated camera's pipe, on its own ----

Bytes command(std::uint16_t op, std::uint32_t tid, std::uint32_t param) {
  return container(1, op, tid, le32(param));
}

// A camera with session 1 open and one object of `size` bytes, asked for it.
std::unique_ptr<sim::Camera> asked_for_object(std::uint64_t size) {
  auto camera = std::make_unique<sim::Camera>();
  camera->bulk_out(command(sim::ptp::PTP_OC_OpenSession, 1, 1));
  EXPECT_EQ(camera->bulk_in(512)->size(), 12u);
  const std::uint32_t storage = camera->storage_ids().front();
  const std::uint32_t h =
      camera->add_file(storage, camera->dcim_subfolder(storage), "A.RW2", 0x3800, size);
  camera->bulk_out(command(sim::ptp::PTP_OC_GetObject, 2, h));
  return camera;
}

std::vector<std::size_t> read_sizes(sim::Camera& camera, std::size_t buffer) {
  std::vector<std::size_t> sizes;
  while (auto t = camera.bulk_in(buffer)) sizes.push_back(t->size());
  return sizes;
}

TEST(SimulatedPipe, AFullLastPacketIsFollowedByAZeroLengthPacket) {
  // 500 payload bytes: a 512-byte container.
  auto exact = asked_for_object(500);
  EXPECT_THAT(read_sizes(*exact, 512), ElementsAre(512u, 0u, 12u));
  // A read with room past the container takes the zero-length packet with it.
  auto roomy = asked_for_object(500);
  EXPECT_THAT(read_sizes(*roomy, 1024), ElementsAre(512u, 12u));
  // A short last packet ends the container by itself.
  auto short_end = asked_for_object(501);
  EXPECT_THAT(read_sizes(*short_end, 512), ElementsAre(512u, 1u, 12u));
  auto off = asked_for_object(500);
  off->set_zero_length_packets(false);
  EXPECT_THAT(read_sizes(*off, 512), ElementsAre(512u, 12u));
}

TEST(SimulatedPipe, APacketThatDoesNotFitTheReadOverflowsIt) {
  auto camera = asked_for_object(2000);
  try {
    camera->bulk_in(700);
    ADD_FAILURE() << "no overflow";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), usb::kErrorOverflow);
  }
  // Two packets went: the one that fit and the one that overflowed.
  EXPECT_THAT(read_sizes(*camera, 4096), ElementsAre(2012u - 1024u, 12u));
  // Without packets a read takes what fits, as before.
  auto whole = asked_for_object(2000);
  whole->set_packet_size(0);
  EXPECT_THAT(read_sizes(*whole, 700), ElementsAre(700u, 700u, 612u, 12u));
}

TEST(SimulatedPipe, AnIoErrorLosesItsPacketsAndHaltsTheEndpoint) {
  auto camera = asked_for_object(100'000);
  camera->fail_transfers(usb::kErrorIo, sim::Pipe::kBulkIn);
  EXPECT_THROW(camera->bulk_in(65536), usb::UsbError);
  EXPECT_TRUE(camera->halted(sim::Pipe::kBulkIn));
  try {
    camera->bulk_in(65536);
    ADD_FAILURE() << "a halted endpoint answered";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), usb::kErrorPipe);
  }
  camera->clear_halt(sim::Pipe::kBulkIn);
  // The rest of the container, then its response.
  EXPECT_THAT(read_sizes(*camera, 65536), ElementsAre(100'012u - 65536u, 12u));

  auto lenient = asked_for_object(100'000);
  lenient->set_halt_on_error(false);
  lenient->fail_transfers(usb::kErrorIo, sim::Pipe::kBulkIn);
  EXPECT_THROW(lenient->bulk_in(65536), usb::UsbError);
  EXPECT_FALSE(lenient->halted(sim::Pipe::kBulkIn));
}

TEST(SimulatedPipe, AnAnswerReadFailsAtTheByteAsked) {
  auto camera = asked_for_object(100'000);
  camera->clear_record();
  // The armed fault is for the next GetObject; this answer is read clean.
  camera->fail_answer_read(sim::ptp::PTP_OC_GetObject, 70'000);
  EXPECT_THAT(read_sizes(*camera, 65536), ElementsAre(65536u, 100'012u - 65536u, 12u));
  camera->bulk_out(command(sim::ptp::PTP_OC_GetObject, 3, camera->objects().back().handle));
  EXPECT_EQ(camera->bulk_in(65536)->size(), 65536u);
  EXPECT_THROW(camera->bulk_in(65536), usb::UsbError);  // bytes 65536 to the end
  camera->clear_halt(sim::Pipe::kBulkIn);
  EXPECT_EQ(camera->bulk_in(65536)->size(), 12u);
}

}  // namespace
}  // namespace tavro::test
