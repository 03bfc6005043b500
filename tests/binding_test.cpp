// Binding a camera on USB: selection, configuration, interface, kernel driver,
// endpoints, claims, release, the scoped form, and what failures leave behind.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internals.hpp"
#include "sim_fixture.hpp"
#include "tavro/platform.hpp"
#include "wrapped_usb.hpp"

namespace tavro::test {
namespace {

// Passes every call on to the simulated backend, but lets a test make chosen
// handle operations fail first: `before` sees each operation's name and may throw.
struct Faults {
  // The default hook does nothing, so a wrapped backend acts like the plain one until a test
  // assigns another. The hook runs before the forwarded call, so when it throws, the simulated
  // device never sees that operation.
  std::function<void(std::string_view op)> before = [](std::string_view) {};
};

// Five operations can be made to fail; the rest pass straight through ForwardingHandle. Each
// override hands the hook its own method name as text, and tests compare against that text, so a
// renamed string here would make a fault silently stop firing.
class FaultyHandle : public sim::ForwardingHandle {
 public:
  // The Faults object is shared with the test, not copied, so a hook assigned after the handle was
  // opened still takes effect on the next operation.
  FaultyHandle(std::shared_ptr<usb::DeviceHandle> inner, std::shared_ptr<Faults> faults)
      : ForwardingHandle(std::move(inner)), faults_(std::move(faults)) {}
  usb::ConfigDescriptor active_config() override {
    faults_->before("active_config");
    return ForwardingHandle::active_config();
  }
  void set_configuration(int value) override {
    faults_->before("set_configuration");
    ForwardingHandle::set_configuration(value);
  }
  bool kernel_driver_active(std::uint8_t n) override {
    faults_->before("kernel_driver_active");
    return ForwardingHandle::kernel_driver_active(n);
  }
  void detach_kernel_driver(std::uint8_t n) override {
    faults_->before("detach_kernel_driver");
    ForwardingHandle::detach_kernel_driver(n);
  }
  void claim_interface(std::uint8_t n) override {
    faults_->before("claim_interface");
    ForwardingHandle::claim_interface(n);
  }

 private:
  std::shared_ptr<Faults> faults_;
};

// Wraps each handle that the inner backend opens. The lambda keeps its own reference to the
// faults, so they live as long as the backend does. Tests go on asking the inner backend for port
// state, since the wrapper only stands in front of it.
std::shared_ptr<usb::Backend> faulty_backend(std::shared_ptr<usb::Backend> inner,
                                             std::shared_ptr<Faults> faults) {
  return std::make_shared<sim::WrappingBackend>(
      std::move(inner), [faults](std::shared_ptr<usb::DeviceHandle> h) {
        return std::make_shared<FaultyHandle>(std::move(h), faults);
      });
}

// Sets the place on the bus and leaves the other identity fields at their defaults, so cameras
// made this way differ in bus and address alone.
sim::UsbIdentity at(std::uint8_t bus, std::uint8_t address) {
  sim::UsbIdentity id;
  id.bus = bus;
  id.address = address;
  return id;
}

// What a connect attempt raised: "" when it bound, the driver's message, or
// the type of a foreign error with its text.
std::string connect_outcome(TavroPTP& cam, std::optional<Value> address = std::nullopt,
                            std::optional<Value> bus = std::nullopt) {
  try {
    // The outcome "" stands for a normal return, so the returned flag is checked here on its own;
    // otherwise a connect that returned false would look like success.
    EXPECT_TRUE(cam.connect(std::move(address), std::move(bus)));
    return "";
  } catch (const TavroPTPError& e) {
    return e.what();
  } catch (const usb::UsbError& e) {
    return std::string("usb: ") + e.what();
  } catch (const std::exception& e) {
    // Handlers are tried in order, so the general one has to come last: placed earlier it would
    // also take the errors derived from it, and the "usb: " and "other: " prefixes would no longer
    // tell them apart.
    return std::string("other: ") + e.what();
  }
}

// GoogleTest builds a new fixture for each test, so the backend starts with no cameras and the log
// starts empty. Tests that loop over cases share both within the loop and must clear or replace
// them where it matters.
class BindingTest : public ::testing::Test {
 protected:
  // Returns the same pointer that was handed to the backend, because the tests use it later to
  // look up this camera's port state.
  std::shared_ptr<sim::Camera> attach(sim::UsbIdentity id = {}) {
    auto camera = std::make_shared<sim::Camera>();
    backend->attach(camera, std::move(id));
    return camera;
  }
  sim::PortState port(const std::shared_ptr<sim::Camera>& c) const {
    return backend->port_state(c);
  }
  // Held by no handle at all: nothing open, nothing claimed.
  void expect_free(const std::shared_ptr<sim::Camera>& c) const {
    EXPECT_EQ(port(c).open_handles, 0);
    EXPECT_TRUE(port(c).claimed_interfaces.empty());
  }

