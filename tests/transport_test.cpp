// PTP transport: container framing, the transaction counter, the data and
// response phases, and opening and closing the session, checked on the bytes
// that cross the USB seam.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internals.hpp"
#include "sim_fixture.hpp"
#include "wrapped_usb.hpp"

namespace tavro::test {
namespace {

// Every bulk transfer as it crossed the seam.
struct Wire {
  struct Read {
    std::size_t asked = 0;  // buffer size offered
    unsigned timeout_ms = 0;
    std::optional<Bytes> got;  // nullopt: the read failed
  };
  std::vector<Bytes> writes;
  std::vector<Read> reads;
  void clear() {
    writes.clear();
    reads.clear();
  }
};

// Records every bulk transfer on the wire.
class TapHandle : public sim::ForwardingHandle {
 public:
  TapHandle(std::shared_ptr<usb::DeviceHandle> inner, std::shared_ptr<Wire> wire)
      : ForwardingHandle(std::move(inner)), wire_(std::move(wire)) {}
  std::size_t bulk_write(std::uint8_t ep, std::span<const std::uint8_t> data,
                         unsigned timeout_ms) override {
    wire_->writes.emplace_back(data.begin(), data.end());
    return ForwardingHandle::bulk_write(ep, data, timeout_ms);
  }
  std::size_t bulk_read(std::uint8_t ep, std::span<std::uint8_t> buf,
                        unsigned timeout_ms) override {
    auto& r = wire_->reads.emplace_back();
    r.asked = buf.size();
    r.timeout_ms = timeout_ms;
    std::size_t n = ForwardingHandle::bulk_read(ep, buf, timeout_ms);
    wire_->reads.back().got = Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

 private:
  std::shared_ptr<Wire> wire_;
};

std::shared_ptr<usb::Backend> tap_backend(std::shared_ptr<usb::Backend> inner,
                                          std::shared_ptr<Wire> wire) {
  return std::make_shared<sim::WrappingBackend>(
      std::move(inner), [wire](std::shared_ptr<usb::DeviceHandle> h) {
        return std::make_shared<TapHandle>(std::move(h), wire);
      });
}

// One simulated camera seen through the tap, bound (not in session) by a new
// driver object.
struct Rig {
  Rig() {
    // A pipe that starts empty: the worked example's reads are all there are.
    camera->set_stale_answer(false);
    backend->attach(camera);
    cam.connect();
    wire->clear();
  }
  // Opens session 1 and forgets the traffic so far.
  void open() {
    cam.open_session();
    camera->clear_record();
    wire->clear();
  }
  std::uint32_t next_tid() const { return cam.transaction_id() + 1; }
  std::vector<unsigned> read_timeouts() const {
    std::vector<unsigned> out;
    for (const auto& r : wire->reads) out.push_back(r.timeout_ms);
    return out;
  }

