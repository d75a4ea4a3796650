// Every step of the store's work with one file call failed: a full disk, an I/O error, a refused
// permission or a short write at the N-th call, for each N over a start (opening, version reads,
// page move, body repair, check), a first scan, a rescan, a favourite and an export. After each:
// no database is gone, what was stored before is still there or kept aside under a name the user
// is told, the error is the one for that fault and names no other cause (or, when the operation
// says it succeeded, the store holds what a run without the fault makes, table by table), a
// start that fails says so in a dialog, and the next start without the fault recovers to what a
// run without any fault gives.
//
// The CI budget tries a few N of each operation: within each step of a start (its first two
// calls, its last and one between), spread evenly over the calls of the others;
// VELLUMRY_FAULT_STEPS=all (scripts/fault_soak.sh) tries every one. scripts/planted_faults.sh
// plants each known fault back and shows which test catches it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "application/agent_store_fixture.hpp"
#include "application/export/batch_export.hpp"
#include "faults/store_harness.hpp"
#include "startup/start_failure.hpp"
#include "support/fault_vfs.hpp"

namespace vellumry::faults {
namespace {

using application::testing::AgentStore;
using application::testing::claude_id;
using application::testing::codex_id;
using domain::contracts::ProcessingRunStatus;
using domain::contracts::SessionId;
using testing::FaultCall;
using testing::FaultKind;
using testing::FaultVfs;

constexpr FaultKind kKinds[] = {FaultKind::DiskFull, FaultKind::IoError, FaultKind::PermissionDenied,
                                FaultKind::ShortWrite};

// The cause an error names: a full disk, a refused permission, an I/O error, or none of them.
enum class Cause { DiskFull, Permission, Io, Unnamed };

std::string_view cause_name(Cause cause) {
  switch (cause) {
    case Cause::DiskFull: return "a full disk";
    case Cause::Permission: return "a refused permission";
    case Cause::Io: return "an I/O error";
    case Cause::Unnamed: return "no cause";
  }
  return "?";
}

// The cause each fault is to be told as.
Cause cause_of(FaultKind kind) {
  switch (kind) {
    case FaultKind::DiskFull:
    case FaultKind::ShortWrite: return Cause::DiskFull;
    case FaultKind::IoError: return Cause::Io;
    case FaultKind::PermissionDenied: return Cause::Permission;
  }
  return Cause::Unnamed;
}

// What the user reads of each cause, whichever way the error reaches them.
Cause cause_in_text(std::string_view text) {
  if (text.find(domain::contracts::kDiskFullMessage) != std::string_view::npos ||
      text.find("os error 28") != std::string_view::npos) {
    return Cause::DiskFull;
  }
  if (text.find("with this user's permissions") != std::string_view::npos) return Cause::Permission;
  if (text.find("could not be read or written") != std::string_view::npos) return Cause::Io;
  return Cause::Unnamed;
}

Cause cause_of(const StructuredError& error) {
  if (domain::contracts::is_disk_full(error)) return Cause::DiskFull;
  if (error.details.is_object()) {
    const auto& details = error.details.get();
    if (const auto reason = details.find(std::string(domain::contracts::kReasonDetail)); reason != details.end()) {
      if (*reason == "permission_denied") return Cause::Permission;
      if (*reason == "io_error") return Cause::Io;
    }
  }
  return cause_in_text(error.debug_string());
}

// What an operation answered: nothing (it succeeded), or the errors it showed.
struct Answer {
  std::vector<std::string> errors;  // each as code, message and details
  std::vector<Cause> causes;        // per error: the cause it names
  void add(const StructuredError& error) {
    errors.push_back(error.debug_string());
    causes.push_back(cause_of(error));
  }
  void add(const std::string& text) {
    errors.push_back(text);
    causes.push_back(cause_in_text(text));
  }
  bool ok() const { return errors.empty(); }
  bool names(Cause cause) const { return std::find(causes.begin(), causes.end(), cause) != causes.end(); }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Calls of the page move and the exports go through the same counter as SQLite's. A disk that
// fills has less room than it has once the user has made some: the faulted start sees half of
// what there is.
infrastructure::sqlite::IndexPageSizeSeams counted_page_move(bool filling) {
  infrastructure::sqlite::IndexPageSizeSeams seams;
  if (filling) {
    seams.free_bytes = [](const fs::path& folder) -> std::optional<std::uint64_t> {
      std::error_code error;
      const auto space = fs::space(folder, error);
      if (error) return std::nullopt;
      return space.available / 2;
    };
  }
  seams.rename = [](const fs::path& from, const fs::path& to) {
    if (const int error = FaultVfs::install().file_call(FaultCall::Rename, to)) return error;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  return seams;
}

application::BatchExportServices counted_export(const fs::path& folder) {
  auto services = application::BatchExportServices::standard();
  auto standard = services.file_calls;
  // The descriptors' paths, for the counter.
  auto paths = std::make_shared<std::map<int, fs::path>>();
  auto mutex = std::make_shared<std::mutex>();
  // The calls name files relative to the held export folder, which is `folder`.
  services.file_calls.open = [standard, paths, mutex, folder](int at, const char* name, int flags, mode_t mode) {
    const fs::path path = folder / name;
    if (const int error = FaultVfs::install().file_call(FaultCall::CreatingOpen, path)) {
      errno = error;
      return -1;
    }
    const int fd = standard.open(at, name, flags, mode);
    std::lock_guard lock(*mutex);
    if (fd >= 0) (*paths)[fd] = path;
    return fd;
  };
  services.file_calls.write = [standard, paths, mutex](int fd, const void* data, std::size_t size) -> ssize_t {
    fs::path path;
    {
      std::lock_guard lock(*mutex);
      path = (*paths)[fd];
    }
    int error = 0;
    const long long allowed = FaultVfs::install().file_write(path, size, error);
    if (allowed < 0) {
      errno = error;
      return -1;
    }
    return standard.write(fd, data, static_cast<std::size_t>(allowed));
  };
  services.file_calls.close = [standard, paths, mutex](int fd) {
    fs::path path;
    {
      std::lock_guard lock(*mutex);
      path = (*paths)[fd];
      paths->erase(fd);
    }
    const int error = FaultVfs::install().file_call(FaultCall::Close, path);
    const int closed = standard.close(fd);
    if (error != 0) {
      errno = error;
      return -1;
    }
    return closed;
  };
  services.file_calls.rename = [standard, folder](int at, const char* from, const char* to, bool replace) {
    if (const int error = FaultVfs::install().file_call(FaultCall::Rename, folder / to)) {
      errno = error;
      return -1;
    }
    return standard.rename(at, from, to, replace);
  };
  // An overwrite swaps the new file with the old one: a rename too.
  services.file_calls.exchange = [standard, folder](int at, const char* a, const char* b) {
    if (const int error = FaultVfs::install().file_call(FaultCall::Rename, folder / b)) {
      errno = error;
      return -1;
    }
    return standard.exchange(at, a, b);
  };
  return services;
}

// The files of an export folder: name -> content.
std::map<std::string, std::string> folder_files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = application::testing::read_file(entry.path());
  }
  return files;
}

std::vector<std::uint8_t> raw(const std::string& text) { return {text.begin(), text.end()}; }

void sql(const fs::path& database, const std::string& statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &message);
  const std::string text = message ? message : "";
  sqlite3_free(message);
  sqlite3_close_v2(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

int page_size(const fs::path& database) {
  sqlite3* db = nullptr;
  int size = 0;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      size = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return size;
}

using StepMarks = std::vector<std::pair<std::string, std::uint64_t>>;

// The calls to try within each step of `marks` (each step's first call, up to the next step's):
// with `each` of 4 or more, the first two, the last and those spread between; `each` of
// "all" gives every call.
std::vector<std::uint64_t> calls_within_steps(const StepMarks& marks, std::uint64_t calls, std::size_t each) {
  std::set<std::uint64_t> chosen;
  // Calls before the first step (the data folder's own) belong to the first.
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const std::uint64_t first = i == 0 ? 1 : marks[i].second;
    const std::uint64_t last = std::min<std::uint64_t>(i + 1 < marks.size() ? marks[i + 1].second - 1 : calls, calls);
    if (first > last) continue;  // a step that made no call of this kind
    const std::uint64_t length = last - first + 1;
    if (length <= each) {
      for (std::uint64_t n = first; n <= last; ++n) chosen.insert(n);
      continue;
    }
    chosen.insert(first);
    chosen.insert(first + 1);
    const std::size_t between = each >= 3 ? each - 3 : 0;
    for (std::size_t k = 1; k <= between; ++k) chosen.insert(first + 1 + (length - 2) * k / (between + 1));
    chosen.insert(last);
  }
  return {chosen.begin(), chosen.end()};
}

// ", in the step <name>" for the step call `n` falls in.
std::string step_of(const StepMarks& marks, std::uint64_t n) {
  std::string name;
  for (const auto& [step, first] : marks) {
    if (first <= n || name.empty()) name = step;
  }
  return name.empty() ? "" : ", in the step " + name;
}

enum class Operation { Start, FirstScan, Rescan, Favourite, Export };

std::string_view operation_name(Operation operation) {
  switch (operation) {
    case Operation::Start: return "a start";
    case Operation::FirstScan: return "a first scan";
    case Operation::Rescan: return "a rescan";
    case Operation::Favourite: return "a favourite";
    case Operation::Export: return "an export";
  }
  return "?";
}

const SessionId kNewFavourite = codex_id("x-two");

class InjectedFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FaultVfs::install();
    shared_ = new Shared();
    Shared& s = *shared_;
    // One message holds a NUL, which the index stores as U+FFFD.
    for (AgentStore* home : {&s.home_a, &s.home_b}) {
      home->populate();
      application::testing::write_file(
          home->claude("-home-dev-p1/c-nul.jsonl"),
          application::testing::claude_transcript("c-nul", "binary \\u0000 output", "an answer"));
    }
    // The rescan's home: one transcript grew, one is new.
    application::testing::append_file(
        s.home_b.claude("-home-dev-p1/c-one.jsonl"),
        R"({"type":"user","sessionId":"c-one","uuid":"u2","timestamp":"2025-03-01T10:01:00Z","message":{"role":"user","content":"and a second question"}})"
        "\n");
    application::testing::write_file(s.home_b.codex("2025/03/03/rollout-c.jsonl"),
                                     application::testing::codex_rollout("x-three", "A new rollout", "Its answer."));

