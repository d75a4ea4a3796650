// Stable identifiers: session, observation, artifact and message ids computed from the facts
// that define them, so that scanning the same source again, anywhere, yields the same ids.
// Every id is a fixed prefix followed by the stable digest of a list of text parts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/contracts/identity.hpp"

namespace vellumry::infrastructure::adapter_runtime {

// Incremental form of the stable digest: parts are fed one at a time, each preceded by its byte
// length as an unsigned 64-bit big-endian integer, so no joined buffer is ever built and the
// encoding stays unambiguous ("ab","c" differs from "a","bc").
class StableDigest {
 public:
  StableDigest();
  StableDigest(const StableDigest&) = delete;
  StableDigest& operator=(const StableDigest&) = delete;
  StableDigest(StableDigest&&) noexcept;
  StableDigest& operator=(StableDigest&&) noexcept;
  ~StableDigest();

  StableDigest& add(std::string_view part);
  // 64 lowercase hex characters after `prefix`, made as one text (an id's prefix joined to its
  // digest afterwards costs one more allocation and copy). The digest may not be fed or
  // finished again afterwards.
  std::string finish(std::string_view prefix = {});

 private:
  struct State;
  static std::vector<std::unique_ptr<State>>& spare_states();
  std::unique_ptr<State> state_;
};

// SHA-256 over the length-prefixed parts, as 64 lowercase hex characters. No parts at all gives
// the digest of the empty input.
std::string stable_digest(std::span<const std::string_view> parts);
std::string stable_digest(std::span<const std::string> parts);
std::string stable_digest(std::initializer_list<std::string_view> parts);

// "session:" + stable_digest([adapter_id, scope, scope_parts...]). The scopes in use are
// "product_native_id" (one part: the product's own session id) and "location_native_id"
// (two parts: source location id and the path relative to the source root).
domain::contracts::SessionId scoped_session_id(std::string_view adapter_id, std::string_view scope,
                                               std::span<const std::string_view> scope_parts);
domain::contracts::SessionId scoped_session_id(std::string_view adapter_id, std::string_view scope,
                                               std::initializer_list<std::string_view> scope_parts);

// "observation:" + stable_digest([session id, adapter code version, rule id, rule version,
// "major.minor", sorted unique source hashes...]). Order and repeats of the hashes do not matter.
domain::contracts::SessionObservationId stable_observation_id(
    const domain::contracts::SessionId& session_id, std::span<const std::string> source_hashes,
    std::string_view adapter_code_version, std::string_view rule_id, std::string_view rule_version,
    std::uint16_t major, std::uint16_t minor);

// The artifact id the catalogue gives a file: it names the file's place, so it survives content
// changes. "artifact:" + stable_digest([adapter_id, "location_artifact_path", location, path]).
domain::contracts::SourceArtifactId catalog_artifact_id(std::string_view adapter_id,
                                                        std::string_view source_location_id,
                                                        std::string_view relative_path);

// The artifact id an adapter gives a file it parsed: it includes the content hash, so it changes
// with the content. "artifact:" + stable_digest([location, path, content hash]).
domain::contracts::SourceArtifactId parsed_artifact_id(std::string_view source_location_id,
                                                       std::string_view relative_path,
                                                       std::string_view content_hash);

// "message:" + stable_digest(parts); each adapter chooses its own parts.
domain::contracts::MessageId message_id_from_parts(std::span<const std::string_view> parts);
domain::contracts::MessageId message_id_from_parts(std::initializer_list<std::string_view> parts);

}  // namespace vellumry::infrastructure::adapter_runtime