  std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
  std::shared_ptr<sim::Camera> camera = std::make_shared<sim::Camera>();
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  TavroPTP cam{tap_backend(backend, wire)};
};

class TransportTest : public ::testing::Test {
 protected:
  LogCapture log;
};

// ---- Sessions ----

TEST_F(TransportTest, OpenSessionWorkedExampleByteForByte) {
  Rig rig;
  log.clear();
  EXPECT_TRUE(rig.cam.open_session());
  const Bytes command = {0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x10,
                         0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  const Bytes answer = {0x0c, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x20, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(rig.wire->writes, std::vector<Bytes>{command});
  // A new session starts on a drained pipe: one short read that finds
  // nothing, then the answer.
  ASSERT_EQ(rig.wire->reads.size(), 2u);
  EXPECT_EQ(rig.wire->reads[0].timeout_ms, 2u);
  EXPECT_EQ(rig.wire->reads[0].got, std::nullopt);  // timed out
  EXPECT_EQ(rig.wire->reads[1].got, answer);
  EXPECT_EQ(rig.wire->reads[1].asked, 512u);
  EXPECT_EQ(rig.wire->reads[1].timeout_ms, 5000u);
  EXPECT_EQ(rig.cam.session_id(), 1u);
  EXPECT_TRUE(rig.camera->session_open());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG:Session opened"});
}

TEST_F(TransportTest, OpenSessionOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::vector<Bytes>> reply;  // nullopt: the camera stays silent
    std::string error;                        // "" for success
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"already open", std::vector<Bytes>{response(0x201E, 1)}, "", {"DEBUG:Session already open"}},
      {"refused", std::vector<Bytes>{response(0x2002, 1)}, "Failed to open session: 0x2002", {}},
      {"small code keeps four digits",
       std::vector<Bytes>{response(0x00ff, 1)},
       "Failed to open session: 0x00ff",
       {}},
      {"code 0", std::vector<Bytes>{response(0, 1)}, "Timeout", {}},
      {"short read", std::vector<Bytes>{Bytes{0x0c, 0, 0, 0, 3, 0, 1, 0x20}}, "Timeout", {}},
      {"silence", std::nullopt, "Timeout", {}},
      // Whatever container arrives, its code field is the answer.
      {"data container carrying 0x2001",
       std::vector<Bytes>{data_container(0x2001, 1, {})},
       "",
       {"DEBUG:Session opened"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.reply) {
      rig.camera->script_reply(*c.reply, PTP_OC_OpenSession);
    } else {
      rig.camera->silence(PTP_OC_OpenSession);
    }
    log.clear();
    std::string error;
    try {
      EXPECT_TRUE(rig.cam.open_session());
    } catch (const TavroPTPError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(log.lines(), c.lines);
    // The ID is recorded whatever the answer; the session is open only
    // once the camera has agreed to it.
    EXPECT_EQ(rig.cam.session_id(), 1u);
    EXPECT_EQ(rig.cam.session_open(), c.error.empty());
    // The drain before the command, then the one answer read.
    EXPECT_EQ(rig.read_timeouts(), (std::vector<unsigned>{2, 5000}));
  }
}

TEST_F(TransportTest, AFailedOpeningStaysRecordedAndIsClosed) {
  struct Case {
    const char* name;
    std::function<void(sim::Camera&)> arm;
  };
  const std::vector<Case> cases = {
      {"refused", [](sim::Camera& c) { c.refuse(PTP_OC_OpenSession, 0x2002); }},
      {"unanswered", [](sim::Camera& c) { c.silence(PTP_OC_OpenSession); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.open();
    // A session re-opened after it was closed, and the camera does not agree.
    rig.cam.close_session();
    c.arm(*rig.camera);
    EXPECT_THROW(rig.cam.open_session(), TavroPTPError);
    EXPECT_EQ(rig.cam.session_id(), 1u);
    EXPECT_FALSE(rig.cam.session_open());
    rig.wire->clear();
    log.clear();
    rig.cam.close();
    // The CloseSession that the recorded ID owes, and nothing else.
    ASSERT_EQ(rig.wire->writes.size(), 1u);
    EXPECT_EQ(rig.wire->writes[0], container(1, PTP_OC_CloseSession, 4));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG:Session closed"});
    EXPECT_EQ(rig.cam.session_id(), 0u);
  }
  // Once the camera agrees, the session is open again.
  Rig again;
  again.camera->silence(PTP_OC_OpenSession, std::nullopt, 1);
  EXPECT_THROW(again.cam.open_session(), TavroPTPError);
  EXPECT_FALSE(again.cam.session_open());
  EXPECT_TRUE(again.cam.open_session());
  EXPECT_TRUE(again.cam.session_open());
  EXPECT_EQ(again.cam.session_id(), 1u);
}

TEST_F(TransportTest, CloseSessionIgnoresTheAnswerAndEveryError) {
  struct Case {
    const char* name;
    std::function<void(sim::Camera&)> arm;
    bool written;
  };
  const std::vector<Case> cases = {
      {"answered", [](sim::Camera&) {}, true},
      {"refused", [](sim::Camera& c) { c.refuse(PTP_OC_CloseSession, 0x2003); }, true},
      {"silent", [](sim::Camera& c) { c.silence(PTP_OC_CloseSession); }, true},
      {"read fails", [](sim::Camera& c) { c.fail_transfers(usb::kErrorIo, sim::Pipe::kBulkIn); },
       true},
      {"write fails",
       [](sim::Camera& c) { c.fail_transfers(usb::kErrorNoDevice, sim::Pipe::kBulkOut); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.open();
    c.arm(*rig.camera);
    log.clear();
    rig.cam.close_session();
    EXPECT_EQ(rig.cam.session_id(), 0u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG:Session closed"});
    ASSERT_EQ(rig.wire->writes.size(), 1u);
    EXPECT_EQ(rig.wire->writes[0], container(1, PTP_OC_CloseSession, 2));
    if (c.written) {
      EXPECT_EQ(rig.read_timeouts(), std::vector<unsigned>{1000});
      EXPECT_EQ(rig.camera->record().count(1, PTP_OC_CloseSession), 1u);
    } else {
      EXPECT_TRUE(rig.wire->reads.empty());
    }
  }
}

TEST_F(TransportTest, CloseSessionWithoutASessionSendsAndLogsNothing) {
  Rig rig;
  log.clear();
  rig.cam.close_session();
  EXPECT_TRUE(rig.wire->writes.empty());
  EXPECT_TRUE(rig.wire->reads.empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(rig.cam.transaction_id(), 0u);
}

// ---- Commands and the transaction counter ----

TEST_F(TransportTest, CommandContainersCarryTheirParametersInOrder) {
  Rig rig;
  rig.open();
  rig.camera->silence(PTP_OC_GetObjectHandles);
  rig.camera->silence(PTP_OC_GetDeviceInfo);
  EXPECT_EQ(TavroPTPInternals::transport(rig.cam).send_command(PTP_OC_GetObjectHandles,
                                                               {0xFFFFFFFF, 0x3801, 0x00010001}),
            2u);
  EXPECT_EQ(TavroPTPInternals::transport(rig.cam).send_command(PTP_OC_GetDeviceInfo), 3u);
  const Bytes three = {0x18, 0,    0,    0,    0x01, 0x00, 0x07, 0x10, 0x02, 0,    0,    0,
                       0xff, 0xff, 0xff, 0xff, 0x01, 0x38, 0,    0,    0x01, 0x00, 0x01, 0x00};
  const Bytes none = {0x0c, 0, 0, 0, 0x01, 0x00, 0x01, 0x10, 0x03, 0, 0, 0};
  EXPECT_EQ(rig.wire->writes, (std::vector<Bytes>{three, none}));
}

TEST_F(TransportTest, TransactionCounterWrapsPastZeroAndAllOnes) {
  struct Case {
    std::uint32_t last;
    std::uint32_t next;
  };
  const std::vector<Case> cases = {
      {0, 1}, {1, 2}, {0xFFFFFFFD, 0xFFFFFFFE}, {0xFFFFFFFE, 1}, {0xFFFFFFFF, 1}};
  Rig rig;
  rig.open();
  rig.camera->silence(PTP_OC_GetDeviceInfo);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    TavroPTPInternals::transport(rig.cam).set_transaction_id(c.last);
    rig.wire->clear();
    EXPECT_EQ(TavroPTPInternals::transport(rig.cam).send_command(PTP_OC_GetDeviceInfo), c.next);
    EXPECT_EQ(rig.cam.transaction_id(), c.next);
    ASSERT_EQ(rig.wire->writes.size(), 1u);
    EXPECT_EQ(rig.wire->writes[0], container(1, PTP_OC_GetDeviceInfo, c.next));
  }
}

TEST_F(TransportTest, WholeTransactionsRunAcrossTheWrap) {
  Rig rig;
  rig.open();
  TavroPTPInternals::transport(rig.cam).set_transaction_id(0xFFFFFFFD);
  EXPECT_TRUE(rig.cam.capture());
  EXPECT_TRUE(rig.cam.capture());
  EXPECT_TRUE(rig.cam.capture());
  std::vector<std::uint32_t> ids;
  for (const auto& c : rig.camera->record().commands()) ids.push_back(c.transaction_id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0xFFFFFFFE, 1, 2}));
}

TEST_F(TransportTest, AFailedWriteLeavesTheCounterAdvancedAndPassesTheUsbError) {
  Rig rig;
  rig.open();
  rig.camera->fail_transfers(usb::kErrorIo, sim::Pipe::kBulkOut);
  try {
    TavroPTPInternals::transport(rig.cam).send_command(PANASONIC_OC_Capture,
                                                       {PANASONIC_CAPTURE_SINGLE});
    ADD_FAILURE() << "no error";
  } catch (const TavroPTPError&) {
    ADD_FAILURE() << "turned into the driver's error";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), usb::kErrorIo);
  }
  EXPECT_EQ(rig.cam.transaction_id(), 2u);
  EXPECT_TRUE(rig.cam.capture());
  EXPECT_EQ(rig.camera->record().commands().back().transaction_id, 3u);
}

TEST_F(TransportTest, DataContainerCarriesTheCommandsTransactionId) {
  Rig rig;
  rig.open();
  TavroPTPInternals::transport(rig.cam).set_transaction_id(41);
  EXPECT_EQ(TavroPTPInternals::transport(rig.cam).send_command(PANASONIC_OC_SetPropertyValue,
                                                               {PANASONIC_PROP_ISO}),
            42u);
  const Bytes payload = {0x21, 0x00, 0x00, 0x02, 0x04, 0, 0, 0, 0x20, 0x03, 0, 0};
  TavroPTPInternals::transport(rig.cam).send_data(PANASONIC_OC_SetPropertyValue, payload);
  EXPECT_EQ(rig.cam.transaction_id(), 42u);
  ASSERT_EQ(rig.wire->writes.size(), 2u);
  EXPECT_EQ(rig.wire->writes[1],
            (Bytes{0x18, 0,    0,    0,    0x02, 0x00, 0x03, 0x94, 0x2a, 0,    0, 0,
                   0x21, 0x00, 0x00, 0x02, 0x04, 0,    0,    0,    0x20, 0x03, 0, 0}));
  EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_response(), PTP_RC_OK);
  EXPECT_EQ(rig.camera->iso(), 800u);
}

TEST_F(TransportTest, TransfersNeedABinding) {
  TavroPTP cam(std::make_shared<sim::SimBackend>());
  EXPECT_THROW(TavroPTPInternals::transport(cam).send_command(PTP_OC_GetDeviceInfo), TavroPTPError);
  EXPECT_THROW(TavroPTPInternals::transport(cam).send_data(PTP_OC_GetDeviceInfo, Bytes{1}),
               TavroPTPError);
  EXPECT_THROW(TavroPTPInternals::transport(cam).receive_data(), TavroPTPError);
  EXPECT_THROW(TavroPTPInternals::transport(cam).receive_response(), TavroPTPError);
  // An opening without a binding fails and still records its ID; closing
  // then tries the CloseSession, which fails unseen, and clears it.
  EXPECT_THROW(cam.open_session(), TavroPTPError);
  EXPECT_EQ(cam.session_id(), 1u);
  EXPECT_FALSE(cam.session_open());
  log.clear();
  cam.close();
  EXPECT_EQ(cam.session_id(), 0u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG:Session closed"});
}

// ---- The data phase ----

TEST_F(TransportTest, DataPhaseOfOneRead) {
  struct Case {
    const char* name;
    Bytes chunk;  // what the camera sends as the data phase
    std::optional<Bytes> payload;
  };
  const Bytes five = {1, 2, 3, 4, 5};
  Bytes eleven = data_container(0x1001, 2, five);
  eleven.resize(11);
  const std::vector<Case> cases = {
      {"whole", data_container(0x1001, 2, five), five},
      {"declared longer than arrived: cut at the end of the read",
       data_container(0x1001, 2, five, 100), five},
      {"declared shorter than arrived: cut at the declared length",
       data_container(0x1001, 2, five, 14), Bytes{1, 2}},
      {"declared 12: present and empty", data_container(0x1001, 2, five, 12), Bytes{}},
      {"declared below 12: present and empty", data_container(0x1001, 2, five, 4), Bytes{}},
      {"header only", data_container(0x1001, 2, {}), Bytes{}},
      {"a response is returned whole", response(0x2005, 2), response(0x2005, 2)},
      {"an event with a parameter is returned whole", container(4, 0xC108, 2, le32(7)),
       container(4, 0xC108, 2, le32(7))},
      {"eleven bytes are nothing", eleven, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.open();
    rig.camera->script_reply({c.chunk, response(PTP_RC_OK, 2)}, PTP_OC_GetDeviceInfo);
    TavroPTPInternals::transport(rig.cam).send_command(PTP_OC_GetDeviceInfo);
    EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_data(1234), c.payload);
    ASSERT_EQ(rig.wire->reads.size(), 1u);
    EXPECT_EQ(rig.wire->reads[0].asked, 65536u);
    EXPECT_EQ(rig.wire->reads[0].timeout_ms, 1234u);
    // The phase took one transfer: the response is next in the pipe, unless
    // a response came in its place and answered the query (as a failure).
    const bool answered = c.chunk == response(0x2005, 2);
    EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_response(),
              answered ? std::nullopt : std::optional<std::uint16_t>(PTP_RC_OK));
    EXPECT_EQ(rig.wire->reads.size(), answered ? 1u : 2u);
  }
}

TEST_F(TransportTest, SilenceGivesAbsentAndOtherUsbErrorsPass) {
  Rig rig;
  rig.open();
  EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_data(2000), std::nullopt);
  EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_response(700), std::nullopt);
  EXPECT_EQ(rig.read_timeouts(), (std::vector<unsigned>{2000, 700}));

  rig.camera->fail_transfers(usb::kErrorPipe, sim::Pipe::kBulkIn, 2);
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) TavroPTPInternals::transport(rig.cam).receive_data();
      if (i == 1) TavroPTPInternals::transport(rig.cam).receive_response();
      ADD_FAILURE() << "no error from read " << i;
    } catch (const usb::UsbTimeout&) {
      ADD_FAILURE() << "reported as a time-out";
    } catch (const usb::UsbError& e) {
      EXPECT_EQ(e.code(), usb::kErrorPipe);
    }
  }
}

