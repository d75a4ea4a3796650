// Search through a real store against a count made apart from it. The input is a search text
// and up to four message bodies of any bytes (the first byte is the text's length; the bodies
// follow, parted by 0x1E). The bodies are indexed as one session's messages through the
// repository, then for every accepted plan:
// - the planned and the literal strategies answer the same page and total;
// - every stored body reads back as valid UTF-8 without a NUL, and unchanged when it was so;
// - the substring path's total is the number of stored bodies holding every term as a plain
//   substring (ASCII letters folded), and the full-text path finds at least those (exactly
//   those when terms and bodies are ASCII, where its case folding is the same).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/adapter_runtime/text.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"
#include "infrastructure/sqlite/search/plan.hpp"
#include "infrastructure/sqlite/search/query.hpp"

namespace sqlite = vellumry::infrastructure::sqlite;
namespace contracts = vellumry::domain::contracts;
using vellumry::infrastructure::adapter_runtime::is_valid_utf8;

namespace {

constexpr char kBodySeparator = '\x1e';
constexpr std::size_t kMaxBodies = 4;

struct Store {
  std::filesystem::path folder;
  std::shared_ptr<sqlite::SqliteDatabase> database;
  std::shared_ptr<sqlite::SqliteRepository> repository;
  contracts::Session session;
};

// One store for the whole run, in a folder of its own; each input replaces the session's rows.
Store& store() {
  static Store* opened = [] {
    auto* made = new Store;
    std::string pattern = (std::filesystem::temp_directory_path() / "vellumry-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    made->folder = pattern;
    auto database = sqlite::SqliteDatabase::open(made->folder / "state.sqlite3", made->folder / "index.sqlite3");
    if (!database) std::abort();
    made->database = *database;
    made->repository = std::make_shared<sqlite::SqliteRepository>(made->database);
    made->session.session_id = contracts::SessionId("session:fuzz");
    made->session.source_product = {"codex", "Codex"};
    if (!made->repository->save_session(made->session)) std::abort();
    std::atexit([] { std::filesystem::remove_all(store().folder); });
    return made;
  }();
  return *opened;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t text_size = std::min<std::size_t>(data[0], size - 1);
  const std::string text(reinterpret_cast<const char*>(data) + 1, text_size);
  // Search texts arrive as JSON strings: valid UTF-8. Bodies may be anything.
  if (!is_valid_utf8(text)) return 0;
  auto plan = sqlite::plan_search({text, 0, 100});
  if (!plan || plan->path == sqlite::SearchPath::Empty) return 0;

  std::vector<std::string> bodies;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1 + text_size, size - 1 - text_size);
  while (bodies.size() < kMaxBodies) {
    const std::size_t end = std::min(rest.find(kBodySeparator), rest.size());
    bodies.emplace_back(rest.substr(0, end));
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  std::vector<vellumry::application::search::SearchSegment> segments;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    vellumry::application::search::SearchSegment segment;
    segment.message_id = "m" + std::to_string(i);
    segment.sequence = i;
    segment.role = i % 2 == 0 ? contracts::MessageRole::User : contracts::MessageRole::Assistant;
    segment.body = bodies[i];
    segment.created_at = 1000 + i % 2;  // equal times, so the stored order decides too
    segments.push_back(std::move(segment));
  }
  Store& s = store();
  if (!s.repository->replace_session_segments(s.session, "rev", segments)) std::abort();

  auto stored = s.repository->session_segments(s.session.session_id);
  if (!stored || stored->size() != bodies.size()) std::abort();
  bool all_ascii = ascii(text);
  std::uint64_t expected = 0;
  for (std::size_t i = 0; i < stored->size(); ++i) {
    const std::string& body = (*stored)[i].body;
    if (body.find('\0') != std::string::npos || !is_valid_utf8(body)) std::abort();
    const bool clean = bodies[i].find('\0') == std::string::npos && is_valid_utf8(bodies[i]);
    if (clean && body != bodies[i]) std::abort();
    all_ascii = all_ascii && ascii(body);
    bool holds_all = true;
    for (const std::string& term : plan->terms) {
      holds_all = holds_all && ascii_lower(body).find(ascii_lower(term)) != std::string::npos;
    }
    if (holds_all) ++expected;
  }

  const vellumry::application::search::SearchQuery query{text, 0, 100};
  auto planned = sqlite::search_messages(*s.database, query, sqlite::SearchStrategy::Planned);
  auto literal = sqlite::search_messages(*s.database, query, sqlite::SearchStrategy::Literal);
  if (!planned || !literal) std::abort();
  if (planned->total != literal->total || planned->items != literal->items) std::abort();
  if (plan->path == sqlite::SearchPath::Substring) {
    if (planned->total != expected) std::abort();
  } else {
    if (planned->total < expected) std::abort();
    if (all_ascii && planned->total != expected) std::abort();
  }
  return 0;
}
