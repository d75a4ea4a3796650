#include "infrastructure/adapter_runtime/identity.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

namespace vellumry::infrastructure::adapter_runtime {

namespace contracts = domain::contracts;

// The parts are gathered and handed to the digest a few KiB at a time: an identity is a few
// short parts, and each update of its own costs more than digesting them.
struct StableDigest::State {
  static constexpr std::size_t kGathered = 4096;
  EVP_MD_CTX* context = nullptr;
  std::string gathered;
  ~State() { EVP_MD_CTX_free(context); }
  void hand_over() {
    if (!gathered.empty()) EVP_DigestUpdate(context, gathered.data(), gathered.size());
    gathered.clear();
  }
};

// SHA-256 set-up only fails when OpenSSL cannot allocate; that is an out-of-memory condition,
// reported as such rather than as a digest that silently differs.
namespace {

// SHA-256 fetched once: named by EVP_sha256(), OpenSSL 3 looks the implementation up again at
// every digest set-up, which costs more than the digest of a short identity. Kept for the
// process's lifetime; when the fetch fails the implicit lookup still works.
const EVP_MD* sha256() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

namespace {

// A listing digests two identities per file: a thread keeps a few finished states (the digest's
// context and its gathering buffer) for the next digests rather than allocating them anew.
constexpr std::size_t kSpareDigestStates = 4;

}  // namespace

std::vector<std::unique_ptr<StableDigest::State>>& StableDigest::spare_states() {
  thread_local std::vector<std::unique_ptr<State>> spare;
  return spare;
}

StableDigest::StableDigest() {
  auto& spare = spare_states();
  if (!spare.empty()) {
    state_ = std::move(spare.back());
    spare.pop_back();
    state_->gathered.clear();
  } else {
    state_ = std::make_unique<State>();
    state_->gathered.reserve(256);
    state_->context = EVP_MD_CTX_new();
  }
  // Initialising again resets a context that digested before.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

StableDigest::StableDigest(StableDigest&&) noexcept = default;
StableDigest& StableDigest::operator=(StableDigest&&) noexcept = default;
StableDigest::~StableDigest() {
  if (!state_) return;
  auto& spare = spare_states();
  if (spare.size() < kSpareDigestStates) spare.push_back(std::move(state_));
}

StableDigest& StableDigest::add(std::string_view part) {
  std::array<char, 8> length{};
  std::uint64_t size = part.size();
  for (int index = 7; index >= 0; --index) {
    length[static_cast<std::size_t>(index)] = static_cast<char>(size & 0xffU);
    size >>= 8;
  }
  State& state = *state_;
  state.gathered.append(length.data(), length.size());
  if (state.gathered.size() + part.size() > State::kGathered) {
    // A long part goes to the digest as it is, not copied.
    state.hand_over();
    if (!part.empty()) EVP_DigestUpdate(state.context, part.data(), part.size());
  } else {
    state.gathered.append(part);
  }
  return *this;
}

std::string StableDigest::finish(std::string_view prefix) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  state_->hand_over();
  EVP_DigestFinal_ex(state_->context, digest.data(), &digest_length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(prefix.size() + static_cast<std::size_t>(digest_length) * 2);
  text.append(prefix);
  for (unsigned int index = 0; index < digest_length; ++index) {
    text.push_back(kHex[digest[index] >> 4]);
    text.push_back(kHex[digest[index] & 0x0fU]);
  }
  return text;
}

std::string stable_digest(std::span<const std::string_view> parts) {
  StableDigest digest;
  for (std::string_view part : parts) digest.add(part);
  return digest.finish();
}

std::string stable_digest(std::span<const std::string> parts) {
  StableDigest digest;
  for (const std::string& part : parts) digest.add(part);
  return digest.finish();
}

std::string stable_digest(std::initializer_list<std::string_view> parts) {
  return stable_digest(std::span<const std::string_view>(parts.begin(), parts.size()));
}

contracts::SessionId scoped_session_id(std::string_view adapter_id, std::string_view scope,
                                       std::span<const std::string_view> scope_parts) {
  StableDigest digest;
  digest.add(adapter_id).add(scope);
  for (std::string_view part : scope_parts) digest.add(part);
  return contracts::SessionId(digest.finish("session:"));
}

contracts::SessionId scoped_session_id(std::string_view adapter_id, std::string_view scope,
                                       std::initializer_list<std::string_view> scope_parts) {
  return scoped_session_id(adapter_id, scope,
                           std::span<const std::string_view>(scope_parts.begin(), scope_parts.size()));
}

contracts::SessionObservationId stable_observation_id(const contracts::SessionId& session_id,
                                                      std::span<const std::string> source_hashes,
                                                      std::string_view adapter_code_version,
                                                      std::string_view rule_id,
                                                      std::string_view rule_version,
                                                      std::uint16_t major, std::uint16_t minor) {
  std::vector<std::string_view> hashes(source_hashes.begin(), source_hashes.end());
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  const std::string version_text = std::to_string(major) + "." + std::to_string(minor);

  StableDigest digest;
  digest.add(session_id.as_str()).add(adapter_code_version).add(rule_id).add(rule_version);
  digest.add(version_text);
  for (std::string_view hash : hashes) digest.add(hash);
  return contracts::SessionObservationId(digest.finish("observation:"));
}

contracts::SourceArtifactId catalog_artifact_id(std::string_view adapter_id,
                                                std::string_view source_location_id,
                                                std::string_view relative_path) {
  StableDigest digest;
  digest.add(adapter_id).add("location_artifact_path").add(source_location_id).add(relative_path);
  return contracts::SourceArtifactId(digest.finish("artifact:"));
}

contracts::SourceArtifactId parsed_artifact_id(std::string_view source_location_id,
                                               std::string_view relative_path,
                                               std::string_view content_hash) {
  return contracts::SourceArtifactId(
      "artifact:" + stable_digest({source_location_id, relative_path, content_hash}));
}

contracts::MessageId message_id_from_parts(std::span<const std::string_view> parts) {
  return contracts::MessageId("message:" + stable_digest(parts));
}

contracts::MessageId message_id_from_parts(std::initializer_list<std::string_view> parts) {
  return message_id_from_parts(std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace vellumry::infrastructure::adapter_runtime