TEST_F(TransportTest, ResponseReadTakesTheCodeFieldOfWhateverArrives) {
  struct Case {
    const char* name;
    Bytes chunk;
    std::optional<std::uint16_t> code;
  };
  Bytes with_params = container(3, 0x2019, 2, le32(9));
  const Bytes p2 = le32(10);
  with_params.insert(with_params.end(), p2.begin(), p2.end());
  with_params[0] = 20;
  const std::vector<Case> cases = {
      {"plain response", response(0x2001, 2), 0x2001},
      {"response with parameters", with_params, 0x2019},
      {"a data container", data_container(0x2019, 2, {1, 2}), 0x2019},
      {"a length field that lies", container(3, 0x201D, 2, {}, 4), 0x201D},
      {"eleven bytes", Bytes(11, 0x20), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.open();
    rig.camera->script_reply({c.chunk}, PANASONIC_OC_Capture);
    TavroPTPInternals::transport(rig.cam).send_command(PANASONIC_OC_Capture,
                                                       {PANASONIC_CAPTURE_SINGLE});
    EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_response(3000), c.code);
    ASSERT_EQ(rig.wire->reads.size(), 1u);
    EXPECT_EQ(rig.wire->reads[0].asked, 512u);
    EXPECT_EQ(rig.wire->reads[0].timeout_ms, 3000u);
  }
}

