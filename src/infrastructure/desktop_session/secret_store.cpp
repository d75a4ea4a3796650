/*
 * Translates between a session record and its JSON text, and sorts keyring failures into the
 * errors the sign-in reports. interpret_loaded_secret ties the parts together: a failure is first
 * tested for a missing entry and only then classified, while a text goes through
 * read_stored_session and is accepted only in format version 1. The reader takes an object or an
 * array and gives up at the first broken rule, so a partly filled session is never returned.
 */
#include "infrastructure/desktop_session/secret_store.hpp"

#include <limits>

#include "domain/contracts/json_pull_reader.hpp"
#include "infrastructure/desktop_session/encoding.hpp"
#include "infrastructure/desktop_session/desktop_session_errors.hpp"

namespace vellumry::infrastructure::desktop_session::secret_store {

namespace {

using domain::contracts::JsonReadResult;
using domain::contracts::JsonTextWriter;
using domain::contracts::detail::JsonPullReader;
using Token = JsonPullReader::Token;

// Folds A-Z only and does not depend on the process locale; other bytes, including those of
// multi-byte UTF-8 characters, stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

JsonReadResult<std::uint8_t> read_format_version(JsonPullReader& reader) {
  auto value = reader.read_unsigned();
  if (!value) return std::unexpected(value.error());
  // Tested before the cast, which would wrap: 257 would turn into 1 and pass for the supported
  // version.
  if (*value > std::numeric_limits<std::uint8_t>::max()) {
    return std::unexpected(reader.failure("format_version above 255"));
  }
  return static_cast<std::uint8_t>(*value);
}

JsonReadResult<std::optional<std::string>> read_email(JsonPullReader& reader) {
  // Peeking leaves the value in place, so whichever read follows still sees all of it.
  if (reader.peek() == Token::Null) {
    if (auto status = reader.read_null(); !status) return std::unexpected(status.error());
    return std::optional<std::string>{};
  }
  auto text = reader.read_string();
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Expects the opening brace to be consumed already. Keys may come in any order. The flags are
// needed because a fresh StoredSession already holds version 1 and an empty token, which would
// hide a missing key.
JsonReadResult<StoredSession> read_object(JsonPullReader& reader) {
  StoredSession session;
  bool has_version = false;
  bool has_token = false;
  bool has_email = false;
  for (bool first = true;; first = false) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::string& name = **key;
    // A repeated key fails its flag test and drops to the last branch, so a second value never
    // overwrites the first.
    if (name == "format_version" && !has_version) {
      auto version = read_format_version(reader);
      if (!version) return std::unexpected(version.error());
      session.format_version = *version;
      has_version = true;
    } else if (name == "refresh_token" && !has_token) {
      auto token = reader.read_string();
      if (!token) return std::unexpected(token.error());
      session.refresh_token = std::move(*token);
      has_token = true;
    } else if (name == "email" && !has_email) {
      auto email = read_email(reader);
      if (!email) return std::unexpected(email.error());
      session.email = std::move(*email);
      // Set for a null as well, so that "email" given twice is refused even when the first was
      // null.
      has_email = true;
    } else {
      return std::unexpected(reader.failure("unknown or repeated key"));
    }
  }
  if (!has_version || !has_token) {
    return std::unexpected(reader.failure("format_version and refresh_token are required"));
  }
  return session;
}

// The position alone gives an element its meaning: 0 is the version, 1 the token, 2 the e-mail.
// The opening bracket is already consumed.
JsonReadResult<StoredSession> read_array(JsonPullReader& reader) {
  StoredSession session;
  int count = 0;
  for (bool first = true;; first = false) {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (count == 0) {
      auto version = read_format_version(reader);
      if (!version) return std::unexpected(version.error());
      session.format_version = *version;
    } else if (count == 1) {
      auto token = reader.read_string();
      if (!token) return std::unexpected(token.error());
      session.refresh_token = std::move(*token);
    } else if (count == 2) {
      auto email = read_email(reader);
      if (!email) return std::unexpected(email.error());
      session.email = std::move(*email);
    } else {
      return std::unexpected(reader.failure("more than three elements"));
    }
    ++count;
  }
  // Two elements are enough: [1,"t"] gives version 1, token "t" and no e-mail.
  if (count < 2) return std::unexpected(reader.failure("fewer than two elements"));
  return session;
}

}  // namespace

std::optional<std::string> stored_session_to_json(const StoredSession& session) {
  // Both texts are checked before writing begins, so a refusal leaves no half-built record.
  if (!is_valid_utf8(session.refresh_token) || (session.email && !is_valid_utf8(*session.email))) {
    return std::nullopt;
  }
  JsonTextWriter writer;
  writer.begin_object();
  writer.key("format_version").number(session.format_version);
  writer.key("refresh_token").string(session.refresh_token);
  // The key is written even without an e-mail, with null as its value; read_email turns that back
  // into an empty optional.
  writer.key("email");
  if (session.email) {
    writer.string(*session.email);
  } else {
    writer.null();
  }
  writer.end_object();
  return std::move(writer).take();
}

JsonReadResult<StoredSession> read_stored_session(std::string_view text) {
  JsonPullReader reader(text);
  // This starts out as a successful, empty session; each branch below replaces it or returns.
  JsonReadResult<StoredSession> session;
  if (reader.consume('{')) {
    session = read_object(reader);
  } else if (reader.consume('[')) {
    session = read_array(reader);
  } else {
    return std::unexpected(reader.failure("expected an object or an array"));
  }
  if (!session) return session;
  // A complete record followed by more text is rejected as a whole.
  if (auto status = reader.expect_end(); !status) return std::unexpected(status.error());
  return session;
}

// The text is searched whatever the kind, so an error of kind Other reading "Item Not Found" also
// counts as a missing entry.
bool is_not_found(const KeyringError& error) {
  if (error.kind == KeyringError::Kind::NoEntry) return true;
  const std::string lowered = ascii_lower(error.text);
  return lowered.find("no entry") != std::string::npos ||
         lowered.find("not found") != std::string::npos;
}

StructuredError map_keyring_error(const KeyringError& error) {
  // The kind settles this case, whatever the text says.
  if (error.kind == KeyringError::Kind::NoBus) return errors::secret_store_unavailable();
  const std::string lowered = ascii_lower(error.text);
  for (const std::string_view marker : {"secret service", "no storage", "unavailable"}) {
    if (lowered.find(marker) != std::string::npos) return errors::secret_store_unavailable();
  }
  return errors::secret_store_failed();
}

Result<std::optional<StoredSession>> interpret_loaded_secret(
    const std::expected<std::string, KeyringError>& secret) {
  if (!secret) {
    // This has to come before map_keyring_error, which has no result for a missing entry: a first
    // run without a saved session would otherwise fail.
    if (is_not_found(secret.error())) return std::optional<StoredSession>{};
    return std::unexpected(map_keyring_error(secret.error()));
  }
  auto session = read_stored_session(*secret);
  // The reader's own failure text is dropped here; callers learn only that the record is corrupt.
  if (!session) return std::unexpected(errors::secret_store_corrupt());
  // The reader lets through 0 to 255, so version 2 in a well-formed record is reported as
  // unsupported rather than corrupt.
  if (session->format_version != 1) return std::unexpected(errors::secret_store_unsupported_format());
  return std::optional<StoredSession>(std::move(*session));
}

// An error rather than an empty optional, which would tell the caller that no session is stored.
Result<std::optional<StoredSession>> UnavailableSecretStore::load() {
  return std::unexpected(errors::secret_store_unavailable());
}

Result<void> UnavailableSecretStore::save(const StoredSession&) {
  return std::unexpected(errors::secret_store_unavailable());
}

Result<void> UnavailableSecretStore::remove() {
  return std::unexpected(errors::secret_store_unavailable());
}

}  // namespace vellumry::infrastructure::desktop_session::secret_store