    const fs::path started = s.root.path() / "started";
    const fs::path scanned = s.root.path() / "scanned";
    {
      Start start(started, s.home_a.home.path());
      ASSERT_TRUE(start.result()) << start.result().error();
    }
    {
      Start start(scanned, s.home_a.home.path());
      ASSERT_TRUE(start.result()) << start.result().error();
      auto run = start.scan();
      ASSERT_TRUE(run && run->status == ProcessingRunStatus::Succeeded);
      ASSERT_TRUE(start.core()->library()->set_session_favorite(claude_id("c-one"), true));
      ASSERT_TRUE(start.core()->library()->set_session_favorite(codex_id("x-one"), true));
    }
    // An index as an earlier version left it: small pages, and a body stored before bodies were
    // mended, so that a start moves its pages and repairs its bodies before it checks it.
    const fs::path old = s.root.path() / "old";
    copy_folder(scanned, old);
    sql(old / "index.sqlite3",
        "PRAGMA journal_mode = DELETE; PRAGMA page_size = 4096; VACUUM; "
        "DELETE FROM index_repairs; "
        "UPDATE search_messages SET body = replace(body, char(65533), char(0)) WHERE instr(body, char(65533)) > 0; "
        "PRAGMA journal_mode = WAL;");
    EXPECT_NE(read_store(scanned).sessions, read_store(old).sessions) << "no body as earlier versions stored it";
    ASSERT_EQ(page_size(old / "index.sqlite3"), 4096);
    s.baseline = {{Operation::Start, old},
                  {Operation::FirstScan, started},
                  {Operation::Rescan, scanned},
                  {Operation::Favourite, scanned},
                  {Operation::Export, scanned}};
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  struct Shared {
    Folder root{"faults"};
    AgentStore home_a;
    AgentStore home_b;
    std::map<Operation, fs::path> baseline;
  };
  static Shared* shared_;

