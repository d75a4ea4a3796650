/*
 * Fixes the digests that identify sessions, observations, artifacts and messages. A digest is the
 * SHA-256 of its parts in order, each preceded by its byte length as eight big-endian bytes; the
 * id functions choose the parts and put a kind such as "session:" in front. Literal vectors catch
 * a change that would give existing data new ids, and other tests rebuild an id from stable_digest
 * to show its parts. The rest check that the incremental, reused and buffered paths give the same
 * result.
 */
#include "infrastructure/adapter_runtime/identity.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace vellumry::infrastructure::adapter_runtime {
namespace {

constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kEightZeroBytesSha256 =
    "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc";

TEST(StableDigestTest, KnownVectors) {
  EXPECT_EQ(stable_digest({"abc"}),
            "c3494ca1a2cf8eeb8a11ded316fb55b83c3bbbedb6313cd50415251e5d09e12f");
  // No parts means no bytes at all are hashed, while one empty part still contributes its
  // eight-byte length of zero, so the two digests differ.
  EXPECT_EQ(stable_digest(std::span<const std::string_view>{}), kEmptySha256);
  EXPECT_EQ(stable_digest({""}), kEightZeroBytesSha256);
}

TEST(StableDigestTest, LengthPrefixesKeepPartBoundaries) {
  // Without the lengths both sides would hash the same three bytes "abc". With them, the left
  // starts with length 2 and the right with length 1.
  EXPECT_NE(stable_digest({"ab", "c"}), stable_digest({"a", "bc"}));
  EXPECT_NE(stable_digest({"abc"}), stable_digest({"abc", ""}));
}

TEST(StableDigestTest, AllEntryPointsAgree) {
  const std::vector<std::string> owned = {"claude_code_jsonl", "", "é"};
  // The views borrow from owned, which therefore has to stay alive and unchanged until the last
  // comparison.
  const std::vector<std::string_view> views(owned.begin(), owned.end());
  StableDigest incremental;
  for (const auto& part : owned) incremental.add(part);
  const std::string expected = incremental.finish();
  EXPECT_EQ(stable_digest(owned), expected);
  EXPECT_EQ(stable_digest(views), expected);
  EXPECT_EQ(stable_digest({"claude_code_jsonl", "", "é"}), expected);
}

// A thread's digests take over the states of finished ones: whatever a digest left behind (fed
// and never finished, past the gathering bound, or finished), the next digest is of its own parts.
TEST(StableDigestTest, ADigestOwesNothingToTheOnesBeforeIt) {
  const std::string expected = stable_digest({"abc"});
  const std::string long_part(10000, 'x');
  {
    // Leaves its scope without finish(), so its state is given up with parts already added to it.
    StableDigest unfinished;
    unfinished.add("left").add("behind");
  }
  {
    StableDigest unfinished_long;
    unfinished_long.add(long_part).add("tail");
  }
  std::vector<StableDigest> held(6);  // more at once than a thread keeps spare
  for (StableDigest& digest : held) digest.add("abc");
  // Ends all six digests at once, none of them finished, so more states are given up than the
  // thread can keep.
  held.clear();
  StableDigest next;
  EXPECT_EQ(next.add("abc").finish(), expected);
  // The first digest may itself have taken over a used state, so it is also held against the
  // literal vector; two equally wrong results would pass the line above.
  EXPECT_EQ(expected, "c3494ca1a2cf8eeb8a11ded316fb55b83c3bbbedb6313cd50415251e5d09e12f");
}

TEST(StableDigestTest, NonAsciiPartIsPrefixedWithByteLength) {
  // "é" is two bytes in UTF-8: the digest is SHA-256 of 00 00 00 00 00 00 00 02 c3 a9.
  EXPECT_EQ(stable_digest({"\xc3\xa9"}),
            "1d9b2f68e31ef2b6730c67d7729ca6a523e7f19d8987ca7c72eb93cb3bb9d979");
}

// Parts that fill the digest's gathering exactly, pass it by a byte, or are far longer than it
// give the digest of the framed bytes, computed here in one piece.
TEST(StableDigestTest, PartsAroundTheGatheringBoundDigestTheirFramedBytes) {
  // An independent reference: it frames all parts into one buffer and hashes that in a single
  // call, sharing no code with StableDigest.
  auto framed_digest = [](const std::vector<std::string>& parts) {
    std::string bytes;
    for (const std::string& part : parts) {
      // Writes the length as eight bytes, highest first: a size of 4088 is 0x0ff8 and gives six
      // zero bytes, then 0f, then f8.
      for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((part.size() >> shift) & 0xffU));
      bytes += part;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An EXPECT is needed here, as the ASSERT macros return without a value and this lambda
    // returns a string.
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      static constexpr char kHex[] = "0123456789abcdef";
      // The high four bits come first: the byte 0xba becomes "ba".
      text.push_back(kHex[digest[i] >> 4]);
      text.push_back(kHex[digest[i] & 0x0fU]);
    }
    return text;
  };
  // The length takes eight bytes too, so a first part of 4088 makes 4096 framed bytes. With 4080
  // it is the second part's length that ends at 4096, and 4079 and 4087 stop one byte short of
  // these points.
  for (const std::size_t first : {0, 1, 4079, 4080, 4087, 4088, 4089, 4096, 4097, 10000}) {
    // The short last part, "tail", shows that adding still works after a part of 70000 bytes.
    for (const std::size_t second : {0, 7, 4088, 70000}) {
      const std::vector<std::string> parts{std::string(first, 'a'), std::string(second, 'b'), "tail"};
      EXPECT_EQ(stable_digest(parts), framed_digest(parts)) << first << " + " << second;
    }
  }
}

