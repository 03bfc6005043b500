#include <cstdio>
#include "usb.hpp"
int main() {
  auto b = tavro::usb::libusb_backend();
  for (auto& d : b->devices(0x04DA)) std::printf("bus=%u address=%u product=%04x\n", d->bus_number(), d->address(), d->descriptor().product_id);
}