  const fs::path& home_for(Operation operation) const {
    return operation == Operation::Rescan ? shared_->home_b.home.path() : shared_->home_a.home.path();
  }

  // Runs the operation on `data` (a copy of its baseline) and answers what it showed; the
  // fault, when armed, covers it alone.
  Answer run(Operation operation, const fs::path& data, const fs::path& out, const std::function<void()>& arm,
             std::vector<std::string>& notices) {
    Answer answer;
    const fs::path& home = home_for(operation);
    auto take_notices = [&notices](Start& start) {
      if (auto core = start.core()) {
        for (const auto& notice : core->store_notices()->take().notices) notices.push_back(notice.debug_string());
      }
    };
    if (operation == Operation::Start) {
      arm();
      Start start(data, home, counted_page_move(current_kind_ == FaultKind::DiskFull || current_kind_ == FaultKind::ShortWrite),
                  [](std::string_view step) { FaultVfs::install().mark(step); });
      FaultVfs::install().disarm();
      if (!start.result()) answer.add(start.result().error());
      // A start that fails shows its line in a dialog of its own before it ends; any other
      // dialog is a handover to the compatibility dialogs.
      bool failure_shown = false;
      for (const auto& dialog : start.dialog_records()) {
        if (!start.result() && dialog.title == startup::start_failure_dialog(startup::DialogLanguage::En, "").title) {
          failure_shown = true;
          EXPECT_NE(dialog.message.find(start.result().error()), std::string::npos)
              << "the dialog does not say what the start ends with: " << dialog.message;
          continue;
        }
        answer.add("dialog: " + dialog.title);
      }
      EXPECT_EQ(failure_shown, !start.result()) << "a start that fails does not say so in a dialog";
      if (auto store = start.store()) {
        if (auto kept = store->database->damaged_index_kept_as()) notices.push_back(*kept);
        if (const auto& pages = store->database->index_page_size_error()) answer.add(*pages);
      }
      take_notices(start);
      return answer;
    }
    Start start(data, home);
    EXPECT_TRUE(start.result()) << start.result().error();
    if (!start.result()) return answer;
    arm();
    switch (operation) {
      case Operation::FirstScan:
      case Operation::Rescan: {
        auto run = start.scan();
        if (!run) {
          answer.add(run.error());
        } else {
          for (const auto& error : run->errors) answer.add(error);
          if (run->errors.empty() && run->status != ProcessingRunStatus::Succeeded) {
            answer.add("run " + std::string(domain::contracts::to_string(run->status)) + " without an error");
          }
        }
        break;
      }
      case Operation::Favourite:
        if (auto set = start.core()->library()->set_session_favorite(kNewFavourite, true); !set) answer.add(set.error());
        break;
      case Operation::Export: {
        auto manager = application::BatchExportManager::create(counted_export(out));
        application::BatchExportRequest request;
        request.output_directory = out.string();
        auto core = start.core();
        auto task = manager->spawn(request, core->sessions(), core->library(), core->search(), core->roots());
        if (!task) {
          answer.add(task.error());
          break;
        }
        EXPECT_TRUE(manager->wait_for_idle_for(std::chrono::minutes(2)));
        const auto done = manager->get(task->task_id);
        for (const auto& error : done->errors) answer.add(error);
        if (done->errors.empty() && done->status != application::BatchExportStatus::Succeeded) {
          answer.add("export " + std::string(application::to_string(done->status)) + " without an error");
        }
        break;
      }
      case Operation::Start: break;
    }
    FaultVfs::install().disarm();
    take_notices(start);
    return answer;
  }

