/*
 * Checks asset lookup, serving, MIME types, the content security policy and script hashes against
 * tables of Brotli-compressed files, and checks the generator that writes such a table as C++
 * source. Most tests take a small table built in memory from plain bytes. One builds a corrupt
 * entry by hand, and another walks the table compiled into the build. An in-memory table only
 * refers to storage held beside it, so its owner must stay alive while lookups run.
 */
#include "shell/embedded_assets.hpp"

#include <gtest/gtest.h>

#include "shell/asset_embedding.hpp"

namespace vellumry::shell {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A table built the way the generator builds it, held in memory.
struct TestTable {
  // Fills the owning vectors first and takes views of them afterwards. The order matters because a
  // view taken while its vector still grows could be left dangling.
  explicit TestTable(std::vector<AssetSource> sources) {
    for (const auto& source : sources) {
      blocks.push_back(*brotli_compress(source.bytes));
      // Only scripts are hashed, in source order, the same order in which the compiled table's
      // hashes are compared further down.
      if (source.path.ends_with(".js")) hashes.push_back(script_hash_source(source.bytes));
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
      paths.push_back(sources[i].path);
    }
    // This needs a loop of its own: appending to paths may reallocate and move the strings, and a
    // short string keeps its characters inside itself, so an earlier view would point at freed
    // memory. The last field is the size before compression.
    for (std::size_t i = 0; i < sources.size(); ++i) {
      entries.push_back({paths[i], blocks[i], sources[i].bytes.size()});
    }
    hash_views.assign(hashes.begin(), hashes.end());
    table.assets = entries;
    table.script_hashes = hash_views;
  }
  // These vectors own or index what the table refers to. Changing one of them after construction
  // can invalidate the table, and a copied TestTable would still refer to the original's storage.
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> blocks;
  std::vector<std::string> hashes;
  std::vector<std::string_view> hash_views;
  std::vector<EmbeddedAsset> entries;
  EmbeddedAssetTable table;
};

TestTable sample_table() {
  // Paths stand in ascending byte order, as the compiled table's must. The empty file covers a
  // body that decompresses to zero bytes.
  return TestTable({{"/agent-icons/Codex.svg", bytes("<svg>codex</svg>")},
                    {"/assets/index-abc.js", bytes("console.log('app');")},
                    {"/docs.html", bytes("<p>docs</p>")},
                    {"/empty.txt", {}},
                    {"/guide/index.html", bytes("<p>guide</p>")},
                    {"/index.html", bytes("<!doctype html><div id=\"root\"></div>")}});
}

std::string text_of(const std::vector<std::uint8_t>& body) { return {body.begin(), body.end()}; }

TEST(EmbeddedAssetsTest, LookupIsExactAndDecompressesWhole) {
  const auto table = sample_table();
  EXPECT_EQ(text_of(*find_asset(table.table, "/docs.html")), "<p>docs</p>");
  // A missing leading slash is tolerated, but a doubled one is not collapsed, letter case counts,
  // and no ".html" is tried. Those fallbacks belong to serve_asset.
  EXPECT_EQ(text_of(*find_asset(table.table, "docs.html")), "<p>docs</p>");
  EXPECT_EQ(find_asset(table.table, "/empty.txt")->size(), 0u);
  EXPECT_FALSE(find_asset(table.table, "/agent-icons/codex.svg").has_value());
  EXPECT_FALSE(find_asset(table.table, "//docs.html").has_value());
  EXPECT_FALSE(find_asset(table.table, "/docs").has_value());
}

TEST(EmbeddedAssetsTest, ServingFallsBackToHtmlThenIndexThenThePage) {
  const auto table = sample_table();
  struct Case {
    const char* requested;
    const char* served;
    const char* mime;
  };
  // The rows follow the fallback chain. "/docs" has no entry of its own, so "/docs.html" answers;
  // "/guide" gets its folder's index with or without the trailing slash; "/sessions/42" matches
  // nothing and gets the page, which can then route it.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/docs", "/docs.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      {"/sessions/42", "/index.html", "text/html"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
      {"/agent-icons/Codex.svg", "/agent-icons/Codex.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    const auto served = serve_asset(table.table, c.requested);
    ASSERT_TRUE(served.has_value()) << c.requested;
    EXPECT_EQ(served->path, c.served) << c.requested;
    EXPECT_EQ(served->mime_type, c.mime) << c.requested;
  }
  // With no assets there is no page to fall back to, so even "/" is unanswered.
  EXPECT_FALSE(serve_asset(EmbeddedAssetTable{}, "/").has_value());
}

// A missing file with an extension is missing (the scheme answers 404), never the page.
TEST(EmbeddedAssetsTest, AMissingFileWithAnExtensionIsNotAnsweredByThePage) {
  const auto table = sample_table();
  for (const char* requested : {"/assets/index-gone.js", "/assets/index-gone.css", "/agent-icons/none.svg",
                                "/sessions/42.json", "/favicon.ico"}) {
    EXPECT_FALSE(serve_asset(table.table, requested).has_value()) << requested;
  }
  // Only the last segment decides whether a path has an extension. The dot in "a.b" belongs to a
  // folder and "42" has none, so this counts as a route and gets the page.
  const auto route = serve_asset(table.table, "/sessions/a.b/42");
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->path, "/index.html");
}

