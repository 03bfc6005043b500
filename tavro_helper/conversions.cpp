/*
 * Turns parsed JSON members into plain numbers, text or an absent value, and compares JSON values
 * for the exposure cache. The converters share numeric, which lets true and false count as 1 and
 * 0, and report a bad member through bad_field. That function throws and does not return, so the
 * code after a failed check may dereference the converted value. What counts as absent differs by
 * converter: iso_arg stops at null, while shutter_arg and positive_duration also take false-like
 * values and numbers not above 0 as absent.
 */
#include "conversions.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "tavro/text.hpp"
#include "tavro_helper.hpp"

namespace tavro::helper {

namespace {

// The numeric value of a number or true/false; nullopt for anything else.
std::optional<double> numeric(const json::Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_integer()) return v.as_integer().to_double();
  if (v.is_double()) return v.as_double();
  return std::nullopt;
}

// Past 64 bits the sign alone picks the limit: -99999999999999999999 gives the smallest
// std::int64_t, the same digits without the minus the largest.
std::int64_t saturating_int(const json::Integer& i) {
  if (auto v = i.to_int64()) return *v;
  return !i.digits.empty() && i.digits[0] == '-' ? std::numeric_limits<std::int64_t>::min()
                                                 : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

void bad_field(const char* name, const json::Value& v) {
  throw std::invalid_argument(
      fmt::format("invalid value for \"{}\": {}", name, json::to_string(v)));
}

Value to_value(const json::Value& v) {
  if (v.is_integer()) return saturating_int(v.as_integer());
  if (v.is_bool()) return std::int64_t{v.as_bool() ? 1 : 0};
  if (v.is_double()) return v.as_double();
  if (v.is_string()) return v.as_string();
  // Null ends here too, as its JSON text; device_selector filters it out beforehand.
  return json::to_string(v);
}

std::optional<Value> device_selector(const json::Value* v) {
  if (!v || v->is_null()) return std::nullopt;
  return to_value(*v);
}

// Text is false-like by length, not by content: "" is, "0" is not. NaN is not either, since it
// compares unequal to 0.
bool is_falsy(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::null:
      return true;
    case json::Value::Type::boolean:
      return !v.as_bool();
    case json::Value::Type::integer:
      return v.as_integer().to_double() == 0.0;
    case json::Value::Type::number:
      return v.as_double() == 0.0;
    case json::Value::Type::string:
      return v.as_string().empty();
    case json::Value::Type::array:
      return v.as_array().empty();
    case json::Value::Type::object:
      return v.as_object().empty();
  }
  return false;
}

bool json_equal(const json::Value& a, const json::Value& b) {
  auto na = numeric(a), nb = numeric(b);
  if (na && nb) {
    // Two whole numbers compare exactly, also beyond the range of a double.
    if (a.is_integer() && b.is_integer()) {
      auto x = a.as_integer().to_int64(), y = b.as_integer().to_int64();
      if (x && y) return *x == *y;
      // At least one side is past 64 bits, so the digits decide; converted to double, two
      // different large numbers could come out equal.
      return a.as_integer().digits == b.as_integer().digits;
    }
    // Reached when a side is a double or true/false, so true against 1 compares 1.0 with 1.0.
    return *na == *nb;
  }
  if (na || nb) return false;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Value::Type::null:
      return true;
    case json::Value::Type::string:
      return a.as_string() == b.as_string();
    case json::Value::Type::array: {
      const auto &x = a.as_array(), &y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Value::Type::object: {
      const auto &x = a.as_object(), &y = b.as_object();
      if (x.size() != y.size()) return false;
      // Members are looked up by name, so their order does not matter; the equal sizes checked
      // above stop extra members in b from going unnoticed.
      for (const auto& [name, value] : x) {
        const json::Value* other = b.find(name);
        if (!other || !json_equal(value, *other)) return false;
      }
      return true;
    }
    // Booleans and numbers were settled through numeric above.
    default:
      return false;
  }
}

bool cache_equal(const std::optional<json::Value>& cached, const json::Value* requested) {
  // Absent on both sides counts as equal, absent on one side as a difference.
  if (!requested) return !cached;
  if (!cached) return false;
  return json_equal(*cached, *requested);
}

double aperture_value(const json::Value& v) {
  std::optional<double> f = numeric(v);
  if (!f && v.is_string()) f = parse_double_text(v.as_string());
  // A non-finite f-number has no wire form. Refusing it here, with the other
  // conversions, keeps the request's earlier settings off the camera.
  if (!f || !std::isfinite(*f)) bad_field("aperture", v);
  return *f;
}

std::optional<double> shutter_arg(const json::Value* shutter_s) {
  if (!shutter_s || is_falsy(*shutter_s)) return std::nullopt;
  auto n = numeric(*shutter_s);
  if (!n) bad_field("shutter_s", *shutter_s);
  // Negative numbers and NaN mean no shutter, not an error. Written this way round, the test
  // catches NaN, which *n <= 0 would let through.
  if (!(*n > 0)) return std::nullopt;
  // An infinite exposure gives a denominator of 0 and a vanishing one an
  // infinite denominator; neither can be written, and refusing them here
  // keeps the request's other settings off the camera.
  double denominator = 1.0 / *n;
  // For example 0.005 s gives a denominator of 200 and passes.
  if (!(denominator > 0) || !std::isfinite(denominator)) bad_field("shutter_s", *shutter_s);
  return denominator;
}

// Unlike the shutter, false is a value here and becomes 0.
std::optional<Value> iso_arg(const json::Value* iso) {
  if (!iso || iso->is_null()) return std::nullopt;
  if (iso->is_string()) {
    const auto& s = iso->as_string();
    if (is_auto_text(s)) return Value(std::string("auto"));
    if (auto n = parse_int_text(s)) return Value(*n);
    bad_field("iso", *iso);
  }
  if (iso->is_integer()) return Value(saturating_int(iso->as_integer()));
  if (iso->is_bool()) return Value(std::int64_t{iso->as_bool() ? 1 : 0});
  if (iso->is_double()) {
    double d = iso->as_double();
    // Must come before the truncation, as infinity and NaN have no whole-number form.
    if (!std::isfinite(d)) bad_field("iso", *iso);
    return Value(truncate_double(d));
  }
  bad_field("iso", *iso);
}

std::optional<double> positive_duration(const json::Value* v, const char* name) {
  if (!v || is_falsy(*v)) return std::nullopt;
  auto n = numeric(*v);
  if (!n) bad_field(name, *v);
  // Checked before the sign, or NaN and negative infinity would pass for an absent duration below.
  if (std::isnan(*n) || std::isinf(*n)) {
    throw std::invalid_argument(fmt::format("\"{}\" must be a finite number of seconds", name));
  }
  if (!(*n > 0)) return std::nullopt;
  return *n;
}

}  // namespace tavro::helper
