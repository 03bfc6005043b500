// One driver object binding one camera after another: what it finds on the
// second is that camera's own, never left over from the first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internals.hpp"
#include "sim_fixture.hpp"

namespace tavro::test {
namespace {

TEST(Rebinding, TheEventEndpointIsTheBoundCamerasOwn) {
  struct Case {
    const char* name;
    bool first_has_events;
    bool second_has_events;
    bool close_between;  // closed, or bound again straight away
  };
  const std::vector<Case> cases = {
      {"to a camera without one, after closing", true, false, true},
      {"to a camera without one, straight away", true, false, false},
      {"to a camera with one", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto backend = std::make_shared<sim::SimBackend>();
    const auto attach = [&](std::uint8_t address, bool events) {
      sim::UsbIdentity id;
      id.address = address;
      id.has_interrupt_endpoint = events;
      backend->attach(std::make_shared<sim::Camera>(), id);
    };
    attach(5, c.first_has_events);
    attach(6, c.second_has_events);
    TavroPTP cam(backend);
    ASSERT_TRUE(cam.connect(Value(std::int64_t{5})));
    EXPECT_EQ(cam.events().has_value(), c.first_has_events);
    if (c.close_between) cam.close();
    ASSERT_TRUE(cam.connect(Value(std::int64_t{6})));
    EXPECT_EQ(cam.events().has_value(), c.second_has_events);
    EXPECT_EQ(TavroPTPInternals::ep_evt(cam).has_value(), c.second_has_events);
    EXPECT_TRUE(cam.open_session());
  }
}

}  // namespace
}  // namespace tavro::test