TEST(EmbeddedAssetsTest, ACorruptBlockAnswersNothing) {
  const std::uint8_t garbage[] = {1, 2, 3, 4};
  // The path matches, so the empty answer has to come from the block: these four bytes do not
  // decompress to the 10 declared.
  const EmbeddedAsset entries[] = {{"/index.html", garbage, 10}};
  EXPECT_FALSE(find_asset(EmbeddedAssetTable{entries, {}, {}, false}, "/index.html").has_value());
}

TEST(EmbeddedAssetsTest, MimeTypesByExtension) {
  EXPECT_EQ(mime_type_for_path("/a.css"), "text/css");
  // The extension is compared without regard to case, unlike the path in a lookup.
  EXPECT_EQ(mime_type_for_path("/a.PNG"), "image/png");
  EXPECT_EQ(mime_type_for_path("/a.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for_path("/a.json"), "application/json");
  // The dot in a folder name is no extension, so the generic binary type is the answer.
  EXPECT_EQ(mime_type_for_path("/dir.d/noext"), "application/octet-stream");
}

TEST(EmbeddedAssetsTest, PolicyAdmitsOnlyTheOwnOriginAndTheBundleHashes) {
  const auto table = sample_table();
  const std::string policy = content_security_policy(table.table);
  EXPECT_NE(policy.find("default-src 'self'"), std::string::npos);
  // The sample has exactly one script, so front() is its hash, expected right after 'self'.
  EXPECT_NE(policy.find("script-src 'self' " + table.hashes.front()), std::string::npos);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  // Searching for the bare "http" rules out both http: and https: sources.
  EXPECT_EQ(policy.find("http"), std::string::npos);
}

TEST(EmbeddedAssetsTest, ScriptHashSourceOfKnownInput) {
  // SHA-256 of the empty input, Base64.
  EXPECT_EQ(script_hash_source({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // A 32-byte digest takes 44 Base64 characters; with the 7 of "sha256-" and two quotes that makes
  // 53.
  EXPECT_EQ(script_hash_source(bytes("x")).size(), 53u);
}

// The table compiled into this build: the web bundle, or the stand-in page without one.
TEST(EmbeddedAssetsTest, CompiledTableServesItsPageAndMatchesItsScriptHashes) {
  const EmbeddedAssetTable& table = embedded_asset_table();
  const auto page = serve_asset(table, "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->path, "/index.html");
  // Strictly less also rules out duplicate paths.
  for (std::size_t i = 1; i < table.assets.size(); ++i) {
    EXPECT_LT(table.assets[i - 1].path, table.assets[i].path);
  }
  std::vector<std::string> script_hashes;
  for (const auto& asset : table.assets) {
    const auto body = find_asset(table, asset.path);
    ASSERT_TRUE(body.has_value()) << asset.path;
    // Hashing the decompressed body ties the stored hash to the bytes the page will really
    // receive.
    if (asset.path.ends_with(".js")) script_hashes.push_back(script_hash_source(*body));
  }
  // Sizes must agree before the loop below may index both lists.
  ASSERT_EQ(script_hashes.size(), table.script_hashes.size());
  for (std::size_t i = 0; i < script_hashes.size(); ++i) EXPECT_EQ(script_hashes[i], table.script_hashes[i]);
  EXPECT_TRUE(table.page_script_hashes.empty());
  if (!table.placeholder) {
    const auto trae = find_asset(table, "/agent-icons/trae.svg");
    const auto trae_cn = find_asset(table, "/agent-icons/trae_cn.svg");
    if (trae && trae_cn) {
      EXPECT_EQ(*trae, *trae_cn);
    }
  }
}

TEST(AssetEmbeddingTest, GeneratedSourceSharesBlocksOfIdenticalFiles) {
  const std::vector<AssetSource> sources{{"/a.svg", bytes("<svg/>")},
                                         {"/b.svg", bytes("<svg/>")},
                                         {"/main.js", bytes("1")},
                                         {"/x\"y.txt", bytes("z")}};
  // The two equal SVG files share kBlock0, main.js gets kBlock1 and the text file kBlock2, so a
  // kBlock3 would mean that sharing failed. The 6u is the uncompressed length of "<svg/>".
  const auto source = generate_asset_table_source(sources, false);
  ASSERT_TRUE(source.has_value()) << source.error();
  EXPECT_NE(source->find("kBlock0"), std::string::npos);
  EXPECT_NE(source->find("kBlock1"), std::string::npos);
  EXPECT_NE(source->find("kBlock2"), std::string::npos);
  EXPECT_EQ(source->find("kBlock3"), std::string::npos);
  EXPECT_NE(source->find("{\"/a.svg\", kBlock0, 6u}"), std::string::npos);
  EXPECT_NE(source->find("{\"/b.svg\", kBlock0, 6u}"), std::string::npos);
  // The quote in the path is written as an octal escape, which ends after three digits and so
  // cannot swallow the character after it.
  EXPECT_NE(source->find("\"/x\\042y.txt\""), std::string::npos);
  EXPECT_NE(source->find(script_hash_source(bytes("1"))), std::string::npos);
  // A path without a leading slash makes the generator fail rather than emit an entry.
  EXPECT_FALSE(generate_asset_table_source(std::vector<AssetSource>{{"relative", {}}}, false).has_value());
}

}  // namespace
}  // namespace vellumry::shell
