// What a command call carries and what it answers: the arguments as the bridge delivers them (a
// JSON value, or a raw byte body that no command accepts), the reader that decodes top-level keys
// into typed values with the shell's failure texts, and the answer sent back to the page.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/contracts/error.hpp"
#include "domain/contracts/json_text.hpp"
#include "domain/contracts/json_value.hpp"

namespace vellumry::commands {

namespace contracts = domain::contracts;

// JSON arguments whose strings hold a lone surrogate escape ("\ud83d": half of a character, as a
// JavaScript string may hold one): JSON by the grammar, but no text a command can take.
struct NotUnicodeText {};

struct CommandArguments {
  std::variant<contracts::JsonValue, std::vector<std::uint8_t>, NotUnicodeText> body;

  static CommandArguments json(contracts::JsonValue value) { return {std::move(value)}; }
  // The arguments as JSON text; text that does not parse is kept as the raw bytes it is, unless
  // its only fault is a lone surrogate.
  static CommandArguments json_text(std::string_view text);
  static CommandArguments bytes(std::vector<std::uint8_t> raw) { return {std::move(raw)}; }
};

// One answer to the page: `resolved` for a success value, otherwise a failure value. `json` is
// one compact JSON value either way.
struct CommandAnswer {
  bool resolved = false;
  std::string json;
  friend bool operator==(const CommandAnswer&, const CommandAnswer&) = default;
};

// A failure the shell reports itself: the text as a JSON string.
CommandAnswer shell_failure(std::string_view text);
// A StructuredError as its JSON object; if that cannot be written, the writer's error text as a
// JSON string.
CommandAnswer error_answer(const contracts::StructuredError& error);
// A success value that is already JSON text.
CommandAnswer success_answer(std::string json);

// Decodes the top-level keys of one call. A value that is not an object has no keys. Every
// failure is the answer to send: the shell's text naming the command and the key, or, for
// arguments that are not Unicode text, "application.argument_text_not_unicode", which the
// interface can translate.
class ArgumentReader {
 public:
  template <typename T>
  using Decoded = std::expected<T, CommandAnswer>;
  template <typename T>
  using RecordReader = std::expected<T, std::string> (*)(const contracts::JsonValue&);

  ArgumentReader(std::string_view command, const CommandArguments& arguments)
      : command_(command), arguments_(arguments) {}

  Decoded<std::string> string(std::string_view key) const;
  Decoded<bool> boolean(std::string_view key) const;
  // Absent or null: not given.
  Decoded<std::optional<std::string>> optional_string(std::string_view key) const;
  Decoded<std::optional<std::uint64_t>> optional_unsigned(std::string_view key) const;

  // A record through its JSON reader; the reader's refusal becomes the invalid-arguments text.
  template <typename T>
  Decoded<T> record(std::string_view key, RecordReader<T> reader) const {
    auto value = required_value(key);
    if (!value) return std::unexpected(std::move(value.error()));
    auto decoded = reader(*value);
    if (!decoded) return std::unexpected(invalid(key, decoded.error()));
    return std::move(*decoded);
  }

 private:
  // The value under `key`; the bytes-body or missing-key text when there is none.
  Decoded<contracts::JsonValue> required_value(std::string_view key) const;
  // The value under `key`, nullopt when absent or null; the bytes-body text for a raw body.
  Decoded<std::optional<contracts::JsonValue>> optional_value(std::string_view key) const;
  CommandAnswer invalid(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  const CommandArguments& arguments_;
};

}  // namespace vellumry::commands
