// Minisign verification of update packages, with signatures made in the test by OpenSSL over a
// fresh Ed25519 key in minisign's file formats (minisign_signer.hpp).
#include <gtest/gtest.h>

#include <string>

#include "infrastructure/updater/minisign.hpp"
#include "infrastructure/updater/minisign_signer.hpp"

namespace vellumry::infrastructure::updater {
namespace {

using tests::updater::base64;
using tests::updater::Bytes;
using tests::updater::Signer;

// Checks that the verifier accepts what Signer produces and refuses altered, foreign or malformed
// input. Each verification test parses the signer's public key first and asserts it, because the
// later calls dereference the result. The refusal cases change one thing at a time from a good
// signature, so a failure points at the check that let it through.
TEST(MinisignVerification, GoodSignaturesInBothAlgorithmsAndForms) {
  const Signer signer;
  const auto key = parse_minisign_public_key_base64(base64(signer.public_key_file()));
  ASSERT_TRUE(key);
  // The zero byte shows that the package is handled as binary data and not as a C string.
  const Bytes package = {'p', 'k', 'g', 0, 1, 2};
  for (const bool prehashed : {false, true}) {
    const std::string file = signer.signature_file(package, prehashed, "timestamp:1\tfile:app.tar.gz");
    EXPECT_TRUE(verify_minisign_signature(package, file, *key));
    // The same file wrapped once more in base64 must verify too.
    EXPECT_TRUE(verify_minisign_signature(package, base64(file), *key));
  }
}

TEST(MinisignVerification, RefusesAnythingThatDoesNotVerify) {
  const Signer signer;
  const Signer stranger;
  const auto key = parse_minisign_public_key(signer.public_key_file());
  ASSERT_TRUE(key);
  const Bytes package = {'p', 'k', 'g'};
  const std::string good = signer.signature_file(package, true, "timestamp:1");

  Bytes changed = package;
  // Flips one bit, turning 'p' (0x70) into 'q' (0x71).
  changed[0] ^= 1;
  EXPECT_FALSE(verify_minisign_signature(changed, good, *key));

  std::string comment_changed = good;
  // The new comment is also 11 characters long and the package signature is untouched, so only the
  // signature over the comment can reveal the change.
  comment_changed.replace(comment_changed.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_FALSE(verify_minisign_signature(package, comment_changed, *key));

  // Another key, and the right key under another key id.
  EXPECT_FALSE(verify_minisign_signature(package, stranger.signature_file(package, true, "t"), *key));
  // The key bytes stay correct here; only the id no longer matches the one in the signature file.
  MinisignPublicKey other_id = *key;
  other_id.key_id[0] ^= 1;
  EXPECT_FALSE(verify_minisign_signature(package, good, other_id));

  const std::string_view broken[] = {"", "untrusted comment: x\n", "not base64 at all",
                                     "untrusted comment: x\n!!!!\ntrusted comment: t\nAAAA\n"};
  for (const std::string_view file : broken) EXPECT_FALSE(verify_minisign_signature(package, file, *key));
}

TEST(MinisignPublicKeys, RefusesMalformedKeys) {
  const std::string_view keys[] = {"", "untrusted comment: x\n", "AAAA", "untrusted comment: x\nAAA=\n",
                                   "comment\nRWQBAgMEBQYHCA==\n"};
  for (const std::string_view text : keys) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_minisign_public_key(text));
  }
  // '@' is outside the base64 alphabet, so decoding already fails.
  EXPECT_FALSE(parse_minisign_public_key_base64("@@@@"));
}

}  // namespace
}  // namespace vellumry::infrastructure::updater
