// A minisign signer for tests: a fresh Ed25519 key (OpenSSL) written in minisign's public-key and
// signature file formats, so tests can make good, foreign and broken signatures.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellumry::tests::updater {

using Bytes = std::vector<std::uint8_t>;

// Builds minisign key and signature texts from an Ed25519 key made in the Signer constructor. Both
// file writers pack a two-letter algorithm tag, the key id and the raw key or signature into one
// blob, then encode it with base64(). signature_file() calls sign() twice, and the second
// signature depends on the first, so that order is fixed.
inline std::string base64(const Bytes& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 42 bytes need 56 + 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off.
  out.resize(static_cast<std::size_t>(written));
  return out;
}

inline std::string base64(std::string_view text) { return base64(Bytes(text.begin(), text.end())); }

class Signer {
 public:
  Signer() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(context.get());
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen(context.get(), &raw);
    key_.reset(raw);
  }

  Bytes sign(const Bytes& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing and takes the message in one call.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    Bytes signature(64);
    std::size_t length = signature.size();
    EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size());
    return signature;
  }

  std::string public_key_file() const {
    Bytes raw(32);
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
    // 2 tag bytes, 8 id bytes and 32 key bytes give 42 in all.
    Bytes blob = {'E', 'd'};
    blob.insert(blob.end(), key_id.begin(), key_id.end());
    blob.insert(blob.end(), raw.begin(), raw.end());
    return "untrusted comment: minisign public key 0102030405060708\n" + base64(blob) + "\n";
  }

  std::string signature_file(const Bytes& data, bool prehashed, std::string_view comment) const {
    Bytes message = data;
    if (prehashed) {
      // BLAKE2b-512 yields 64 bytes, and this digest replaces the data as the signed message.
      message.assign(64, 0);
      unsigned int length = 0;
      EVP_Digest(data.data(), data.size(), message.data(), &length, EVP_blake2b512(), nullptr);
    }
    const Bytes signature = sign(message);
    Bytes blob = {'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    blob.insert(blob.end(), key_id.begin(), key_id.end());
    blob.insert(blob.end(), signature.begin(), signature.end());
    // The second signature covers the first one followed by the trusted comment, which ties the
    // comment to this package.
    Bytes global_message = signature;
    global_message.insert(global_message.end(), comment.begin(), comment.end());
    return "untrusted comment: signature from minisign secret key\n" + base64(blob) +
           "\ntrusted comment: " + std::string(comment) + "\n" + base64(sign(global_message)) + "\n";
  }

  // Each Signer starts with the same id, so two signers differ in their keys but not in their ids.
  Bytes key_id = {1, 2, 3, 4, 5, 6, 7, 8};

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace vellumry::tests::updater
