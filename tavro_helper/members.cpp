#include "members.hpp"

namespace tavro::helper {

const json::Value* optional_member(const json::Value& request, std::string_view name) {
  const json::Value* v = request.find(name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

const json::Value* zero_default_member(const json::Value& request, std::string_view name) {
  static const json::Value zero(0);
  const json::Value* v = request.find(name);
  if (v == nullptr) return &zero;
  return v->is_null() ? nullptr : v;
}

}  // namespace tavro::helper