// The response is the camera's whole answer: the query fails as unanswered,
// without a second read waiting for a response that has already come.
TEST_F(TransportTest, QueryAnsweredWithoutDataPhaseReturnsTheResponseWholeAndReadsNoMore) {
  Rig rig;
  rig.open();
  rig.camera->refuse(PTP_OC_GetDeviceInfo, 0x2005);
  std::uint32_t tid = TavroPTPInternals::transport(rig.cam).send_command(PTP_OC_GetDeviceInfo);
  EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_data(), response(0x2005, tid));
  EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_response(), std::nullopt);
  EXPECT_EQ(rig.read_timeouts(), (std::vector<unsigned>{5000}));
  EXPECT_TRUE(rig.cam.capture());
}

// Every query of the driver, refused: absent (or empty) after the one read
// that brought the refusal, and the next transaction is in step.
TEST_F(TransportTest, RefusedQueriesEndWithTheRefusal) {
  struct Case {
    const char* name;
    std::uint16_t op;
    std::function<bool(TavroPTP&)> absent;  // runs the query; true when it failed
    unsigned data_timeout;
  };
  const std::vector<Case> cases = {
      {"object information", PTP_OC_GetObjectInfo,
       [](TavroPTP& c) { return !c.get_object_info(0x21000000); }, 5000},
      {"object handles", PTP_OC_GetObjectHandles,
       [](TavroPTP& c) { return c.get_object_handles().empty(); }, 5000},
      {"storage IDs", PTP_OC_GetStorageIDs, [](TavroPTP& c) { return c.get_storage_ids().empty(); },
       5000},
      {"storage information", PTP_OC_GetStorageInfo,
       [](TavroPTP& c) { return !c.get_storage_info(0x00010001); }, 5000},
      {"device information", PTP_OC_GetDeviceInfo, [](TavroPTP& c) { return !c.get_device_info(); },
       5000},
      {"battery", 0x1015, [](TavroPTP& c) { return !c.get_battery_level(); }, 5000},
      {"property", PANASONIC_OC_GetPropertyValue, [](TavroPTP& c) { return !c.get_iso(); }, 5000},
      {"live-view frame", PANASONIC_OC_GetLiveViewFrame,
       [](TavroPTP& c) { return !c.get_live_view_frame(); }, 2000},
  };
  // A refusal and an OK without data alike: neither is a dataset.
  for (std::uint16_t code : {std::uint16_t{0x2009}, std::uint16_t{PTP_RC_OK}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(code));
      Rig rig;
      rig.open();
      rig.camera->refuse(c.op, code, std::nullopt, 1);
      EXPECT_TRUE(c.absent(rig.cam));
      EXPECT_EQ(rig.read_timeouts(), (std::vector<unsigned>{c.data_timeout}));
      EXPECT_TRUE(rig.cam.capture());
    }
  }
}

