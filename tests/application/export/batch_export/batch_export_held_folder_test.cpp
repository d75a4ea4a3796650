// A batch holds its output folder from the start to the end of the run: the folder's name swapped
// for a link to an agent's folder, a link on its path re-pointed, at any moment of the run,
// leads no file and no temporary file anywhere but into the folder the batch started with.
#include <algorithm>

#include "batch_export_fixture.hpp"

namespace vellumry::application::testing {
namespace {

using infrastructure::sqlite::testing::write_file;

// Every entry below `folder`, relative to it, links not followed.
std::set<std::string> tree(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(fs::symlink_status(folder))) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(entry.path().lexically_relative(folder).string());
  }
  return names;
}

bool holds_temporary(const std::set<std::string>& names) {
  return std::ranges::any_of(names, [](const std::string& name) { return name.find(".part-") != std::string::npos; });
}

TEST_F(BatchExportTest, ABatchWritesIntoTheFolderItStartedWithWhateverItsNameLeadsTo) {
  // When the swap is made: before the first temporary file, before the first rename, or while
  // the second session is exported (between two files, before the names are looked up).
  enum class Moment { FirstOpen, FirstRename, SecondExport };
  struct Case {
    std::string name;
    Moment moment;
    bool through_link;  // the request names dir/plink/projects, plink a link to dir/real
    ExportConflictPolicy policy;
  };
  const std::vector<Case> cases = {
      {"swapped before the first file", Moment::FirstOpen, false, ExportConflictPolicy::Skip},
      {"swapped before the first commit", Moment::FirstRename, false, ExportConflictPolicy::Overwrite},
      {"swapped between two files", Moment::SecondExport, false, ExportConflictPolicy::Skip},
      {"swapped between two files, keep both", Moment::SecondExport, false, ExportConflictPolicy::KeepBoth},
      {"re-pointed link before the first file", Moment::FirstOpen, true, ExportConflictPolicy::Skip},
      {"re-pointed link between two files", Moment::SecondExport, true, ExportConflictPolicy::Skip},
  };
  add_session(make_session("s-1", "one", "codex", 1, 300));
  add_session(make_session("s-2", "two", "codex", 1, 200));
  add_session(make_session("s-3", "three", "codex", 1, 100));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / "swap";
    fs::remove_all(root);
    const fs::path agent = root / "agent" / "projects";
    fs::create_directories(agent / "p");
    write_file(agent / "p" / "s.jsonl", "{}");
    // The agent's folder already has files of the batch's names: a lookup by name there would
    // skip, number or replace them.
    write_file(agent / "two.md", "agent's");
    write_file(agent / "three.md", "agent's");
    fs::path named;    // what the request names
    fs::path started;  // the folder it leads to at the start
    fs::path moved;    // where that folder is found after the swap
    std::function<void()> swap;
    if (c.through_link) {
      fs::create_directories(root / "real" / "projects");
      fs::create_directories(root / "elsewhere");
      fs::create_directory_symlink(agent, root / "elsewhere" / "projects");
      fs::create_directory_symlink(root / "real", root / "plink");
      named = root / "plink" / "projects";
      started = moved = root / "real" / "projects";
      swap = [&] {
        fs::remove(root / "plink");
        fs::create_directory_symlink(root / "elsewhere", root / "plink");
      };
    } else {
      fs::create_directories(root / "T2");
      named = started = root / "T2";
      moved = root / "T2-away";
      swap = [&] {
        fs::rename(named, moved);
        fs::create_directory_symlink(agent, named);
      };
    }
    const std::set<std::string> agent_before = tree(agent);

    auto services = fake_services();
    auto swapped = std::make_shared<bool>(false);
    const auto swap_once = [swapped, &swap] {
      if (!*swapped) swap();
      *swapped = true;
    };
    const BatchFileCalls standard = BatchFileCalls::standard();
    if (c.moment == Moment::FirstOpen) {
      services.file_calls.open = [standard, swap_once](int folder, const char* name, int flags, mode_t mode) {
        swap_once();
        return standard.open(folder, name, flags, mode);
      };
    } else if (c.moment == Moment::FirstRename) {
      services.file_calls.rename = [standard, swap_once](int folder, const char* from, const char* to, bool replace) {
        swap_once();
        return standard.rename(folder, from, to, replace);
      };
    } else {
      on_export = [swap_once](const std::string& id) {
        if (id == "s-2") swap_once();
      };
    }
    auto manager = BatchExportManager::create(services);
    auto req = request(c.policy);
    req.output_directory = named.string();
    auto task = start(*manager, req);
    on_export = nullptr;
    ASSERT_TRUE(task) << task.error().debug_string();
    ASSERT_TRUE(*swapped);
    const auto done = manager->get(task->task_id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, BatchExportStatus::Succeeded)
        << (done->errors.empty() ? "" : done->errors.front().debug_string());
    EXPECT_EQ(done->succeeded, 3u);
    EXPECT_EQ(tree(moved), (std::set<std::string>{"one.md", "two.md", "three.md"}));
    EXPECT_EQ(read_file(moved / "two.md"), "# s-2\n");
    EXPECT_EQ(tree(agent), agent_before);
    EXPECT_EQ(read_file(agent / "two.md"), "agent's");
    EXPECT_FALSE(holds_temporary(tree(root))) << "a temporary file is left";
  }
}

