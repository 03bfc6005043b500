// JSON values as the line protocol carries them, the reader and the writer.
//
// The reader takes standard JSON plus the literals NaN, Infinity and
// -Infinity; a number without fraction or exponent stays a whole number of
// any length, digit for digit; a member written twice takes its last value
// (at the place where it first stood). The writer produces the reply form:
// ": " and ", " separators, ASCII only, \u escapes with lower-case hex,
// doubles in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavro::json {

class Value;
using Array = std::vector<Value>;
// Members in order. Lookup is linear: request and reply objects are small.
using Object = std::vector<std::pair<std::string, Value>>;

// A whole number kept as its decimal digits (with a leading '-' when negative).
struct Integer {
  std::string digits;
  // The value when it fits 64 bits.
  std::optional<std::int64_t> to_int64() const;
  // The nearest double; beyond the double range, an infinity of the sign.
  double to_double() const;
};

class Value {
 public:
  enum class Type { null, boolean, integer, number, string, array, object };

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(Integer{std::to_string(i)}) {}
  Value(std::int64_t i) : v_(Integer{std::to_string(i)}) {}
  Value(std::uint64_t i) : v_(Integer{std::to_string(i)}) {}
  Value(std::uint32_t i) : v_(Integer{std::to_string(i)}) {}
  Value(Integer i) : v_(std::move(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::make_shared<Array>(std::move(a))) {}
  Value(Object o) : v_(std::make_shared<Object>(std::move(o))) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_integer() const { return type() == Type::integer; }
  bool is_double() const { return type() == Type::number; }
  bool is_number() const { return is_integer() || is_double(); }  // true/false are not numbers here
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  bool as_bool() const { return std::get<bool>(v_); }
  const Integer& as_integer() const { return std::get<Integer>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return *std::get<std::shared_ptr<Array>>(v_); }
  const Object& as_object() const { return *std::get<std::shared_ptr<Object>>(v_); }
  Array& as_array() { return *std::get<std::shared_ptr<Array>>(v_); }
  Object& as_object() { return *std::get<std::shared_ptr<Object>>(v_); }

  // Member lookup on an object; nullptr when absent or when this is no object.
  const Value* find(std::string_view name) const;

  // Whether no other value shares this array's or object's storage (a copy
  // of a Value shares it).
  bool storage_unshared() const {
    if (auto* a = std::get_if<std::shared_ptr<Array>>(&v_)) return a->use_count() == 1;
    if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) return o->use_count() == 1;
    return true;
  }

 private:
  std::variant<std::monostate, bool, Integer, double, std::string, std::shared_ptr<Array>,
               std::shared_ptr<Object>>
      v_;
};

// Parses one JSON value filling the whole text (white space around it
// allowed). In strings, each byte that is no part of well-formed UTF-8 reads
// as U+FFFD. On failure returns nullopt and sets `error` to a description of
// the fault with its column, e.g. "Expecting value: line 1 column 1 (char 0)".
std::optional<Value> parse(std::string_view text, std::string* error);
// As parse(), into `out`, which is null after a failure. When `out` holds an
// object that no other value shares, an object read goes into its storage:
// a loop that reads one request line after another into the same value
// allocates nothing for the members' vector once it has grown.
bool parse_into(std::string_view text, Value& out, std::string* error);

// Appends the value in the reply form.
void write(std::string& out, const Value& value);
// Appends text as a quoted string in the reply form. Bytes that are not
// well-formed UTF-8 are written as \ufffd each, so the output stays ASCII.
void write_string(std::string& out, std::string_view text);
std::string to_string(const Value& value);

}  // namespace tavro::json
