// Helper: the one camera session of the command service (being written).
#include "tavro_helper.hpp"

namespace tavro::helper {

Helper::Helper(std::shared_ptr<usb::Backend> backend) : backend_(std::move(backend)) {}
Helper::~Helper() = default;

TavroPTP& Helper::bound_cam() { throw TavroPTPError(kNoCameraMessage); }
json::Object Helper::connect(const json::Value*, const json::Value*) { throw TavroPTPError("connect is not available yet"); }
json::Object Helper::status() { bound_cam(); return {}; }
json::Object Helper::storage() { return {{"free_bytes", nullptr}, {"error", kNoCameraMessage}}; }
json::Object Helper::fire(const json::Value*, const json::Value*, const json::Value*, const json::Value*, const json::Value*) { bound_cam(); return {}; }
json::Object Helper::manual_check() { return {{"is_manual", nullptr}, {"mode_guess", "P/Auto"}, {"reason", kNoCameraMessage}}; }
void Helper::close() noexcept {}
json::Object Helper::_confirm_fields() { return {{"confirmed", 0}}; }

}  // namespace tavro::helper
