#include "domain/contracts/json_value.hpp"

#include <nlohmann/json.hpp>

namespace vellumry::domain::contracts {

JsonValue::JsonValue() : value_(std::make_unique<nlohmann::json>()) {}
JsonValue::JsonValue(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
JsonValue::JsonValue(nlohmann::json&& value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
// A moved-from value (no pointer) copies as null, and can be assigned to again.
JsonValue::JsonValue(const JsonValue& other)
    : value_(std::make_unique<nlohmann::json>(other.get())) {}
JsonValue::JsonValue(JsonValue&& other) noexcept : value_(std::move(other.value_)) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) get() = other.get();
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  value_.swap(other.value_);
  return *this;
}
JsonValue::~JsonValue() = default;

JsonValue JsonValue::object() { return JsonValue(nlohmann::json::object()); }
JsonValue JsonValue::string(std::string_view text) { return JsonValue(nlohmann::json(text)); }

// A moved-from value has no pointer; it reads as null so that no call on it can crash.
static const nlohmann::json& null_json() {
  static const nlohmann::json null_value;
  return null_value;
}

bool JsonValue::is_null() const { return !value_ || value_->is_null(); }
bool JsonValue::is_object() const { return value_ && value_->is_object(); }

// nlohmann throws when a key is set on a non-object; such a value is replaced by an object.
void JsonValue::set(std::string_view key, std::string_view text) {
  nlohmann::json& value = get();
  if (!value.is_object()) value = nlohmann::json::object();
  value[std::string(key)] = std::string(text);
}

std::string JsonValue::dump() const {
  return get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json& JsonValue::get() const { return value_ ? *value_ : null_json(); }
nlohmann::json& JsonValue::get() {
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.get() == b.get(); }

}  // namespace vellumry::domain::contracts