// Given the folder the user chose, held since, the batch writes there and never looks up the
// name the request carries, which may lead elsewhere by now.
TEST_F(BatchExportTest, AGivenHeldFolderIsWrittenWhateverTheRequestNames) {
  add_session(make_session("s-1", "one", "codex", 1, 300));
  const fs::path chosen = dir.path() / "chosen";
  fs::create_directories(chosen);
  auto held = contracts::HeldFolder::open(chosen);
  ASSERT_TRUE(held);
  fs::rename(chosen, dir.path() / "chosen-away");
  fs::create_directory_symlink(output, chosen);

  auto manager = BatchExportManager::create(fake_services());
  auto req = request();
  req.output_directory = chosen.string();
  auto task = manager->spawn(req, repository, repository, repository, LocalSourceRoots{}, *held);
  ASSERT_TRUE(task) << task.error().debug_string();
  EXPECT_EQ(manager->get(task->task_id)->succeeded, 1u);
  EXPECT_EQ(tree(dir.path() / "chosen-away"), (std::set<std::string>{"one.md"}));
  EXPECT_TRUE(fs::is_empty(output));

  // A held folder removed since starts nothing.
  fs::remove_all(dir.path() / "chosen-away");
  auto refused = manager->spawn(req, repository, repository, repository, LocalSourceRoots{}, *held);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "application.batch_export_directory_invalid");
  EXPECT_TRUE(fs::is_empty(output));
}

// The held folder is asked about before every file, and a written file's folder again just
// before its rename and just after: one that is moved into a protected folder during the run gets
// no further file, each later session failing with the check's refusal.
TEST_F(BatchExportTest, EachFileWaitsForTheFolderCheck) {
  add_session(make_session("s-1", "one", "codex", 1, 300));
  add_session(make_session("s-2", "two", "codex", 1, 200));
  add_session(make_session("s-3", "three", "codex", 1, 100));
  auto checked = std::make_shared<int>(0);
  OutputFolderCheck check = [checked, this](const contracts::HeldFolder& folder) -> contracts::Result<void> {
    ++*checked;
    EXPECT_EQ(folder.identity(), contracts::HeldFolder::open(output)->identity());
    if (*checked <= 3) return {};  // the first file: before it is begun, before and after its rename
    return std::unexpected(contracts::StructuredError("application.export_target_protected", "application",
                                                      contracts::ErrorCategory::Permission, "protected", false));
  };
  auto manager = BatchExportManager::create(fake_services());
  auto task = manager->spawn(request(), repository, repository, repository, LocalSourceRoots{}, std::nullopt, check);
  ASSERT_TRUE(task) << task.error().debug_string();
  const auto done = manager->get(task->task_id);
  EXPECT_EQ(*checked, 5);
  EXPECT_EQ(done->status, BatchExportStatus::PartiallySucceeded);
  EXPECT_EQ(done->succeeded, 1u);
  EXPECT_EQ(done->failed, 2u);
  ASSERT_EQ(done->errors.size(), 2u);
  EXPECT_EQ(done->errors[0].code, "application.export_target_protected");
  EXPECT_EQ(tree(output), (std::set<std::string>{"one.md"}));
}

