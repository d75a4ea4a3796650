// The store against a model of the home: a seeded random sequence of changes to the agents'
// files (edit, append, empty, cut, break a line, lock, delete, rename, add a twin, rewrite in
// place with the same length and time) and damaged
// index pages, with a scan after each step. After each scan the store must hold what a scan of
// the same home into a new data folder holds, except the sessions the store holds by design: a
// session stored before whose every file is now empty, unreadable or no longer parses keeps
// what it had, field by field. Favourites are never lost.
//
// The CI budget runs a few seeds of a few steps; VELLUMRY_MODEL_SEEDS and VELLUMRY_MODEL_STEPS
// (scripts/fault_soak.sh) run many more.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <random>

#include "application/agent_store_fixture.hpp"
#include "faults/store_harness.hpp"
#include "infrastructure/parsing/folder_faults.hpp"

namespace vellumry::faults {
namespace {

using application::testing::AgentStore;
using domain::contracts::ProcessingRunStatus;

enum class FileState { Fine, Empty, Cut, Broken };

// One agent file as the model knows it: the session it names and its lines.
struct ModelFile {
  std::string session;  // the product's native id
  bool codex = false;
  std::vector<std::string> lines;
  FileState state = FileState::Fine;  // what its content is
  // A scan has read it at this path: while it gives nothing readable, it holds its session.
  bool tied = false;
  bool lock = false;  // opening it fails as for a file of mode 000
};

std::string claude_line(const std::string& session, int turn, const std::string& text) {
  const bool user = turn % 2 == 0;
  const std::string stamp = "2025-03-01T10:" + std::string(turn < 10 ? "0" : "") + std::to_string(turn % 60) + ":00Z";
  std::string line = R"({"type":")" + std::string(user ? "user" : "assistant") + R"(","sessionId":")" + session +
                     R"(","uuid":"m)" + std::to_string(turn) + R"(","timestamp":")" + stamp +
                     R"(","cwd":"/home/dev/model","message":{"role":")" + (user ? "user" : "assistant") +
                     R"(","content":)";
  line += user ? "\"" + text + "\"" : R"([{"type":"text","text":")" + text + "\"}]";
  return line + "}}";
}

std::string codex_meta(const std::string& session) {
  return R"({"timestamp":"2025-03-02T09:00:00Z","type":"session_meta","payload":{"id":")" + session +
         R"(","timestamp":"2025-03-02T09:00:00Z","cwd":"/home/dev/model"}})";
}

