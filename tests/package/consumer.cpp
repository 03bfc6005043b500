// Uses the driver as an outside program would, through its installed headers
// alone: its own USB backend (with no camera attached), a driver object bound
// to it, the error of binding and the shutter ladder.
#include <cstdio>
#include <memory>
#include <string>
#include <tavro/tavro_ptp.hpp>
#include <vector>

namespace {

class EmptyBus : public tavro::usb::Backend {
 public:
  std::vector<std::shared_ptr<tavro::usb::Device>> devices(std::uint16_t) override { return {}; }
};

}  // namespace

int main() {
  auto bus = std::make_shared<EmptyBus>();
  if (!tavro::list_cameras(*bus).empty()) return 1;
  tavro::TavroPTP cam(bus);
  try {
    cam.connect();
    return 1;
  } catch (const tavro::TavroPTPError& e) {
    if (std::string(e.what()) != "No Panasonic camera found on USB") return 1;
  }
  if (tavro::snap_shutter_code(240) != 250) return 1;
  std::printf("tavro %.1f: %s\n", tavro::snap_shutter_code(0.5), "ok");
  return 0;
}