  std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
  LogCapture log;
};

TEST_F(BindingTest, WithNoCameraAttachedEveryAddressIsNotFound) {
  struct Case {
    std::optional<Value> address, bus;
  };
  // Even the unreadable texts "abc" and "x" give the plain not-found message here: with no device
  // on the bus there is nothing to compare them with, so they raise no conversion error.
  const std::vector<Case> cases = {{std::nullopt, std::nullopt},
                                   {5, std::nullopt},
                                   {5, 1},
                                   {std::nullopt, 3},
                                   {"abc", "x"},
                                   {std::string("not a number"), std::nullopt}};
  for (const auto& c : cases) {
    TavroPTP cam(backend);
    EXPECT_EQ(connect_outcome(cam, c.address, c.bus), "No Panasonic camera found on USB");
    EXPECT_EQ(TavroPTPInternals::dev(cam), nullptr);
    EXPECT_FALSE(cam.connected());
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(BindingTest, UnmatchedAddressIsNotFoundAndTheSameObjectBindsAfterwards) {
  auto camera = attach(at(1, 5));
  struct Case {
    std::optional<Value> address, bus;
  };
  // The bus is compared only on a device whose address matched, so an
  // unreadable bus beside a wrong address is never looked at.
  const std::vector<Case> cases = {
      {6, std::nullopt}, {6, 1}, {5, 2}, {"6", std::nullopt}, {6, "not a number"}};
  // One object goes through all the failing cases and then binds, so anything a failed attempt
  // left behind in it would show up in a later step. In the case of address 5 and bus 2 the
  // address matches the camera at 1:5 and the bus alone rules it out.
  TavroPTP cam(backend);
  for (const auto& c : cases) {
    EXPECT_EQ(connect_outcome(cam, c.address, c.bus), "No Panasonic camera found on USB");
    EXPECT_EQ(TavroPTPInternals::dev(cam), nullptr);
    expect_free(camera);
  }
  EXPECT_EQ(connect_outcome(cam, 5, 1), "");
  EXPECT_NE(TavroPTPInternals::dev(cam), nullptr);
  EXPECT_TRUE(cam.connected());
  EXPECT_EQ(port(camera).open_handles, 1);
}

// A bound object that fails to bind again has let go of its camera, and says
// so: it is no longer connected.
TEST_F(BindingTest, AFailedBindingOfABoundObjectLeavesItUnbound) {
  auto camera = attach(at(1, 5));
  TavroPTP cam(backend);
  ASSERT_EQ(connect_outcome(cam, 5, 1), "");
  ASSERT_TRUE(cam.connected());
  EXPECT_EQ(connect_outcome(cam, 6, std::nullopt), "No Panasonic camera found on USB");
  EXPECT_FALSE(cam.connected());
  EXPECT_EQ(TavroPTPInternals::dev(cam), nullptr);
  // The search was for address 6, yet the handle on the camera at address 5 is gone too: the old
  // binding is given up even when no new one is found.
  expect_free(camera);
  // One whose interface lacks the endpoints likewise.
  sim::UsbIdentity no_ptp = at(1, 7);
  // Only the class changes, so the device is found at 1:7 but has no still image interface to
  // bind. The check below asks for some error and leaves its wording open.
  no_ptp.interface_class = 255;
  auto other = attach(no_ptp);
  // Binding to the good camera again makes sure that this second failure also starts from a bound
  // object, not from one already left unbound by the step before.
  ASSERT_EQ(connect_outcome(cam, 5, 1), "");
  EXPECT_NE(connect_outcome(cam, 7, 1), "");
  EXPECT_FALSE(cam.connected());
  expect_free(other);
}

TEST_F(BindingTest, SelectsByAddressAndBusTakenAsWholeNumbers) {
  // Two cameras share address 5 and two share bus 1, so neither number alone picks out every
  // camera. The order of attaching is the enumeration order that the "first match" cases rely on.
  std::vector<std::shared_ptr<sim::Camera>> cams = {attach(at(1, 5)), attach(at(2, 5)),
                                                    attach(at(1, 7))};
  struct Case {
    const char* name;
    std::optional<Value> address, bus;
    int expected;  // index into cams
  };
  // Bus 2 without an address still gives camera 0, not the one on bus 2. For 5.9 and 2.7
  // truncation gives 5 and 2, which is camera 1; rounding would give 6 and 3 and find nothing.
  const std::vector<Case> cases = {
      {"no address: first in enumeration order", std::nullopt, std::nullopt, 0},
      {"bus without address is ignored", std::nullopt, 2, 0},
      {"address alone: first match", 5, std::nullopt, 0},
      {"address and bus", 5, 2, 1},
      {"other address", 7, std::nullopt, 2},
      {"address and bus as decimal text", "5", "2", 1},
      {"fractions truncate toward zero", 5.9, 2.7, 1},
      {"address as text", "7", std::nullopt, 2},
      {"text with surrounding blanks", " 7 ", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop on purpose: its destruction at the end of each turn frees the camera,
    // so the next case can claim it and the handle counts start from zero.
    TavroPTP cam(backend);
    ASSERT_EQ(connect_outcome(cam, c.address, c.bus), "");
    for (std::size_t i = 0; i < cams.size(); ++i) {
      // Checks every camera, not just the expected one, so a handle left open on a device that was
      // passed over during the search would be noticed.
      EXPECT_EQ(port(cams[i]).open_handles, static_cast<int>(i) == c.expected ? 1 : 0) << i;
    }
    EXPECT_EQ(port(cams[c.expected]).claimed_interfaces, std::vector<std::uint8_t>{0});
  }
}

TEST_F(BindingTest, AnAddressThatIsNoWholeNumberFailsWithTheConversionError) {
  auto camera = attach(at(1, 5));
  struct Case {
    std::optional<Value> address, bus;
  };
  // The text "5.0" is refused although the number 5.9 is accepted and cut to 5 elsewhere: text has
  // to be a whole decimal number. In the last case address 5 matches the attached camera, so the
  // bus text is read and fails.
  const std::vector<Case> cases = {{"abc", std::nullopt},
                                   {"5.0", std::nullopt},
                                   {"", std::nullopt},
                                   {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                                   {5, "bus two"}};
  for (const auto& c : cases) {
    TavroPTP cam(backend);
    std::string outcome = connect_outcome(cam, c.address, c.bus);
    // Searching backwards from position 0 can match only at the start, so this is a "begins with"
    // test. It shows that the error is neither the driver's own type nor a USB error.
    EXPECT_EQ(outcome.rfind("other: ", 0), 0u) << outcome;
    // The wording of the conversion error is left open; it just has to say something after the
    // prefix.
    EXPECT_GT(outcome.size(), std::string("other: ").size());
    EXPECT_EQ(TavroPTPInternals::dev(cam), nullptr);
    expect_free(camera);
  }
}

TEST_F(BindingTest, InterfaceMustBeStillImageSubclassOne) {
  sim::UsbIdentity not_ptp;
  // The class keeps its default and only the subclass is wrong, so this failure shows that the
  // subclass is compared as well.
  not_ptp.interface_subclass = 0;
  auto camera = attach(not_ptp);
  TavroPTP cam(backend);
  EXPECT_EQ(connect_outcome(cam), "No PTP interface found on camera");
  EXPECT_EQ(TavroPTPInternals::dev(cam), nullptr);
  EXPECT_FALSE(cam.connected());
  expect_free(camera);
}

TEST_F(BindingTest, SkipsASubclassZeroInterfaceListedBeforeThePtpOne) {
  sim::UsbIdentity id;
  usb::InterfaceDescriptor other;
  other.number = 0;
  other.interface_class = 6;
  other.interface_subclass = 0;
  // The other interface has a full bulk pair of its own. Choosing it by mistake would therefore
  // bind without an error, and only the claimed number and the endpoint addresses checked below
  // would give it away.
  other.endpoints = {{0x83, 2, 512}, {0x04, 2, 512}};
  id.extra_interfaces = {other};
  auto camera = attach(id);
  TavroPTP cam(backend);
  ASSERT_EQ(connect_outcome(cam), "");
  // The extra interface holds number 0 and is listed first, so the PTP interface is number 1 here,
  // where a camera without extras has it at 0.
  EXPECT_EQ(port(camera).claimed_interfaces, std::vector<std::uint8_t>{1});
  EXPECT_EQ(TavroPTPInternals::ep_in(cam)->address, 0x81);
  EXPECT_EQ(TavroPTPInternals::ep_out(cam)->address, 0x01);
}

TEST_F(BindingTest, UnconfiguredDeviceGetsItsConfigurationAndWorks) {
  sim::UsbIdentity id;
  id.configured = false;
  auto camera = attach(id);
  TavroPTP cam(backend);
  ASSERT_EQ(connect_outcome(cam), "");
  EXPECT_TRUE(port(camera).configured);
  // Opening a session sends real traffic through the bound endpoints, which shows more than the
  // configured flag does: the interface found after configuring is usable.
  EXPECT_TRUE(cam.open_session());
  EXPECT_TRUE(camera->session_open());
}

TEST_F(BindingTest, EndpointsByDirectionAndType) {
  // `shape` edits a default identity, and the three optionals are the endpoint addresses expected
  // afterwards, where an empty one means that the endpoint was not found.
  struct Case {
    const char* name;
    std::function<void(sim::UsbIdentity&)> shape;
    std::string error;
    std::optional<std::uint8_t> in, out, evt;
  };
  // In a USB endpoint address the top bit gives the direction: 0x81 points in and 0x01 points out.
  // The failing cases turn one bulk endpoint round, for instance bulk in to 0x02, so the interface
  // has two of one direction and none of the other.
  const std::vector<Case> cases = {
      {"bulk in, bulk out, interrupt in", [](sim::UsbIdentity&) {}, "", 0x81, 0x01, 0x82},
      {"no interrupt endpoint", [](sim::UsbIdentity& id) { id.has_interrupt_endpoint = false; }, "",
       0x81, 0x01, std::nullopt},
      {"interrupt endpoint pointing out is skipped",
       [](sim::UsbIdentity& id) { id.interrupt_endpoint = 0x03; }, "", 0x81, 0x01, std::nullopt},
      {"other addresses",
       [](sim::UsbIdentity& id) {
         id.bulk_in_endpoint = 0x84;
         id.bulk_out_endpoint = 0x05;
         id.interrupt_endpoint = 0x86;
       },
       "", 0x84, 0x05, 0x86},
      // Two bulk-out endpoints: the later one wins, and it stays written
      // although the binding fails for want of a bulk-in endpoint.
      {"no bulk in", [](sim::UsbIdentity& id) { id.bulk_in_endpoint = 0x02; },
       "Could not find required USB endpoints", std::nullopt, 0x01, 0x82},
      {"no bulk out", [](sim::UsbIdentity& id) { id.bulk_out_endpoint = 0x83; },
       "Could not find required USB endpoints", 0x83, std::nullopt, 0x82},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own backend. On the shared one the cameras would pile up, and a connect
    // without an address would keep finding the first of them.
    auto b = std::make_shared<sim::SimBackend>();
    auto camera = std::make_shared<sim::Camera>();
    sim::UsbIdentity id;
    c.shape(id);
    b->attach(camera, id);
    TavroPTP cam(b);
    EXPECT_EQ(connect_outcome(cam), c.error);
    // Reduces a found endpoint to its address and keeps a missing one empty, so both can be
    // compared with the table directly.
    auto addr = [](const std::optional<usb::EndpointDescriptor>& ep) {
      return ep ? std::optional<std::uint8_t>(ep->address) : std::nullopt;
    };
    EXPECT_EQ(addr(TavroPTPInternals::ep_in(cam)), c.in);
    EXPECT_EQ(addr(TavroPTPInternals::ep_out(cam)), c.out);
    EXPECT_EQ(addr(TavroPTPInternals::ep_evt(cam)), c.evt);
    EXPECT_EQ(cam.connected(), c.error.empty());
    // After a failure some endpoint fields may still be filled, as the table shows, so they are no
    // sign of a binding; the device pointer and connected() are.
    if (!c.error.empty()) {
      EXPECT_EQ(TavroPTPInternals::dev(cam), nullptr);
      EXPECT_EQ(b->port_state(camera).open_handles, 0);
    }
  }
}

TEST_F(BindingTest, DetachesAKernelDriverAndLogsTheBinding) {
  for (bool bound : {true, false}) {
    SCOPED_TRACE(bound);
    auto b = std::make_shared<sim::SimBackend>();
    auto camera = std::make_shared<sim::Camera>();
    sim::UsbIdentity id;
    // The leading zero in this product number checks that the log pads it to four hex digits:
    // 0a2b, not a2b.
    id.product_id = 0x0a2b;
    id.kernel_driver_bound = bound;
    b->attach(camera, id);
    // The backend is new in each turn but the log capture belongs to the fixture, so the lines of
    // the first turn have to go before the second.
    log.clear();
    TavroPTP cam(b);
    ASSERT_EQ(connect_outcome(cam), "");
    std::vector<std::string> expected = {"INFO:Found camera: 04da:0a2b"};
    if (bound) expected.push_back("DEBUG:Detached kernel driver");
    expected.push_back("DEBUG:Connected: OUT=0x01, IN=0x81");
    EXPECT_EQ(log.lines(), expected);
    // Holds in both turns: either the driver was detached or there was none. The log above tells
    // the two apart, since the detach line appears only in the first turn.
    EXPECT_FALSE(b->port_state(camera).kernel_driver_bound);
    // The binding itself sends no PTP traffic.
    EXPECT_TRUE(camera->record().host.empty());
  }
}

TEST_F(BindingTest, AnInterfaceHeldByAnotherHandleFailsWithTheUsbErrorAndIsLeftAlone) {
  auto camera = attach();
  TavroPTP first(backend);
  ASSERT_EQ(connect_outcome(first), "");
  TavroPTP second(backend);
  try {
    // Called directly and not through connect_outcome, because that helper returns only text and
    // the error code is what matters here.
    second.connect();
    ADD_FAILURE() << "second binding succeeded";
  } catch (const usb::UsbError& e) {
    EXPECT_EQ(e.code(), usb::kErrorBusy);
  }
  EXPECT_EQ(TavroPTPInternals::dev(second), nullptr);
  // The one open handle belongs to the first object. The second had opened its own before the
  // claim was refused, and it must be closed again.
  EXPECT_EQ(port(camera).open_handles, 1);
  EXPECT_TRUE(first.open_session());
}

TEST_F(BindingTest, CloseReleasesEverythingAndTwiceIsHarmless) {
  auto camera = attach();
  TavroPTP cam(backend);
  cam.connect();
  cam.open_session();
  // The log and the record are cleared after the session is open, so the counts below cover the
  // two closes and nothing from connecting.
  log.clear();
  camera->clear_record();

  cam.close();
  cam.close();
  EXPECT_EQ(camera->record().count(1, PTP_OC_CloseSession), 1u);
  // Together with the count above, this shows that the close command is all that was sent: the
  // second close finds nothing bound and adds neither traffic nor a log line.
  EXPECT_EQ(camera->record().host.size(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG:Session closed"});
  EXPECT_EQ(TavroPTPInternals::dev(cam), nullptr);
  EXPECT_FALSE(TavroPTPInternals::ep_in(cam));
  EXPECT_FALSE(TavroPTPInternals::ep_out(cam));
  EXPECT_FALSE(cam.connected());
  EXPECT_EQ(cam.session_id(), 0u);
  expect_free(camera);

  // Released means another object can take it now.
  TavroPTP other(backend);
  EXPECT_EQ(connect_outcome(other), "");
}

TEST_F(BindingTest, CloseOnAnUnboundObjectDoesNothing) {
  // A camera is present but never bound, so the test shows that close does not go looking for one.
  attach();
  TavroPTP cam(backend);
  cam.close();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(cam.transaction_id(), 0u);
  EXPECT_EQ(TavroPTPInternals::dev(cam), nullptr);
}

TEST_F(BindingTest, TransactionIdsGoOnAfterCloseAndReconnect) {
  auto camera = attach();
  TavroPTP cam(backend);
  cam.connect();
  cam.open_session();
  EXPECT_TRUE(cam.capture());
  cam.close();
  cam.connect();
  cam.open_session();
  EXPECT_TRUE(cam.capture());
  std::vector<std::pair<std::uint16_t, std::uint32_t>> seen;
  for (const auto& c : camera->record().commands()) seen.emplace_back(c.code, c.transaction_id);
  // The numbers run from 1 to 5 across both sessions: neither close nor the second OpenSession
  // starts them again. The list ends with the capture because the commands are read while the
  // second session is still open.
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> expected = {{PTP_OC_OpenSession, 1},
                                                                         {PANASONIC_OC_Capture, 2},
                                                                         {PTP_OC_CloseSession, 3},
                                                                         {PTP_OC_OpenSession, 4},
                                                                         {PANASONIC_OC_Capture, 5}};
  EXPECT_EQ(seen, expected);
}

TEST_F(BindingTest, DestructionReleasesTheDeviceWithoutClosingTheSession) {
  auto camera = attach();
  {
    // Leaving the block runs the plain object's destructor, which gives back the handle and the
    // claim but sends no command, so the camera still counts the session as open. ScopedCamera is
    // the form that closes it.
    TavroPTP cam(backend);
    cam.connect();
    cam.open_session();
  }
  EXPECT_EQ(camera->record().count(1, PTP_OC_CloseSession), 0u);
  EXPECT_TRUE(camera->session_open());
  expect_free(camera);
}

TEST_F(BindingTest, ResetUsbPausesOnlyAfterAReset) {
  auto camera = attach();
  std::vector<double> pauses;
  TavroPTP cam(backend);
  // Replaces the real wait with a recorder, so the test can check the length of the pause without
  // spending that second.
  cam.set_sleeper([&](double s) { pauses.push_back(s); });
  // Nothing is bound yet, so there is no device to reset, and the pause that follows a reset is
  // left out with it.
  cam.reset_usb();
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(port(camera).resets, 0);

  cam.connect();
  cam.reset_usb();
  EXPECT_EQ(port(camera).resets, 1);
  EXPECT_EQ(pauses, std::vector<double>{1.0});
  // The object stays bound across the reset; callers do not have to connect again because of it.
  EXPECT_NE(TavroPTPInternals::dev(cam), nullptr);
}

TEST_F(BindingTest, ScopedFormOpensSessionOneAndClosesOnLeaving) {
  auto camera = attach();
  {
    // The constructor does both steps, connecting and opening the session, so the object is ready
    // for a capture at once.
    ScopedCamera scoped(backend);
    EXPECT_EQ(scoped->session_id(), 1u);
    EXPECT_TRUE(camera->session_open());
    EXPECT_TRUE(scoped->capture());
  }
  EXPECT_EQ(camera->record().count(1, PTP_OC_CloseSession), 1u);
  EXPECT_FALSE(camera->session_open());
  expect_free(camera);
}

TEST_F(BindingTest, ScopedFormPassesAnErrorOnUnchangedAfterClosing) {
  auto camera = attach();
  try {
    ScopedCamera scoped(backend);
    // Unwinding destroys `scoped` before the handler below runs, which is why the handler can
    // already see the close command and the freed camera.
    throw std::logic_error("shot went wrong");
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "shot went wrong");
    EXPECT_EQ(camera->record().count(1, PTP_OC_CloseSession), 1u);
    expect_free(camera);
  }
}

TEST_F(BindingTest, ScopedFormThatCannotEnterClosesNothing) {
  EXPECT_THROW(
      {
        try {
          // No camera is attached at this point. The inner handler checks the message and throws
          // again, so that EXPECT_THROW can check the type as well.
          ScopedCamera scoped(backend);
        } catch (const TavroPTPError& e) {
          EXPECT_STREQ(e.what(), "No Panasonic camera found on USB");
          throw;
        }
      },
      TavroPTPError);

  auto camera = attach();
  // From here on there is a camera, but it answers OpenSession with 0x2002, so connecting works
  // and the second step of entering fails. The same code has to appear in the message.
  camera->refuse(PTP_OC_OpenSession, 0x2002);
  try {
    ScopedCamera scoped(backend);
    ADD_FAILURE() << "entered";
  } catch (const TavroPTPError& e) {
    EXPECT_STREQ(e.what(), "Failed to open session: 0x2002");
  }
  EXPECT_EQ(camera->record().count(1, PTP_OC_CloseSession), 0u);
  // The destructor of an object whose constructor threw does not run, so the device has to be let
  // go on the way out of the constructor itself.
  expect_free(camera);
}

// ---- Failures of the USB layer during binding, injected ----

class BindingFaultTest : public BindingTest {
 public:
  // The members are public because the case tables below use lambdas that call `fail` through a
  // BindingFaultTest reference, which protected access would not allow.
  void SetUp() override { camera = attach(); }
  // Throws `error` from every call of `op`.
  template <typename E>
  void fail(std::string op, E error) {
    // Copies the name and the error into the hook, since both parameters are gone by the time it
    // runs. The template keeps the error's exact type when it is thrown. Assigning replaces the
    // earlier hook, so only the operation named last fails.
    faults->before = [=](std::string_view seen) {
      if (seen == op) throw error;
    };
  }
  std::shared_ptr<sim::Camera> camera;
  std::shared_ptr<Faults> faults = std::make_shared<Faults>();
  // Has to stay declared after `faults`, because members are initialized in order of declaration
  // and this initializer reads it.
  TavroPTP cam{faulty_backend(backend, faults)};
};

TEST_F(BindingFaultTest, ConfigurationThatCanBeNeitherReadNorSet) {
  struct Case {
    const char* name;
    std::function<void(std::string_view)> before;
    std::string message;
  };
  // In the first case setting the configuration works, but the read after it fails again. In the
  // second the message carries the busy error from setting, not the not-found error from the read
  // before it.
  const std::vector<Case> cases = {
      {"read fails every time",
       [](std::string_view op) {
         if (op == "active_config") throw usb::UsbError(usb::kErrorIo);
       },
       "Failed to configure camera: Input/Output Error"},
      {"nothing active and setting fails",
       [](std::string_view op) {
         if (op == "active_config") throw usb::UsbError(usb::kErrorNotFound);
         if (op == "set_configuration") throw usb::UsbError(usb::kErrorBusy);
       },
       "Failed to configure camera: Resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same `cam` serves both cases and only the hook changes, so the second attempt also shows
    // that the first failure left it able to try again.
    faults->before = c.before;
    EXPECT_EQ(connect_outcome(cam), c.message);
    EXPECT_EQ(TavroPTPInternals::dev(cam), nullptr);
    expect_free(camera);
  }
}

TEST_F(BindingFaultTest, FirstConfigurationReadFailingIsRetriedAfterSettingIt) {
  int reads = 0, sets = 0;
  faults->before = [&](std::string_view op) {
    if (op == "set_configuration") ++sets;
    // The counter goes up only for configuration reads, because the name is compared first. Read 1
    // throws and read 2 passes, so a working retry ends with two reads and one set.
    if (op == "active_config" && ++reads == 1) throw usb::UsbError(usb::kErrorNotFound);
  };
  EXPECT_EQ(connect_outcome(cam), "");
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(sets, 1);
  EXPECT_TRUE(cam.open_session());
}

TEST_F(BindingFaultTest, ANonUsbErrorOnTheFirstConfigurationReadPassesAndKeepsTheDevice) {
  // Only a USB error leads to setting the configuration and reading again. Any other type leaves
  // connect at once, and the device pointer stays set, unlike after the errors that come later in
  // binding.
  fail("active_config", std::runtime_error("descriptor garbled"));
  EXPECT_EQ(connect_outcome(cam), "other: descriptor garbled");
  EXPECT_NE(TavroPTPInternals::dev(cam), nullptr);
}

TEST_F(BindingFaultTest, KernelDriverQuestionFailingWithAUsbErrorIsIgnored) {
  fail("kernel_driver_active", usb::UsbError(usb::kErrorNotSupported));
  EXPECT_EQ(connect_outcome(cam), "");
  EXPECT_TRUE(cam.connected());
  // No detach line appears: without an answer to the question the driver is not touched, and
  // binding goes on to the claim as if none were there.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO:Found camera: 04da:2382",
                                                   "DEBUG:Connected: OUT=0x01, IN=0x81"}));
}

TEST_F(BindingFaultTest, OtherErrorsAfterConfigurationReleaseTheDeviceAndPassUnchanged) {
  struct Case {
    const char* op;
    // Takes the fixture so that the hook is set when the case runs. Setting both while building
    // the table would leave only the last one in force.
    std::function<void(BindingFaultTest&)> arm;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"kernel_driver_active",
       [](BindingFaultTest& t) { t.fail("kernel_driver_active", std::runtime_error("odd")); },
       "other: odd"},
      {"claim_interface",
       [](BindingFaultTest& t) { t.fail("claim_interface", usb::UsbError(usb::kErrorAccess)); },
       // Where the system names the program that holds the camera (macOS),
       // the refusal says so in words; elsewhere the USB error passes.
       platform::claim_refused_message(usb::kErrorAccess)
           .value_or("usb: Access denied (insufficient permissions)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    c.arm(*this);
    EXPECT_EQ(connect_outcome(cam), c.outcome);
    EXPECT_EQ(TavroPTPInternals::dev(cam), nullptr);
    EXPECT_FALSE(cam.connected());
    expect_free(camera);
  }
}

TEST(HeldCameraMessage, NamesTheUsbErrorTheDaemonsAndWhatToDo) {
  // Calls the message functions directly and needs no camera, so the wording can be checked on
  // systems where a refused claim never shows it.
  const std::string words = platform::camera_held_message(usb::kErrorAccess);
  EXPECT_NE(words.find("(Access denied (insufficient permissions))"), std::string::npos) << words;
  EXPECT_NE(words.find("camera daemons"), std::string::npos) << words;
  EXPECT_NE(words.find("Send \"list\" first"), std::string::npos) << words;
#if defined(__APPLE__)
  // An optional equals a plain string only when it holds a value, so this checks both that there
  // is a message and that it is the same one.
  EXPECT_EQ(platform::claim_refused_message(usb::kErrorAccess), words);
#else
  // Linux names no program: an access error there is a permission matter.
  EXPECT_EQ(platform::claim_refused_message(usb::kErrorAccess), std::nullopt);
#endif
  // Checked on every platform: an I/O error says nothing about who holds the camera, so it gets no
  // special words and the USB error is passed on.
  EXPECT_EQ(platform::claim_refused_message(usb::kErrorIo), std::nullopt);
}

}  // namespace
}  // namespace tavro::test
