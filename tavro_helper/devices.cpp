// The "list" command's records: the Panasonic cameras on USB, once the
// operating system's camera daemons are ended.
#include "tavro_helper.hpp"

namespace tavro::helper {

json::Array list_devices(usb::Backend& backend) {
  free_camera_daemons();
  json::Array records;
  for (CameraListing& camera : list_cameras(backend)) {
    json::Value serial = nullptr;
    if (camera.usb_serial) serial = std::move(*camera.usb_serial);
    records.emplace_back(json::Object{
        {"bus", camera.bus}, {"address", camera.address}, {"usb_serial", std::move(serial)}});
  }
  return records;
}

}  // namespace tavro::helper