// Data phases longer than one read of 65,536 bytes are read whole, each read
// with the same time-out, so that the response after them is read in step.
TEST_F(TransportTest, LongDataPhaseIsReadWholeAndTheResponseFollowsInStep) {
  struct Case {
    std::size_t payload;
    std::size_t reads;
  };
  const std::vector<Case> cases = {
      {65536 - 12, 1}, {65536 - 11, 2}, {150000, 3}, {3 * 65536 - 12, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Rig rig;
    rig.open();
    const Bytes payload = pattern(c.payload, static_cast<std::uint32_t>(c.payload));
    rig.camera->script_reply(
        {data_container(PTP_OC_GetObjectHandles, 2, payload), response(PTP_RC_OK, 2)},
        PTP_OC_GetObjectHandles);
    TavroPTPInternals::transport(rig.cam).send_command(PTP_OC_GetObjectHandles,
                                                       {0xFFFFFFFF, 0, 0xFFFFFFFF});
    auto got = TavroPTPInternals::transport(rig.cam).receive_data(900);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), payload.size());
    EXPECT_TRUE(*got == payload);
    EXPECT_EQ(rig.read_timeouts(), std::vector<unsigned>(c.reads, 900));
    EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_response(), PTP_RC_OK);
    EXPECT_TRUE(rig.cam.capture());
  }
}