std::string codex_line(int turn, const std::string& text) {
  const bool user = turn % 2 == 0;
  return R"({"timestamp":"2025-03-02T09:)" + std::string(turn < 10 ? "0" : "") + std::to_string(turn % 60) +
         R"(:01Z","type":"response_item","payload":{"type":"message","role":")" + (user ? "user" : "assistant") +
         R"(","content":[{"type":")" + (user ? "input_text" : "output_text") + R"(","text":")" + text + "\"}]}}";
}

class Model {
 public:
  Model(std::uint32_t seed, const fs::path& home) : random_(seed), store_(home) {}
  Model(const Model&) = delete;
  ~Model() {
    while (!locks_.empty()) locks_.pop_back();
  }

  void populate() {
    for (int i = 0; i < 3; ++i) add_session(false, "c-" + std::to_string(i));
    for (int i = 0; i < 3; ++i) add_session(true, "x-" + std::to_string(i));
  }

  // One random change to the home; answers what it did.
  std::string change() {
    if (files_.empty()) {
      add_session(std::uniform_int_distribution<int>(0, 1)(random_) == 1, "n-" + std::to_string(next_++));
      return "add a session";
    }
    auto it = files_.begin();
    std::advance(it, std::uniform_int_distribution<std::size_t>(0, files_.size() - 1)(random_));
    const fs::path path = it->first;
    ModelFile& file = it->second;
    const std::string name = fs::relative(path, store_.home).string();
    switch (std::uniform_int_distribution<int>(0, 11)(random_)) {
      case 0: {  // edit a message
        const std::size_t first = file.codex ? 1 : 0;
        if (file.lines.size() > first) {
          const std::size_t at = std::uniform_int_distribution<std::size_t>(first, file.lines.size() - 1)(random_);
          file.lines[at] = line_for(file, static_cast<int>(at - first), "edited " + word());
        }
        write(path, file, FileState::Fine);
        return "edit " + name;
      }
      case 1:
        file.lines.push_back(line_for(file, static_cast<int>(file.lines.size()), "appended " + word()));
        write(path, file, FileState::Fine);
        return "append to " + name;
      case 2:
        write(path, file, FileState::Empty);
        return "empty " + name;
      case 3:
        write(path, file, FileState::Cut);
        return "cut " + name;
      case 4:
        write(path, file, FileState::Broken);
        return "break a line of " + name;
      case 5:
        file.lock = !file.lock;
        relock();
        return (file.lock ? "lock " : "unlock ") + name;
      case 6:
        fs::remove(path);
        files_.erase(it);
        relock();
        return "delete " + name;
      case 7: {
        const fs::path to = path.parent_path() / ("renamed-" + std::to_string(next_++) + ".jsonl");
        if (file.lock) return "skip a rename";
        file.tied = false;
        fs::rename(path, to);
        auto node = files_.extract(it);
        node.key() = to;
        files_.insert(std::move(node));
        return "rename " + name;
      }
      case 8: {  // a twin: another file of the same session, newer
        if (file.lock) return "skip a twin";
        const fs::path to = file.codex ? store_.codex("2025/03/0" + std::to_string(3 + next_ % 5) + "/rollout-twin-" +
                                                      std::to_string(next_) + ".jsonl")
                                       : store_.claude("-home-dev-twin/" + file.session + ".jsonl");
        ++next_;
        if (files_.contains(to)) return "skip a twin";
        ModelFile& twin = files_[to];
        twin.session = file.session;
        twin.codex = file.codex;
        twin.lines = file.lines;
        twin.lines.push_back(line_for(twin, static_cast<int>(twin.lines.size()), "twin " + word()));
        write(to, twin, FileState::Fine);
        return "add a twin of " + name;
      }
      case 9:
        write(path, file, FileState::Fine);
        return "mend " + name;
      case 10: {  // the first message rewritten in place, same length, its time set back
        const std::size_t first = file.codex ? 1 : 0;
        if (file.lock || file.state != FileState::Fine || file.lines.size() <= first) return "skip a rewrite in place";
        const auto modified = fs::last_write_time(path);
        file.lines[first] = same_length_text(file.lines[first]);
        write(path, file, FileState::Fine);
        fs::last_write_time(path, modified);
        return "rewrite in place " + name;
      }
      default:
        add_session(std::uniform_int_distribution<int>(0, 1)(random_) == 1, "n-" + std::to_string(next_++));
        return "add a session";
    }
  }

  // The sessions one of whose files no longer parses.
  std::set<std::string> broken() const {
    std::set<std::string> ids;
    for (const auto& [path, file] : files_) {
      if (!file.lock && file.state == FileState::Broken) ids.insert(store_id(file));
    }
    return ids;
  }

  // The files that give nothing readable, as a scan names such a file it lists for want of a
  // session (relative to their product's root).
  std::set<std::string> unreadable_files() const {
    std::set<std::string> names;
    for (const auto& [path, file] : files_) {
      if (!file.lock && (file.state == FileState::Fine || file.state == FileState::Cut)) continue;
      names.insert(fs::relative(path, file.codex ? store_.roots.codex_root : store_.roots.claude_code_root).string());
    }
    return names;
  }

  // After a scan: every file it could read is tied to its session at its path.
  void scanned() {
    for (auto& [path, file] : files_) {
      if (!file.lock && (file.state == FileState::Fine || file.state == FileState::Cut)) file.tied = true;
    }
  }

  bool damage_now() { return std::uniform_int_distribution<int>(0, 5)(random_) == 0; }
  std::mt19937& random() { return random_; }

  // The ids (as the store has them) of sessions whose files now give nothing readable: what is
  // stored for them may stay as it was. `must`: only those one of whose files is still where it
  // was when it last named its session, which the store holds.
  std::set<std::string> held(bool must) const {
    std::map<std::string, bool> readable;
    std::map<std::string, bool> in_place;
    for (const auto& [path, file] : files_) {
      const std::string id = store_id(file);
      readable[id] = readable[id] || (!file.lock && (file.state == FileState::Fine || file.state == FileState::Cut));
      in_place[id] = in_place[id] || file.tied;
    }
    std::set<std::string> held;
    for (const auto& [id, any] : readable) {
      if (!any && (!must || in_place[id])) held.insert(id);
    }
    return held;
  }

 private:
  static std::string store_id(const ModelFile& file) {
    return (file.codex ? application::testing::codex_id(file.session) : application::testing::claude_id(file.session))
        .as_str();
  }

  std::string word() {
    static const char* const kWords[] = {"reader", "索引", "bound", "cancel", "page", "revision", "twin", "会话"};
    return kWords[std::uniform_int_distribution<int>(0, 7)(random_)] + std::to_string(next_++);
  }

  // The line with its message text (the last quoted text) replaced by as many other bytes.
  static std::string same_length_text(std::string line) {
    const std::size_t close = line.rfind('"');
    const std::size_t open = close == std::string::npos || close == 0 ? std::string::npos : line.rfind('"', close - 1);
    if (open == std::string::npos) return line;
    const char fill = line[open + 1] == 'q' ? 'r' : 'q';
    for (std::size_t at = open + 1; at < close; ++at) line[at] = fill;
    return line;
  }

  std::string line_for(const ModelFile& file, int turn, const std::string& text) {
    return file.codex ? codex_line(turn, text) : claude_line(file.session, turn, text);
  }

  void add_session(bool codex, const std::string& session) {
    const fs::path path = codex ? store_.codex("2025/03/02/rollout-" + session + ".jsonl")
                                : store_.claude("-home-dev-model/" + session + ".jsonl");
    ModelFile& file = files_[path];
    file.session = session;
    file.codex = codex;
    if (codex) file.lines.push_back(codex_meta(session));
    for (int turn = 0; turn < 2; ++turn) file.lines.push_back(line_for(file, turn, word()));
    write(path, file, FileState::Fine);
  }

  void write(const fs::path& path, ModelFile& file, FileState state) {
    if (file.lock) {
      file.lock = false;
      relock();
    }
    std::string text;
    for (const auto& line : file.lines) text += line + "\n";
    if (state == FileState::Empty) text.clear();
    if (state == FileState::Cut && !text.empty()) {
      // The last line cut midway, without its line feed.
      const std::size_t last = text.rfind('\n', text.size() - 2);
      const std::size_t start = last == std::string::npos ? 0 : last + 1;
      text.resize(start + (text.size() - start) / 2);
    }
    if (state == FileState::Broken && !file.lines.empty()) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, file.lines.size() - 1)(random_);
      std::string broken;
      for (std::size_t i = 0; i < file.lines.size(); ++i) broken += (i == at ? "{\"type\": broken" : file.lines[i]) + "\n";
      text = broken;
    }
    application::testing::write_file(path, text);
    // A time of its own, as every write of a tool gives it.
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(++clock_));
    file.state = state;
  }

  std::mt19937 random_;
  struct Paths {
    explicit Paths(const fs::path& home) : home(home), roots(application::LocalSourceRoots::under_home(home)) {}
    fs::path home;
    application::LocalSourceRoots roots;
    fs::path claude(const std::string& relative) const { return roots.claude_code_root / relative; }
    fs::path codex(const std::string& relative) const { return roots.codex_root / relative; }
  } store_;
  // CI runs as root, where chmod 000 stops no read: the readers' seam fails the opens instead.
  // Its faults are undone last first, so the whole set is made again at each change.
  void relock() {
    while (!locks_.empty()) locks_.pop_back();
    for (const auto& [path, file] : files_) {
      if (file.lock) locks_.push_back(std::make_unique<infrastructure::parsing::ScopedFileFault>(path, EACCES));
    }
  }

  std::map<fs::path, ModelFile> files_;
  std::vector<std::unique_ptr<infrastructure::parsing::ScopedFileFault>> locks_;
  int next_ = 0;
  int clock_ = 0;
};

