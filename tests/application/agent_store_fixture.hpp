// Small agent stores for the scan and view tests: a temporary HOME with Claude Code, Codex and
// AntiGravity sessions written as their tools write them, a store in a separate data folder, and
// a fingerprint of a whole tree (paths, kinds, sizes, times and contents) to prove a scan leaves
// the agents' folders exactly as they were.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "application/scanning/file_settling.hpp"
#include "application/scanning/source_scanning.hpp"
#include "application/scanning/task_manager.hpp"
#include "infrastructure/adapter_runtime/identity.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"

namespace vellumry::application::testing {

// Every product a scan can cover.
inline constexpr std::array kAllSources = {LocalSource::Antigravity, LocalSource::ClaudeCode,
                                           LocalSource::Codex};

// The ids the adapters give the sessions these stores hold.
inline contracts::SessionId claude_id(std::string_view native) {
  return infrastructure::adapter_runtime::scoped_session_id("claude_code_jsonl", "product_native_id",
                                                            {native});
}
inline contracts::SessionId codex_id(std::string_view native) {
  return infrastructure::adapter_runtime::scoped_session_id("codex_cli", "product_native_id", {native});
}
inline contracts::SessionId antigravity_id(std::string_view native) {
  return infrastructure::adapter_runtime::scoped_session_id("antigravity_cli", "product_native_id",
                                                            {native});
}

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vellumry-scan-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline void append_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file clock reading past every file written so far, even on a file system of whole seconds: a
// listing that begins at it takes them all as settled, as a scan long after they were written does.
inline std::int64_t clock_past_every_write() {
  constexpr std::int64_t kPastWholeSecondMargin = 3'000'000'000;
  return application::file_clock_now_ns() + kPastWholeSecondMargin;
}

// Moves the file's modification time by `seconds` without touching its content.
inline void shift_mtime(const fs::path& path, int seconds) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

inline std::string claude_transcript(const std::string& session, const std::string& user,
                                     const std::string& assistant) {
  return R"({"type":"user","sessionId":")" + session +
         R"(","uuid":"u1","timestamp":"2025-03-01T10:00:00Z","cwd":"/home/dev/p1","message":{"role":"user","content":")" +
         user + "\"}}\n" + R"({"type":"assistant","sessionId":")" + session +
         R"(","uuid":"a1","timestamp":"2025-03-01T10:00:05Z","message":{"role":"assistant","content":[{"type":"text","text":")" +
         assistant + R"("},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})" + "\n";
}

inline std::string codex_rollout(const std::string& session, const std::string& user,
                                 const std::string& assistant) {
  return R"({"timestamp":"2025-03-02T09:00:00Z","type":"session_meta","payload":{"id":")" + session +
         R"(","timestamp":"2025-03-02T09:00:00Z","cwd":"/home/dev/p2"}})" "\n" +
         R"({"timestamp":"2025-03-02T09:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
         user + "\"}]}}\n" +
         R"({"timestamp":"2025-03-02T09:00:02Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
         assistant + "\"}]}}\n";
}

inline std::string antigravity_transcript(const std::string& user, const std::string& assistant) {
  return R"({"step_index":0,"type":"USER_INPUT","created_at":"2025-03-03T08:00:00Z","content":"<USER_REQUEST>\n)" +
         user + R"(\n</USER_REQUEST>"})" "\n" +
         R"({"step_index":1,"type":"PLANNER_RESPONSE","created_at":"2025-03-03T08:00:04Z","content":")" +
         assistant + "\"}\n";
}

// A small store of two Claude Code, two Codex and one AntiGravity session.
struct AgentStore {
  TempDir home;
  LocalSourceRoots roots = LocalSourceRoots::under_home(home.path());

  fs::path claude(const std::string& relative) const { return roots.claude_code_root / relative; }
  fs::path codex(const std::string& relative) const { return roots.codex_root / relative; }
  fs::path antigravity_transcript_file(const std::string& id) const {
    return roots.antigravity_root / "brain" / id / ".system_generated" / "logs" / "transcript.jsonl";
  }

