/*
 * Parses minisign public keys and checks signature files against them with OpenSSL's Ed25519 and
 * BLAKE2b-512. Both inputs are split into lines and their Base64 lines decoded to blobs, whose
 * lengths are checked before any offset is used. Verification first matches the key id, then
 * checks the signature over the data, then the global signature over that signature and the
 * trusted comment. A failure gives nullopt or false, with no cause.
 */
#include "infrastructure/updater/minisign.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

namespace vellumry::infrastructure::updater {

namespace {

// Two algorithm bytes, an 8-byte key id, then the signature: 74 bytes. The key blob ends in 32 key
// bytes instead, 42 in all.
constexpr std::size_t kSignatureBlobBytes = 2 + 8 + 64;
constexpr std::size_t kPublicKeyBlobBytes = 2 + 8 + 32;
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// A signature file is four short lines; anything longer is not one.
constexpr std::size_t kMaxSignatureFileBytes = 64 * 1024;

// Standard Base64 with "=" padding; nullopt for any other character or a wrong length.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t index = 0; index < text.size(); ++index) {
    const char c = text[index];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    // Padding may fill only the last one or two places: QQ== and QUI= pass, QQ=A does not.
    const bool padding = c == '=' && index >= text.size() - 2 &&
                         (index == text.size() - 1 || text.back() == '=');
    if (!alphabet && !padding) return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // Each group of four characters gives three bytes, so QQ== reports 3 and the two decrements
  // leave 1.
  std::size_t length = static_cast<std::size_t>(written);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (text.back() == '=') --length;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --length;
  out.resize(length);
  return out;
}

std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The views point into text, which must outlive them. Trailing empty lines are dropped, while
// inner ones stay and count: a, CRLF, b, LF, LF gives two lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(trim_line_end(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool ed25519_verify(const MinisignPublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context) return false;
  // Ed25519 hashes internally, so the digest type stays null and the whole message goes in with
  // one call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::optional<std::vector<std::uint8_t>> blake2b512(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> digest(64);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.empty() || lines.size() > 2) return std::nullopt;
  // Searching backwards from position 0 can match only at the start of the line, so this is a
  // prefix test.
  if (lines.size() == 2 && lines[0].rfind("untrusted comment:", 0) != 0) return std::nullopt;
  const auto blob = decode_base64(lines.back());
  if (!blob || blob->size() != kPublicKeyBlobBytes || (*blob)[0] != 'E' || (*blob)[1] != 'd') {
    return std::nullopt;
  }
  MinisignPublicKey key;
  // Bytes 2 to 9 are the key id and bytes 10 to 41 the key.
  std::copy(blob->begin() + 2, blob->begin() + 10, key.key_id.begin());
  std::copy(blob->begin() + 10, blob->end(), key.key.begin());
  return key;
}

std::optional<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64_file) {
  const auto file = decode_base64(base64_file);
  if (!file) return std::nullopt;
  return parse_minisign_public_key(
      std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

bool verify_minisign_signature(std::span<const std::uint8_t> data, std::string_view signature_file,
                               const MinisignPublicKey& key) {
  if (signature_file.size() > kMaxSignatureFileBytes) return false;
  // Declared at this level because signature_file, the lines and the comment may all view it until
  // the function ends.
  std::string decoded_file;
  if (signature_file.find('\n') == std::string_view::npos) {
    // The update endpoint's form: Base64 of the whole signature file.
    const auto file = decode_base64(trim_line_end(signature_file));
    if (!file) return false;
    decoded_file.assign(file->begin(), file->end());
    signature_file = decoded_file;
  }
  const auto lines = lines_of(signature_file);
  // Exactly four lines: untrusted comment, signature blob, trusted comment, global signature.
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0 ||
      lines[2].rfind(kTrustedCommentPrefix, 0) != 0) {
    return false;
  }
  const auto blob = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  if (!blob || blob->size() != kSignatureBlobBytes || !global || global->size() != 64) return false;
  // The id only tells keys apart and proves nothing; a mismatch ends the check before any hashing.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), blob->begin() + 2)) return false;

  const std::span<const std::uint8_t> signature(blob->data() + 10, 64);
  const char algorithm = static_cast<char>((*blob)[1]);
  if ((*blob)[0] != 'E' || (algorithm != 'd' && algorithm != 'D')) return false;
  if (algorithm == 'D') {
    const auto digest = blake2b512(data);
    if (!digest || !ed25519_verify(key, *digest, signature)) return false;
  } else if (!ed25519_verify(key, data, signature)) {
    return false;
  }

  // The global signature binds the trusted comment to this signature.
  const std::string_view comment = lines[2].substr(kTrustedCommentPrefix.size());
  // The signed bytes are the 64 signature bytes, then the comment without its 17-character prefix;
  // a comment of v1 gives 66 bytes. lines_of has already removed a carriage return at the line's
  // end, so CRLF files give the same bytes.
  std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  return ed25519_verify(key, signed_comment, *global);
}

}  // namespace vellumry::infrastructure::updater
