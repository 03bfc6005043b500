// "storage" against the simulated camera: the free bytes of all cards added
// up, storages the camera cannot describe, and the error form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "helper_sim_fixture.hpp"

namespace tavro::helper::session_test {
namespace {

using ::testing::ElementsAre;

// Runs the storage command on a simulated camera and compares the reply text character by
// character. The parameterized cases put in two cards, change the camera, connect, and read one
// reply straight from the helper. The later tests count the transactions on the wire, send request
// lines through the command loop before, during and after a connection, and try a connect that
// fails.
constexpr std::uint32_t kSlot1 = 0x00010001;
// Cards go in by slot number, while faults are armed by full storage ID: slot 2 is 0x00020001,
// with the slot in the upper 16 bits.
constexpr std::uint32_t kSlot2 = 0x00020001;

sim::StorageSpec free_bytes(std::uint64_t n) {
  sim::StorageSpec card_spec;
  card_spec.free_space_bytes = n;
  return card_spec;
}

// Two cards with 10 and 20 bytes free, before `setup` changes the camera.
struct Summary {
  const char* name;
  // Runs before the connect, so a fault is already armed when the session starts.
  std::function<void(sim::Camera&)> setup;
  const char* reply;
};
void PrintTo(const Summary& c, std::ostream* os) {
  *os << c.name;
}

// Being a template parameter here, Summary is printed by GoogleTest on failure, which is why
// PrintTo sits in the same namespace.
class StorageSummary : public ::testing::TestWithParam<Summary> {};

TEST_P(StorageSummary, Fields) {
  SimSession s;
  s.camera->insert_card(1, free_bytes(10));
  s.camera->insert_card(2, free_bytes(20));
  // Must follow both inserts: no_cards takes these cards out again, and sum_past_64_bits puts
  // others in their slots.
  GetParam().setup(*s.camera);
  s.connect();
  EXPECT_EQ(text(s.helper.storage()), GetParam().reply);
}

// "storages" counts the IDs listed, not the storages described: with the second one unreadable the
// reply still says 2, but adds up only the first card's 10 bytes. A list that fails reads the same
// as no cards.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageSummary,
    ::testing::Values(
        Summary{"two_cards", [](sim::Camera&) {}, R"({"free_bytes": 30, "storages": 2})"},
        Summary{"second_refused",
                [](sim::Camera& c) {
                  c.refuse(ptp::PTP_OC_GetStorageInfo, ptp::PTP_RC_StoreNotAvailable, kSlot2);
                },
                R"({"free_bytes": 10, "storages": 2})"},
        Summary{"second_silent",
                [](sim::Camera& c) { c.silence(ptp::PTP_OC_GetStorageInfo, kSlot2); },
                R"({"free_bytes": 10, "storages": 2})"},
        Summary{"second_cut_short",
                [](sim::Camera& c) { c.override_storage_info(kSlot2, sim::Bytes(25, 0xFF)); },
                R"({"free_bytes": 10, "storages": 2})"},
        Summary{"no_cards",
                [](sim::Camera& c) {
                  c.remove_card(1);
                  c.remove_card(2);
                },
                R"({"free_bytes": 0, "storages": 0})"},
        Summary{"list_refused",
                [](sim::Camera& c) {
                  c.refuse(ptp::PTP_OC_GetStorageIDs, ptp::PTP_RC_OperationNotSupported);
                },
                R"({"free_bytes": 0, "storages": 0})"},
        Summary{"list_silent", [](sim::Camera& c) { c.silence(ptp::PTP_OC_GetStorageIDs); },
                R"({"free_bytes": 0, "storages": 0})"},
        // A hostile camera's free space does not wrap around 64 bits.
        Summary{"sum_past_64_bits",
                [](sim::Camera& c) {
                  // Twice 2^64 - 1 is 36893488147419103230, which needs 65 bits.
                  c.insert_card(1, free_bytes(0xFFFFFFFFFFFFFFFFull));
                  c.insert_card(2, free_bytes(0xFFFFFFFFFFFFFFFFull));
                },
                R"({"free_bytes": 36893488147419103230, "storages": 2})"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(StorageCommand, OneTransactionForTheListAndOnePerStorage) {
  SimSession s;
  // Only slot 2 is filled here; the simulated camera starts with a card in slot 1, so two info
  // queries are expected.
  s.camera->insert_card(2, free_bytes(20));
  s.connect_fresh();
  EXPECT_THAT(s.wire_of([&] { s.helper.storage(); }),
              ElementsAre("storage ids", "storage info " + std::to_string(kSlot1),
                          "storage info " + std::to_string(kSlot2)));
}

TEST(StorageCommand, ReplyLinesThroughTheCommandLoop) {
  SimSession s;
  EXPECT_EQ(s.line(R"({"id": 1, "cmd": "storage"})"),
            R"({"id": 1, "ok": true, "free_bytes": null, "error": "No camera connected"})");
  s.camera->insert_card(1, free_bytes(10));
  s.camera->insert_card(2, free_bytes(20));
  s.connect();
  EXPECT_EQ(s.line(R"({"id": 2, "cmd": "storage"})"),
            R"({"id": 2, "ok": true, "free_bytes": 30, "storages": 2})");
  // The helper still holds its connection, so the reply carries the USB error's text instead of
  // "No camera connected"; "ok" stays true in both.
  s.backend->detach(s.camera);
  EXPECT_EQ(s.line(R"({"id": 3, "cmd": "storage"})"),
            std::string(R"({"id": 3, "ok": true, "free_bytes": null, "error": ")") +
                usb::error_text(usb::kErrorNoDevice) + "\"}");
}

TEST(StorageCommand, FailedConnectGivesTheErrorForm) {
  SimSession s;
  json::Value elsewhere = J(R"({"address": 77})");
  EXPECT_THROW(s.helper.connect(connect_request(elsewhere)), std::exception);
  EXPECT_EQ(text(s.helper.storage()), R"({"free_bytes": null, "error": "No camera connected"})");
  // Neither the failed connect nor the storage command sent this camera anything.
  EXPECT_TRUE(s.camera->record().host.empty());
}

}  // namespace
}  // namespace tavro::helper::session_test