  void add_antigravity(const std::string& id, const std::string& user, const std::string& answer) {
    write_file(roots.antigravity_root / "conversations" / (id + ".db"), "not opened");
    write_file(antigravity_transcript_file(id), antigravity_transcript(user, answer));
  }

  void populate() {
    write_file(claude("-home-dev-p1/c-one.jsonl"),
               claude_transcript("c-one", "How do I bound the reader?", "Use the parsing limits."));
    write_file(claude("-home-dev-p1/c-two.jsonl"),
               claude_transcript("c-two", "搜索两个汉字", "索引里可以找到。"));
    write_file(codex("2025/03/02/rollout-a.jsonl"),
               codex_rollout("x-one", "Fix the failing test", "The revision was stale."));
    write_file(codex("2025/03/02/rollout-b.jsonl"),
               codex_rollout("x-two", "Explain the cancel flag", "It is read at checkpoints."));
    write_file(codex("2025/03/02/notes.json"), "{}");  // not a rollout
    add_antigravity("g-one", "Summarise the catalogue pass", "It lists before it writes.");
  }
};

// A chain of folders below `parent` whose whole path passes PATH_MAX, with `file_name` holding
// `content` at its bottom. Built and removed through directory descriptors, since no call that
// takes the whole path can reach it.
class DeepFolder {
 public:
  DeepFolder(const fs::path& parent, int levels, const std::string& file_name,
             const std::string& content)
      : parent_(parent) {
    const std::string name(200, 'd');
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < levels && fd >= 0; ++level) {
      ::mkdirat(fd, name.c_str(), 0755);
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
    }
    if (fd < 0) return;
    const int file = ::openat(fd, file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file >= 0) {
      ok_ = ::write(file, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      ::close(file);
    }
    ::close(fd);
  }
  ~DeepFolder() {
    const int fd = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    remove_below(fd, std::string(200, 'd'));
    ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  static void remove_below(int parent_fd, const std::string& name) {
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      if (DIR* dir = ::fdopendir(::dup(fd))) {
        std::vector<std::pair<std::string, bool>> children;
        while (const dirent* entry = ::readdir(dir)) {
          const std::string child = entry->d_name;
          if (child != "." && child != "..") children.emplace_back(child, entry->d_type == DT_DIR);
        }
        ::closedir(dir);
        for (const auto& [child, is_dir] : children) {
          if (is_dir) remove_below(fd, child);
          else ::unlinkat(fd, child.c_str(), 0);
        }
      }
      ::close(fd);
    }
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
  }

  fs::path parent_;
  bool ok_ = false;
};

// One entry per path below the root: kind, size, modification time and content.
inline std::map<std::string, std::string> tree_fingerprint(const fs::path& root) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(root)) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat metadata {};
    ::lstat(it->path().c_str(), &metadata);
    std::string facts = std::to_string(metadata.st_mode) + " " + std::to_string(metadata.st_size) +
                        " " + std::to_string(metadata.st_mtim.tv_sec) + "." +
                        std::to_string(metadata.st_mtim.tv_nsec);
    if (S_ISREG(metadata.st_mode)) facts += " " + read_file(it->path());
    entries[fs::relative(it->path(), root).string()] = facts;
  }
  return entries;
}

// The paths whose fingerprint differs, was added or went missing.
inline std::vector<std::string> changed_paths(const std::map<std::string, std::string>& before,
                                              const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, facts] : before) {
    auto found = after.find(path);
    if (found == after.end()) changed.push_back("removed " + path);
    else if (found->second != facts) changed.push_back("changed " + path);
  }
  for (const auto& [path, facts] : after) {
    if (!before.contains(path)) changed.push_back("created " + path);
  }
  return changed;
}

// An opened store over its own data folder, seen through every repository interface.
struct OpenedStore {
  TempDir data;
  std::shared_ptr<infrastructure::sqlite::SqliteRepository> repository;

  OpenedStore() {
    auto database = infrastructure::sqlite::SqliteDatabase::open(data.path() / "state.sqlite3",
                                                                 data.path() / "index.sqlite3");
    if (database) {
      repository = std::make_shared<infrastructure::sqlite::SqliteRepository>(std::move(*database));
    }
  }
};

}  // namespace vellumry::application::testing