TEST_F(TransportTest, LongDataPhaseThatEndsEarlyKeepsWhatArrived) {
  struct Case {
    const char* name;
    std::size_t sent;    // payload bytes that really come
    bool then_response;  // false: the camera then goes silent
  };
  const std::vector<Case> cases = {
      {"a read comes back short", 100000, true},
      {"a read comes back short after several", 140000, true},
      {"the camera goes silent after a full read", 2 * 65536 - 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.open();
    const Bytes payload = pattern(c.sent);
    std::vector<Bytes> chunks = {data_container(PTP_OC_GetObjectHandles, 2, payload, 200012)};
    if (c.then_response) chunks.push_back(response(PTP_RC_OK, 2));
    rig.camera->script_reply(chunks, PTP_OC_GetObjectHandles);
    TavroPTPInternals::transport(rig.cam).send_command(PTP_OC_GetObjectHandles,
                                                       {0xFFFFFFFF, 0, 0xFFFFFFFF});
    auto got = TavroPTPInternals::transport(rig.cam).receive_data();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), payload.size());
    EXPECT_TRUE(*got == payload);
    EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_response(),
              c.then_response ? std::optional<std::uint16_t>(PTP_RC_OK) : std::nullopt);
  }
}

// A response where the rest of a long data phase should be ends the phase:
// it is the answer, read once.
TEST_F(TransportTest, AResponseThatEndsALongDataPhaseEarlyIsTheAnswer) {
  struct Case {
    std::size_t sent;  // payload bytes before the response
    std::size_t reads;
  };
  // Cut in the middle of a read, and at the end of a full one.
  const std::vector<Case> cases = {{2 * 65536 - 12, 3}, {65536 - 12, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Rig rig;
    rig.open();
    const Bytes payload = pattern(c.sent);
    rig.camera->script_reply(
        {data_container(PTP_OC_GetObjectHandles, 2, payload, 200012), response(0x2002, 2)},
        PTP_OC_GetObjectHandles);
    auto& link = TavroPTPInternals::transport(rig.cam);
    link.send_command(PTP_OC_GetObjectHandles, {0xFFFFFFFF, 0, 0xFFFFFFFF});
    auto got = link.receive_data();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == payload);
    EXPECT_EQ(link.receive_response(), 0x2002);
    EXPECT_EQ(rig.wire->reads.size(), c.reads);
    EXPECT_TRUE(rig.cam.capture());
  }
}