  // The start after the fault is gone, and what a user would do again: scan, favourite, export.
  void recover(Operation operation, const fs::path& data, const fs::path& out) {
    Start start(data, home_for(operation));
    // Not fatal: the other calls are still tried.
    if (!start.result()) {
      ADD_FAILURE() << "the next start does not recover: " << start.result().error();
      return;
    }
    EXPECT_TRUE(start.dialogs().empty()) << joined(start.dialogs());
    // The start-up scan the window asks for.
    auto run = start.scan();
    if (!run) {
      ADD_FAILURE() << "the next scan is refused: " << run.error().debug_string();
      return;
    }
    EXPECT_EQ(run->status, ProcessingRunStatus::Succeeded)
        << (run->errors.empty() ? "" : run->errors.front().debug_string());
    if (operation == Operation::Favourite) {
      EXPECT_TRUE(start.core()->library()->set_session_favorite(kNewFavourite, true));
    }
    if (operation == Operation::Export) {
      auto manager = application::BatchExportManager::create();
      application::BatchExportRequest request;
      request.output_directory = out.string();
      request.conflict_policy = application::ExportConflictPolicy::Overwrite;
      auto core = start.core();
      auto task = manager->spawn(request, core->sessions(), core->library(), core->search(), core->roots());
      ASSERT_TRUE(task) << task.error().debug_string();
      EXPECT_TRUE(manager->wait_for_idle_for(std::chrono::minutes(2)));
      EXPECT_EQ(manager->get(task->task_id)->status, application::BatchExportStatus::Succeeded);
    }
  }