TEST(ScopedSessionIdTest, KnownVector) {
  EXPECT_EQ(scoped_session_id("claude_code_jsonl", "product_native_id", {"abc"}).as_str(),
            "session:72ccee6b9dcb18fb7e9eaf46f6d3d1e3245fdb61c5bfb07bbdae6d00944d50e5");
}

TEST(ScopedSessionIdTest, AdapterAndScopeSeparateIds) {
  const auto base = scoped_session_id("claude_code_jsonl", "product_native_id", {"abc"});
  EXPECT_NE(base, scoped_session_id("codex_cli", "product_native_id", {"abc"}));
  EXPECT_NE(base, scoped_session_id("claude_code_jsonl", "location_native_id", {"abc"}));
  // The adapter and the scope are hashed as ordinary parts ahead of the native ones; the
  // "session:" prefix stays outside the digest.
  EXPECT_EQ(base.as_str(), "session:" + stable_digest({"claude_code_jsonl", "product_native_id", "abc"}));
}

constexpr const char* kAbcContentHash =
    "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Holds everything but the content hashes constant, so two ids from this helper can differ only
// because of the hashes.
domain::contracts::SessionObservationId observation_for(const std::vector<std::string>& hashes) {
  const auto session = scoped_session_id("claude_code_jsonl", "product_native_id", {"abc"});
  return stable_observation_id(session, hashes, "1.0.0", "claude-code-transcript-jsonl-v1", "1.0.0", 1, 0);
}

TEST(StableObservationIdTest, KnownVector) {
  EXPECT_EQ(observation_for({kAbcContentHash}).as_str(),
            "observation:3168082d2c37798ef5cfecc6751bb05afa88703303b0821da9bfa13aae4e7c59");
}

TEST(StableObservationIdTest, HashesAreSortedAndDeduplicated) {
  // The hashes act as a set: neither repeats nor the order in which they were gathered may change
  // the id.
  EXPECT_EQ(observation_for({kAbcContentHash, kAbcContentHash}), observation_for({kAbcContentHash}));
  EXPECT_EQ(observation_for({"sha256:b", "sha256:a"}), observation_for({"sha256:a", "sha256:b"}));
  EXPECT_NE(observation_for({"sha256:a"}), observation_for({"sha256:a", "sha256:b"}));
}

TEST(StableObservationIdTest, VersionsEnterTheId) {
  const auto session = scoped_session_id("codex_cli", "product_native_id", {"x"});
  const std::vector<std::string> hashes = {kAbcContentHash};
  const auto base = stable_observation_id(session, hashes, "1.0.0", "r", "1.0.0", 1, 0);
  EXPECT_NE(base, stable_observation_id(session, hashes, "1.0.1", "r", "1.0.0", 1, 0));
  EXPECT_NE(base, stable_observation_id(session, hashes, "1.0.0", "r", "1.0.1", 1, 0));
  EXPECT_NE(base, stable_observation_id(session, hashes, "1.0.0", "r", "1.0.0", 1, 1));
  // The two trailing numbers, 1 and 0, enter as the single part "1.0", placed before the content
  // hash.
  EXPECT_EQ(base.as_str(), "observation:" + stable_digest({session.as_str(), "1.0.0", "r", "1.0.0",
                                                           "1.0", kAbcContentHash}));
}

TEST(ArtifactAndMessageIdTest, PrefixesAndParts) {
  // The catalog id takes no content hash, so it stays the same when the content at that path
  // changes. The parsed id below includes the hash and changes with it.
  EXPECT_EQ(catalog_artifact_id("codex_cli", "source:codex-default", "a/b.jsonl").as_str(),
            "artifact:" + stable_digest({"codex_cli", "location_artifact_path", "source:codex-default",
                                         "a/b.jsonl"}));
  EXPECT_EQ(parsed_artifact_id("source:codex-default", "a/b.jsonl", kAbcContentHash).as_str(),
            "artifact:" + stable_digest({"source:codex-default", "a/b.jsonl", kAbcContentHash}));
  EXPECT_EQ(message_id_from_parts({"s", "user", "7"}).as_str(),
            "message:" + stable_digest({"s", "user", "7"}));
}

}  // namespace
}  // namespace vellumry::infrastructure::adapter_runtime