TEST_F(TransportTest, AnAbsurdDeclaredLengthIsDroppedAtTheLimit) {
  // A hostile or broken camera declares 4 GiB and sends a little over one read.
  Rig rig;
  rig.open();
  log.clear();
  const Bytes payload = pattern(65536 + 100);
  rig.camera->script_reply(
      {data_container(PTP_OC_GetObjectHandles, 2, payload, 0xFFFFFFFF), response(PTP_RC_OK, 2)},
      PTP_OC_GetObjectHandles);
  TavroPTPInternals::transport(rig.cam).send_command(PTP_OC_GetObjectHandles,
                                                     {0xFFFFFFFF, 0, 0xFFFFFFFF});
  EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_data(), std::nullopt);
  EXPECT_EQ(
      log.lines_from_info(),
      std::vector<std::string>{
          "ERROR:Data phase of 4294967283 bytes is over the limit of 16777216 bytes; dropped"});
  // The rest of the phase and the response went with a drain; no response
  // read follows.
  rig.wire->clear();
  EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_response(), std::nullopt);
  EXPECT_TRUE(rig.wire->reads.empty());
  EXPECT_FALSE(rig.camera->bulk_in_ready());
}

TEST_F(TransportTest, AnOverstatedLengthCostsOnlyWhatArrives) {
  // A camera declares the most a dataset may have and sends a little over one read.
  Rig rig;
  rig.open();
  const Bytes payload = pattern(65536 + 100);
  rig.camera->script_reply(
      {data_container(PTP_OC_GetObjectHandles, 2, payload, 12 + 16 * 1024 * 1024),
       response(PTP_RC_OK, 2)},
      PTP_OC_GetObjectHandles);
  TavroPTPInternals::transport(rig.cam).send_command(PTP_OC_GetObjectHandles,
                                                     {0xFFFFFFFF, 0, 0xFFFFFFFF});
  auto got = TavroPTPInternals::transport(rig.cam).receive_data();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), payload.size());
  EXPECT_TRUE(*got == payload);
  EXPECT_LT(got->capacity(), std::size_t{4} << 20);
  EXPECT_EQ(TavroPTPInternals::transport(rig.cam).receive_response(), PTP_RC_OK);
}

}  // namespace
}  // namespace tavro::test