  struct Outcome {
    StoreContents after;      // once the operation's store is closed
    StoreContents recovered;  // after the next start and what the user does again
    std::map<std::string, std::string> exported;
    int page_size = 0;
  };

  // One operation from its baseline, with the fault `arm` sets up; checks what must hold right
  // after the fault and answers what the files hold.
  Outcome one_case(Operation operation, const fs::path& root, const std::function<void()>& arm,
                   const Outcome* clean) {
    const fs::path data = root / "data";
    const fs::path out = root / "out";
    copy_folder(shared_->baseline.at(operation), data);
    std::error_code ignored;
    fs::remove_all(out, ignored);
    fs::create_directories(out);
    const StoreContents before = read_store(data);
    std::vector<std::string> notices;
    const Answer answer = run(operation, data, out, arm, notices);
    const FaultKind kind = current_kind_;
    const bool fired = FaultVfs::install().fired();

    Outcome outcome;
    outcome.after = read_store(data);
    const std::string context = "answer:\n" + joined(answer.errors) + "notices:\n" + joined(notices) +
                                "before: " + describe(before) + "after: " + describe(outcome.after);
    // No database is gone.
    EXPECT_TRUE(fs::exists(data / "state.sqlite3")) << context;
    EXPECT_TRUE(fs::exists(data / "index.sqlite3")) << context;
    // What was stored is there, or kept aside under a name the user was told.
    for (const auto& favourite : before.favourites) {
      EXPECT_TRUE(outcome.after.favourites.contains(favourite)) << "favourite lost: " << favourite << "\n" << context;
    }
    std::vector<std::string> missing;
    for (const auto& [id, facts] : before.sessions) {
      if (!outcome.after.sessions.contains(id)) missing.push_back(id);
    }
    if (!missing.empty()) {
      bool kept_and_named = false;
      for (const fs::path& kept : kept_copies(data, "index.sqlite3")) {
        const auto held = read_store(data / "none", kept);
        const bool holds = std::all_of(missing.begin(), missing.end(), [&](const auto& id) { return held.sessions.contains(id); });
        const std::string name = kept.filename().string();
        const bool named = std::any_of(notices.begin(), notices.end(), [&](const auto& n) { return n.find(name) != std::string::npos; }) ||
                           std::any_of(answer.errors.begin(), answer.errors.end(), [&](const auto& e) { return e.find(name) != std::string::npos; });
        kept_and_named = kept_and_named || (holds && named);
      }
      EXPECT_TRUE(kept_and_named) << missing.size() << " stored sessions gone, not kept aside and named (first "
                                  << missing.front() << ")\n" << context;
    }
    // The error shown is the fault's; an answer of success holds what a run without it holds.
    if (clean != nullptr && fired) {
      if (answer.ok()) {
        // A start may leave its repair of old bodies to a later start; what it leaves is whole.
        const bool deferred = operation == Operation::Start && outcome.after == before;
        EXPECT_TRUE(outcome.after == clean->after || deferred)
            << "success answered, but the store differs\n" << difference(outcome.after, clean->after) << context;
        if (operation == Operation::Export) {
          EXPECT_EQ(folder_files(out), clean->exported) << "success answered, but the export differs\n" << context;
        }
      } else {
        // Told as what it is, and as nothing else: an I/O error read as a refused permission
        // sends the user to the wrong remedy as surely as one read as a full disk.
        const Cause own = cause_of(kind);
        if (own == Cause::DiskFull) {
          EXPECT_TRUE(answer.names(Cause::DiskFull)) << "a full disk is not said to be one\n" << context;
        }
        for (const Cause other : {Cause::DiskFull, Cause::Permission, Cause::Io}) {
          if (other == own) continue;
          EXPECT_FALSE(answer.names(other))
              << "a " << testing::fault_name(kind) << " is said to be " << cause_name(other) << "\n" << context;
        }
        for (const auto& error : answer.errors) {
          EXPECT_EQ(error.find("dialog: "), std::string::npos) << "a fault takes the compatibility dialogs\n" << context;
        }
      }
    }
    // An export leaves no half-written file behind.
    for (const auto& [name, content] : folder_files(out)) {
      EXPECT_EQ(name.find(".part-"), std::string::npos) << "temporary left: " << name;
      if (clean != nullptr && clean->exported.contains(name)) {
        EXPECT_EQ(content, clean->exported.at(name)) << "an exported file holds part of its content: " << name;
      }
    }
    outcome.exported = folder_files(out);

    // Kept for a look at what the fault left, before the next start changes it.
    if (std::getenv("VELLUMRY_FAULT_KEEP") != nullptr) copy_folder(data, root / "after-fault");
    recover(operation, data, out);
    outcome.recovered = read_store(data);
    outcome.page_size = page_size(data / "index.sqlite3");
    if (clean != nullptr) {
      EXPECT_TRUE(outcome.recovered == clean->recovered)
          << "the next start does not recover to a clean run\n" << difference(outcome.recovered, clean->recovered)
          << context;
      // A move that met a full disk is made again once there is room; one that met another
      // failure waits for another version of the program, and says so in its memo.
      if (kind == FaultKind::DiskFull || kind == FaultKind::ShortWrite) {
        EXPECT_EQ(outcome.page_size, clean->page_size) << "the page move is not made again once there is room";
      } else if (outcome.page_size != clean->page_size) {
        EXPECT_TRUE(fs::exists(infrastructure::sqlite::page_move_memo_path(data / "index.sqlite3")))
            << "the page move failed and was not remembered";
      }
      if (operation == Operation::Export) EXPECT_EQ(folder_files(out), clean->exported);
    }
    return outcome;
  }

