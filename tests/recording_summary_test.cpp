// `tavro-ptp recording FILE`: the summary of a recording names each
// transaction's operation, parameters, data phase and response, the events,
// and the gaps in which nothing was asked.
#include <gtest/gtest.h>

#include "recording_fixture.hpp"
#include "run_program.hpp"

namespace tavro::test {
namespace {

// The recording with every packet from the `from`-th block on moved
// `shift_us` later: a pause the session did not have.
Bytes with_pause(Bytes file, std::size_t from, std::uint64_t shift_us) {
  const std::vector<Block> blocks = blocks_of(file);
  for (std::size_t i = from; i < blocks.size(); ++i) {
    if (blocks[i].type != 6) continue;
    const std::size_t at = blocks[i].at;
    const std::uint64_t t =
        ((static_cast<std::uint64_t>(get_u32(file, at + 12)) << 32) | get_u32(file, at + 16)) +
        shift_us;
    put32(file, at + 12, static_cast<std::uint32_t>(t >> 32));
    put32(file, at + 16, static_cast<std::uint32_t>(t));
  }
  return file;
}

TEST(RecordingSummary, NamesTransactionsEventsAndGaps) {
  const Bytes whole = read_file_bytes(recording_path("typical.pcapng"));
  TempPath file("paused.pcapng");
  write_file_bytes(file.str(), with_pause(whole, blocks_of(whole).size() / 2, 2'500'000));
  const auto run = run_program(TAVRO_PTP_BIN, {"recording", file.str()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const char* line :
       {"OpenSession(0x00000001) -> 0x2001 OK", "GetDeviceInfo(), data in 177 bytes -> 0x2001 OK",
        "Panasonic SetPropertyValue(0x02000021), data out 12 bytes -> 0x2001 OK",
        "GetObject(0x00000005), data in 3000 bytes -> 0x2001 OK",
        "event Panasonic ObjectStored(0x00000005)", "gap of 2."}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  const auto plain = run_program(TAVRO_PTP_BIN, {"recording", recording_path("typical.pcapng")});
  EXPECT_EQ(plain.out.find("gap of"), std::string::npos) << plain.out;

  const auto missing = run_program(TAVRO_PTP_BIN, {"recording", file.str() + ".none"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("cannot be opened"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace tavro::test
