#include "domain/contracts/json_value.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

namespace vellumry::domain::contracts {

struct JsonValue::Held {
  nlohmann::json value;
  // Set for a value held as text; `value` is then valid only once `built`.
  std::shared_ptr<const std::string> text;
  bool built = true;
};

namespace {

// Guards building the generic value of a value held as text, which const readers may do.
std::mutex& materialize_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

JsonValue::JsonValue() : held_(std::make_unique<Held>()) {}
JsonValue::JsonValue(const nlohmann::json& value) : held_(std::make_unique<Held>(Held{value, nullptr, true})) {}
JsonValue::JsonValue(nlohmann::json&& value)
    : held_(std::make_unique<Held>(Held{std::move(value), nullptr, true})) {}
// A moved-from value (no pointer) copies as null, and can be assigned to again. A value held as
// text shares the text; its generic value is built again when asked.
JsonValue::JsonValue(const JsonValue& other)
    : held_(other.held_ && other.held_->text ? std::make_unique<Held>(Held{nullptr, other.held_->text, false})
                                             : std::make_unique<Held>(Held{other.get(), nullptr, true})) {}
JsonValue::JsonValue(JsonValue&& other) noexcept : held_(std::move(other.held_)) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) *this = JsonValue(other);
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  held_.swap(other.held_);
  return *this;
}
JsonValue::~JsonValue() = default;

JsonValue JsonValue::object() { return JsonValue(nlohmann::json::object()); }
JsonValue JsonValue::string(std::string_view text) { return JsonValue(nlohmann::json(text)); }

JsonValue JsonValue::from_compact_text(std::string compact_text) {
  JsonValue value;
  value.held_->text = std::make_shared<const std::string>(std::move(compact_text));
  value.held_->built = false;
  return value;
}

// A moved-from value has no pointer; it reads as null so that no call on it can crash.
static const nlohmann::json& null_json() {
  static const nlohmann::json null_value;
  return null_value;
}

bool JsonValue::is_null() const {
  if (held_ && held_->text) return *held_->text == "null";
  return get().is_null();
}
bool JsonValue::is_object() const {
  if (held_ && held_->text) return held_->text->starts_with('{');
  return get().is_object();
}

// nlohmann throws when a key is set on a non-object; such a value is replaced by an object.
void JsonValue::set(std::string_view key, std::string_view text) {
  nlohmann::json& value = get();
  if (!value.is_object()) value = nlohmann::json::object();
  value[std::string(key)] = std::string(text);
}

std::string JsonValue::dump() const {
  if (held_ && held_->text) return *held_->text;
  return get().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json& JsonValue::get() const {
  if (!held_) return null_json();
  if (held_->text) {
    std::lock_guard lock(materialize_mutex());
    // The text is compact JSON written by our own code, so this parse cannot fail; a text that
    // somehow does not parse reads as null rather than throwing.
    if (!held_->built) {
      held_->value = nlohmann::json::parse(*held_->text, nullptr, false);
      if (held_->value.is_discarded()) held_->value = nullptr;
      held_->built = true;
    }
  }
  return held_->value;
}
nlohmann::json& JsonValue::get() {
  if (!held_) held_ = std::make_unique<Held>();
  if (held_->text) {
    static_cast<const JsonValue&>(*this).get();
    held_->text.reset();  // the caller may change the value
  }
  return held_->value;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.held_ && b.held_ && a.held_->text && b.held_->text && *a.held_->text == *b.held_->text) return true;
  return a.get() == b.get();
}

}  // namespace vellumry::domain::contracts