// Flips bytes in a page of the index (not its first, whose damage makes it no database at all).
void damage_a_page(const fs::path& index, std::mt19937& random) {
  const auto size = fs::file_size(index);
  constexpr std::uintmax_t kPage = 65536;
  if (size < 2 * kPage) return;
  const std::uintmax_t pages = size / kPage;
  const std::uintmax_t page = std::uniform_int_distribution<std::uintmax_t>(1, pages - 1)(random);
  std::fstream file(index, std::ios::in | std::ios::out | std::ios::binary);
  const std::uintmax_t offset = page * kPage + std::uniform_int_distribution<std::uintmax_t>(0, 512)(random);
  file.seekp(static_cast<std::streamoff>(offset));
  std::string noise(64, '\0');
  for (char& c : noise) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
  file.write(noise.data(), static_cast<std::streamsize>(noise.size()));
}

// The fields read_store gives a session: seven facts (product, native id, title, folder, times,
// revision), its messages, and how many of them its own words do not find.
constexpr std::size_t kSessionFields = 9;
constexpr std::size_t kMessagesField = 7;

// The n-th field of a session's facts (product, native id, title, folder, times, revision, ...).
std::string field(const std::string& facts, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    start = facts.find('\x1f', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  return facts.substr(start, facts.find('\x1f', start) - start);
}

StoreContents clean_scan(const fs::path& home) {
  Folder data("model-clean");
  StoreContents contents;
  {
    Start start(data.path() / "data", home);
    EXPECT_TRUE(start.result()) << start.result().error();
    auto run = start.scan();
    EXPECT_TRUE(run);
  }
  return read_store(data.path() / "data");
}

int failures() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

void run_seed(std::uint32_t seed, std::size_t steps) {
  const int failures_before = failures();
  Folder home("model-home");
  Folder data("model-data");
  const fs::path folder = data.path() / "data";
  Model model(seed, home.path());
  model.populate();
  model.scanned();
  std::set<std::string> favourites;
  auto start = std::make_unique<Start>(folder, home.path());
  ASSERT_TRUE(start->result()) << start->result().error();
  ASSERT_TRUE(start->scan());
  StoreContents previous = read_store(folder);
  // Two sessions are favourites throughout.
  for (const auto& [id, facts] : previous.sessions) {
    if (favourites.size() == 2) break;
    ASSERT_TRUE(start->core()->library()->set_session_favorite(domain::contracts::SessionId(id), true));
    favourites.insert(id);
  }
  previous = read_store(folder);
  std::string history;
  for (std::size_t step = 0; step < steps; ++step) {
    history += " scan " + std::to_string(step) + " after:\n";
    const int changes = std::uniform_int_distribution<int>(1, 3)(model.random());
    for (int i = 0; i < changes; ++i) history += "  " + model.change() + "\n";
    bool replaced = false;
    if (model.damage_now()) {
      start.reset();
      const auto kept_before = kept_copies(folder, "index.sqlite3").size();
      damage_a_page(folder / "index.sqlite3", model.random());
      history += "  damage a page of the index\n";
      start = std::make_unique<Start>(folder, home.path());
      ASSERT_TRUE(start->result()) << start->result().error();
      replaced = kept_copies(folder, "index.sqlite3").size() != kept_before ||
                 start->store()->database->index_replaced();
    }
    auto run = start->scan();
    ASSERT_TRUE(run) << run.error().debug_string();
    replaced = replaced || start->store()->database->index_replaced();
    // The copy a set-aside keeps is there under the name the user is told.
    if (const auto kept = start->store()->database->damaged_index_kept_as()) {
      EXPECT_TRUE(fs::exists(folder / *kept)) << "the kept copy " << *kept << " is gone\n" << history;
    }
    const StoreContents stored = read_store(folder);
    const StoreContents clean = clean_scan(home.path());
    const std::set<std::string> may_hold = model.held(false);
    const std::set<std::string> must_hold = model.held(true);
    const std::set<std::string> unreadable = model.unreadable_files();
    const std::set<std::string> broken = model.broken();
    // The row a scan lists an unreadable file under, by its name, with nothing read of it.
    auto placeholder = [&](const std::string& facts) {
      return unreadable.contains(field(facts, 1)) && field(facts, kMessagesField) == "<null>";
    };
    const std::string trace = "seed " + std::to_string(seed) + ", step " + std::to_string(step) + ":\n" + history;

    EXPECT_EQ(stored.index_check, "ok") << trace;
    EXPECT_EQ(stored.state_check, "ok") << trace;
    EXPECT_EQ(stored.favourites, favourites) << trace;
    for (const auto& [id, facts] : clean.sessions) {
      const auto found = stored.sessions.find(id);
      if (found == stored.sessions.end()) {
        // A scan into a new folder lists a file that names no session by its name; the store
        // keeps the session the file named before in its place.
        if (placeholder(facts)) continue;
        ADD_FAILURE() << "a session a clean scan finds is missing: " << id << " " << facts << "\n"
                      << (previous.sessions.contains(id) ? "before: " + previous.sessions.at(id) + "\n" : "") << trace;
      } else if (const std::string* before = previous.sessions.contains(id) ? &previous.sessions.at(id) : nullptr;
                 (found->second != facts && !(placeholder(facts) && placeholder(found->second))) ||
                 // A clean scan never read the messages of a file that no longer parses, and
                 // stores none: the same nothing stored here means they were lost.
                 (before != nullptr && broken.contains(id) && field(facts, kMessagesField) == "<null>" &&
                  field(*before, kMessagesField) != "<null>")) {
        // Held by design: its stored rows as they were, field by field; a file that still names
        // its session but no longer parses gives the catalogue's facts and keeps the rows, its
        // messages (and their finding by their words) included.
        bool rows_kept = before != nullptr && (broken.contains(id) || unreadable.contains(field(facts, 1)));
        for (std::size_t n = 0; n < kSessionFields && rows_kept; ++n) {
          rows_kept = field(found->second, n) == field(n < 6 ? facts : *before, n);
        }
        // The file a scan chooses for the session (the newest) may be the one that no longer
        // parses while an older twin still does: its rows stay as well.
        const bool chosen_unreadable = unreadable.contains(field(facts, 1));
        const bool held = (may_hold.contains(id) || chosen_unreadable) && before != nullptr &&
                          (found->second == *before || rows_kept);
        EXPECT_TRUE(held) << "session " << id << " differs from a clean scan\nstored: " << found->second
                          << "\nclean:  " << facts << "\n" << trace;
      }
    }
    for (const auto& [id, facts] : stored.sessions) {
      if (clean.sessions.contains(id) || placeholder(facts)) continue;
      // Kept while its files give nothing readable; a new index does not carry it over.
      const bool held = may_hold.contains(id) && previous.sessions.contains(id) && facts == previous.sessions.at(id);
      EXPECT_TRUE(held) << "session " << id << " is stored but a clean scan has none\nstored: " << facts << "\n"
                        << trace;
    }
    for (const auto& id : must_hold) {
      if (replaced || !previous.sessions.contains(id) || clean.sessions.contains(id)) continue;
      // Held by the file it is stored on, when that file is still there and gives nothing
      // readable; another file of it (a twin left out) holds nothing.
      if (!unreadable.contains(field(previous.sessions.at(id), 1))) continue;
      const auto found = stored.sessions.find(id);
      EXPECT_TRUE(found != stored.sessions.end() && found->second == previous.sessions.at(id))
          << "a session held by design lost what it had: " << id << "\nbefore: " << previous.sessions.at(id)
          << "\nstored: " << (found != stored.sessions.end() ? found->second : "none") << "\n" << trace;
    }
    if (failures() != failures_before) return;
    previous = stored;
    model.scanned();
  }
}

TEST(HomeModel, TheStoreEqualsACleanScanOfTheSameHomeAfterEveryStep) {
  const std::size_t seeds = step_budget("VELLUMRY_MODEL_SEEDS", 4);
  const std::size_t steps = step_budget("VELLUMRY_MODEL_STEPS", 10);
  const std::uint32_t first = static_cast<std::uint32_t>(step_budget("VELLUMRY_MODEL_FIRST_SEED", 1));
  for (std::uint32_t seed = first; seed < first + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    run_seed(seed, steps);  // each seed stops at its first finding; the next seed goes on
  }
}

}  // namespace
}  // namespace vellumry::faults