  // Every fault kind at the chosen calls of the operation.
  void every_fault(Operation operation) {
    FaultVfs& vfs = FaultVfs::install();
    const std::size_t budget = step_budget("VELLUMRY_FAULT_STEPS", 6);
    Folder cases("fault-case");
    const fs::path root = std::getenv("VELLUMRY_FAULT_KEEP") ? fs::path(std::getenv("VELLUMRY_FAULT_KEEP")) : cases.path();
    current_kind_ = FaultKind::IoError;
    const Outcome clean = one_case(operation, root / "clean", [] {}, nullptr);
    if (operation == Operation::Export) {
      ASSERT_FALSE(clean.exported.empty()) << "the export wrote nothing";
    }
    ASSERT_EQ(clean.recovered.index_check, "ok");
    ASSERT_EQ(clean.recovered.state_check, "ok");
    for (const FaultKind kind : kKinds) {
      current_kind_ = kind;
      // How many calls the operation makes that can meet this fault.
      one_case(operation, root / "count", [&] { vfs.count(kind, root / "count"); }, nullptr);
      const std::uint64_t calls = vfs.calls();
      RecordProperty(std::string(testing::fault_name(kind)) + " calls", static_cast<int>(calls));
      if (std::getenv("VELLUMRY_FAULT_VERBOSE") != nullptr) {
        std::printf("%s, %s: %llu calls\n", std::string(operation_name(operation)).c_str(),
                    std::string(testing::fault_name(kind)).c_str(), static_cast<unsigned long long>(calls));
      }
      const auto marks = vfs.marks();
      std::vector<std::uint64_t> steps;
      if (calls <= budget) {
        for (std::uint64_t n = 1; n <= calls; ++n) steps.push_back(n);
      } else if (!marks.empty()) {
        // Within each step of the operation: its first two calls, its last and one between.
        // Spread over the whole, a short step (the opening's first calls, the version reads)
        // would never be tried.
        steps = calls_within_steps(marks, calls, step_budget("VELLUMRY_FAULT_STEPS_EACH", 4));
      } else {
        // The first and last calls, and calls spread evenly between.
        for (std::size_t i = 0; i < budget; ++i) steps.push_back(1 + (calls - 1) * i / (budget - 1));
      }
      if (std::getenv("VELLUMRY_FAULT_VERBOSE") != nullptr) {
        for (const auto& [step, first] : marks) std::printf("  step %s from call %llu\n", step.c_str(), static_cast<unsigned long long>(first));
        std::string tried;
        for (const auto n : steps) tried += " " + std::to_string(n);
        std::printf("  tried:%s\n", tried.c_str());
      }
      // VELLUMRY_FAULT_AT=N tries that call alone (to follow one finding).
      if (const char* at = std::getenv("VELLUMRY_FAULT_AT"); at != nullptr && *at != '\0') {
        steps = {std::strtoull(at, nullptr, 10)};
      }
      for (const std::uint64_t n : steps) {
        SCOPED_TRACE(std::string(operation_name(operation)) + ", " + std::string(testing::fault_name(kind)) +
                     " at call " + std::to_string(n) + " of " + std::to_string(calls) + step_of(marks, n));
        const fs::path case_root = root / ("case-" + std::to_string(n));
        one_case(operation, case_root, [&] { vfs.arm(kind, n, case_root); }, &clean);
        std::error_code ignored;
        if (std::getenv("VELLUMRY_FAULT_KEEP") == nullptr) fs::remove_all(case_root, ignored);
        if (HasFatalFailure()) return;
      }
    }
  }

  FaultKind current_kind_ = FaultKind::IoError;
};

InjectedFaults::Shared* InjectedFaults::shared_ = nullptr;

TEST_F(InjectedFaults, AtEveryStepOfAStart) { every_fault(Operation::Start); }
TEST_F(InjectedFaults, AtEveryStepOfAFirstScan) { every_fault(Operation::FirstScan); }
TEST_F(InjectedFaults, AtEveryStepOfARescan) { every_fault(Operation::Rescan); }
TEST_F(InjectedFaults, AtEveryStepOfAFavouriteChange) { every_fault(Operation::Favourite); }
TEST_F(InjectedFaults, AtEveryStepOfAnExport) { every_fault(Operation::Export); }

}  // namespace
}  // namespace vellumry::faults