// A held folder moved into an agent's folder while a file is written keeps nothing of it, wherever
// the move falls around the rename: the folder is asked just before the rename and again after
// it, a file that landed there is taken back and a file it replaced is put back.
TEST_F(BatchExportTest, AFolderMovedIntoAnAgentsFolderAroundTheRenameKeepsNothingOfTheFile) {
  enum class Moment { WhileWritten, BeforeRename, AfterRename };
  struct Case {
    std::string name;
    Moment moment;
    ExportConflictPolicy policy;
    bool existing;        // one.md is in the folder before the batch
    int take_back_errno;  // the take-back's calls fail so
  };
  const std::vector<Case> cases = {
      {"while written", Moment::WhileWritten, ExportConflictPolicy::Overwrite, true, 0},
      {"before the rename", Moment::BeforeRename, ExportConflictPolicy::Skip, false, 0},
      {"before the rename, overwriting", Moment::BeforeRename, ExportConflictPolicy::Overwrite, true, 0},
      {"after the rename", Moment::AfterRename, ExportConflictPolicy::KeepBoth, false, 0},
      {"after the rename, overwriting", Moment::AfterRename, ExportConflictPolicy::Overwrite, true, 0},
      {"after the rename, the take-back fails", Moment::AfterRename, ExportConflictPolicy::Overwrite, true, EIO},
  };
  add_session(make_session("s-1", "one", "codex", 1, 300));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir.path() / "move";
    fs::remove_all(root);
    const fs::path agent = root / "agent" / "projects";
    fs::create_directories(agent);
    write_file(agent / "one.md", "agent's");
    const fs::path picked = root / "T";
    const fs::path moved = agent / "T";
    fs::create_directories(picked);
    if (c.existing) write_file(picked / "one.md", "old");

    // The folder check a protected folder would answer once the folder lies in it.
    OutputFolderCheck check = [moved](const contracts::HeldFolder&) -> contracts::Result<void> {
      if (!fs::exists(moved)) return {};
      return std::unexpected(contracts::StructuredError("application.export_target_protected", "application",
                                                        contracts::ErrorCategory::Permission, "protected", false));
    };
    auto services = fake_services();
    const BatchFileCalls standard = BatchFileCalls::standard();
    auto put = std::make_shared<bool>(false);
    const auto around = [&c, put, picked, moved](bool puts, const std::function<int()>& call) {
      if (c.moment == Moment::BeforeRename && !fs::exists(moved)) fs::rename(picked, moved);
      if (*put && c.take_back_errno != 0) {
        errno = c.take_back_errno;
        return -1;
      }
      const int result = call();
      if (puts && result == 0 && !*put) {
        *put = true;
        if (c.moment == Moment::AfterRename) fs::rename(picked, moved);
      }
      return result;
    };
    services.file_calls.rename = [standard, around](int folder, const char* from, const char* to, bool replace) {
      return around(true, [&] { return standard.rename(folder, from, to, replace); });
    };
    services.file_calls.exchange = [standard, around](int folder, const char* a, const char* b) {
      return around(true, [&] { return standard.exchange(folder, a, b); });
    };
    services.file_calls.unlink = [standard, around](int folder, const char* name) {
      return around(false, [&] { return standard.unlink(folder, name); });
    };
    if (c.moment == Moment::WhileWritten) {
      services.file_calls.close = [standard, picked, moved](int fd) {
        const int closed = standard.close(fd);
        fs::rename(picked, moved);
        return closed;
      };
    }
    auto manager = BatchExportManager::create(services);
    auto req = request(c.policy);
    req.output_directory = picked.string();
    auto task = manager->spawn(req, repository, repository, repository, LocalSourceRoots{}, std::nullopt, check);
    ASSERT_TRUE(task) << task.error().debug_string();
    const auto done = manager->get(task->task_id);
    ASSERT_TRUE(done);
    ASSERT_TRUE(fs::exists(moved));
    EXPECT_EQ(done->succeeded, 0u);
    ASSERT_EQ(done->errors.size(), 1u);
    EXPECT_EQ(done->errors[0].code, "application.export_target_protected");
    EXPECT_EQ(read_file(agent / "one.md"), "agent's");
    // Found there before the rename, nothing is put there even for a moment.
    if (c.moment == Moment::WhileWritten) EXPECT_FALSE(*put);
    if (c.take_back_errno != 0) {
      EXPECT_NE(done->errors[0].details.dump().find("Input/output error (os error 5)"), std::string::npos)
          << done->errors[0].debug_string();
      continue;
    }
    EXPECT_EQ(tree(moved), c.existing ? std::set<std::string>{"one.md"} : std::set<std::string>{});
    if (c.existing) EXPECT_EQ(read_file(moved / "one.md"), "old");
  }
}

}  // namespace
}  // namespace vellumry::application::testing
