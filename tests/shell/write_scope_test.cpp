#include "shell/write_scope.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

namespace vellumry::shell {
namespace {

namespace fs = std::filesystem;

class WriteScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vellumry-scope-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "picked");
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

  fs::path root_;
};

TEST_F(WriteScopeTest, StartsEmptyAndAdmitsOnlyWhatWasPicked) {
  WriteScope scope;
  const fs::path file = root_ / "export.md";
  EXPECT_FALSE(scope.allows(file));
  scope.allow_file(file);
  EXPECT_TRUE(scope.allows(file));
  EXPECT_TRUE(scope.allows(root_ / "picked" / ".." / "export.md"));
  EXPECT_FALSE(scope.allows(root_ / "export.md.bak"));
  EXPECT_FALSE(scope.allows(root_ / "other.md"));
  EXPECT_FALSE(scope.allows(fs::path("export.md")));

  scope.allow_folder(root_ / "picked", false);
  EXPECT_TRUE(scope.allows(root_ / "picked"));
  EXPECT_FALSE(scope.allows(root_ / "picked" / "inside.md"));

  scope.allow_folder(root_ / "deep", true);
  EXPECT_TRUE(scope.allows(root_ / "deep" / "a" / "b.md"));
  EXPECT_FALSE(scope.allows(root_ / "deep" / ".." / "escape.md"));
  EXPECT_FALSE(scope.allows(root_ / "deeper.md"));
  scope.allow_file("relative.md");
  EXPECT_FALSE(scope.allows(fs::current_path() / "relative.md"));
}

TEST_F(WriteScopeTest, WritesInsideTheScopeAndRefusesOthers) {
  WriteScope scope;
  const fs::path file = root_ / "session.md";
  const auto refused = write_scoped_file(scope, file, bytes("typed path"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("forbidden path"), std::string::npos);
  EXPECT_FALSE(fs::exists(file));

  scope.allow_file(file);
  ASSERT_TRUE(write_scoped_file(scope, file, bytes("first")).has_value());
  ASSERT_TRUE(write_scoped_file(scope, file, bytes("second, longer")).has_value());
  EXPECT_EQ(read(file), "second, longer");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);  // file + picked/
}

TEST_F(WriteScopeTest, AFailedWriteLeavesNoTemporaryFile) {
  WriteScope scope;
  const fs::path missing_parent = root_ / "gone" / "x.docx";
  scope.allow_file(missing_parent);
  EXPECT_FALSE(write_scoped_file(scope, missing_parent, bytes("x")).has_value());
  scope.allow_file(root_ / "picked");
  EXPECT_FALSE(write_scoped_file(scope, root_ / "picked", bytes("x")).has_value());
  EXPECT_TRUE(fs::is_empty(root_ / "picked"));
}

// A file name may have 255 bytes, whatever its characters: the save dialog accepts every such
// name, so the write must take it too, and its temporary file must not be named after it.
TEST_F(WriteScopeTest, AFileNameOfTheLongestLengthIsWritten) {
  const auto repeated = [](std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
  };
  const std::vector<std::string> names = {
      repeated("a", 238) + ".md",               // 241 bytes
      repeated("a", 239) + ".md",               // 242 bytes
      repeated("a", 252) + ".md",               // 255 bytes
      repeated("\u4e2d", 83) + "-qa.md",     // 255 bytes of 3-byte characters
      repeated("\U0001F600", 62) + "ab.docx",  // 255 bytes of 4-byte characters
  };
  for (const auto& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    ASSERT_LE(name.size(), 255u);
    WriteScope scope;
    const fs::path file = root_ / "picked" / name;
    scope.allow_file(file);
    // Each temporary name is drawn afresh: a few writes each, so no lucky draw passes.
    for (int round = 0; round < 4; ++round) {
      const auto written = write_scoped_file(scope, file, bytes("# long"));
      ASSERT_TRUE(written.has_value()) << written.error();
    }
    EXPECT_EQ(read(file), "# long");
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "picked"), fs::directory_iterator()), 1);
    fs::remove(file);
  }
}

// While it is written the file is the user's alone, as a batch's files are; finished, it takes the
// mode the user's umask gives new files, as a file saved by any other program would.
TEST_F(WriteScopeTest, TheTemporaryIsPrivateAndTheSavedFileFollowsTheUmask) {
  WriteScope scope;
  const fs::path file = root_ / "picked" / "x.md";
  scope.allow_file(file);
  std::vector<mode_t> while_written;
  ScopedWriteSteps steps;
  steps.after_create = [&] {
    for (const auto& entry : fs::directory_iterator(root_ / "picked")) {
      struct stat status {};
      if (::lstat(entry.path().c_str(), &status) == 0) while_written.push_back(status.st_mode & 07777);
    }
  };
  const mode_t previous = ::umask(027);
  const auto written = write_scoped_file(scope, file, bytes("# private"), steps);
  ::umask(previous);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(while_written, (std::vector<mode_t>{0600}));
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

// The program's and the agents' folders are never written, whatever a dialog granted and however
// the path reaches them.
TEST_F(WriteScopeTest, ProtectedFoldersAreNeverWrittenWhateverWasGranted) {
  const fs::path data = root_ / "data";
  const fs::path agent = root_ / "real-agent";
  fs::create_directories(data);
  fs::create_directories(agent / "projects");
  std::ofstream(data / "state.sqlite3") << "SQLite format 3";
  std::ofstream(agent / "projects" / "s.jsonl") << "{}";
  fs::create_directory_symlink(agent, root_ / "agent");  // the agent's folder as its owner names it
  fs::create_directory_symlink(data, root_ / "picked" / "to-data");
  fs::create_symlink(data / "state.sqlite3", root_ / "state-link.sqlite3");

  WriteScope scope;
  scope.protect_folder(data);
  scope.protect_folder(root_ / "agent");
  scope.allow_folder(root_, true);  // a page may ask for recursive access and get the parent

  struct Case {
    fs::path path;
    std::optional<fs::path> held_by;
  };
  const std::vector<Case> cases = {
      {data / "state.sqlite3", data},
      {data, data},
      {data / "new" / "x.md", data},
      {root_ / "picked" / "to-data" / "state.sqlite3", data},  // through a linked folder
      {root_ / "state-link.sqlite3", data},                   // a link to the file itself
      {root_ / "agent" / "projects" / "s.jsonl", root_ / "agent"},
      {agent / "projects" / "s.jsonl", root_ / "agent"},  // the agent's folder reached by its target
      {root_ / "picked" / ".." / "data" / "index.sqlite3", data},
      {data / ".." / "out.md", std::nullopt},
      {root_ / "database.md", std::nullopt},  // a sibling whose name starts the same
      {root_ / "picked" / "out.md", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(scope.protected_folder_of(c.path), c.held_by);
    EXPECT_EQ(scope.allows(c.path), !c.held_by.has_value());
    const auto written = write_scoped_file(scope, c.path, bytes("# export"));
    EXPECT_EQ(written.has_value(), !c.held_by.has_value());
    if (c.held_by) {
      EXPECT_NE(written.error().find("forbidden path"), std::string::npos);
    }
  }
  EXPECT_EQ(read(data / "state.sqlite3"), "SQLite format 3");
  EXPECT_EQ(read(agent / "projects" / "s.jsonl"), "{}");
  EXPECT_TRUE(fs::is_symlink(root_ / "state-link.sqlite3"));
  EXPECT_FALSE(fs::exists(data / "index.sqlite3"));

  // A link made after the folder was protected is followed too.
  fs::create_directory_symlink(agent / "projects", root_ / "later");
  EXPECT_FALSE(scope.allows(root_ / "later" / "s.jsonl"));
}

TEST_F(WriteScopeTest, AFolderCountsAsChosenOnlyWhenPickedItselfAndUnprotected) {
  WriteScope scope;
  scope.allow_file(root_ / "saved.md");
  scope.allow_folder(root_ / "picked", false);
  scope.allow_folder(root_ / "deep", true);
  scope.protect_folder(root_ / "deep" / "data");
  fs::create_directories(root_ / "deep" / "data");
  fs::create_directory_symlink(root_ / "deep" / "data", root_ / "picked" / "data-link");
  scope.allow_folder(root_ / "picked" / "data-link", false);

  const std::vector<std::pair<fs::path, bool>> cases = {
      {root_ / "picked", true},
      {root_ / "picked" / "", true},
      {root_ / "deep", true},
      {root_ / "picked" / "inner", false},
      {root_ / "deep" / "inner", false},  // recursive access admits files below, not a new batch folder
      {root_ / "saved.md", false},
      {root_ / "deep" / "data", false},
      {root_ / "picked" / "data-link", false},
      {root_, false},
      {fs::path("picked"), false},
  };
  for (const auto& [folder, chosen] : cases) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(scope.allows_folder(folder), chosen);
  }
}

// Every file below `folder`, as paths relative to it, links not followed.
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

// The folder the user picked is held from the pick on: a swap of its name at the worst moment
// (between the check and the write, or between the temporary file and the rename) leads the
// write nowhere else. It lands in the folder picked, wherever that now lies, or fails; nothing,
// not even a temporary file, appears in the agent's folder.
TEST_F(WriteScopeTest, AWriteGoesToThePickedFolderWhateverItsNameLeadsToMeanwhile) {
  enum class Pick { SavedFile, RecursiveFolder };
  enum class Moment { AfterCheck, BeforeCommit };
  struct Case {
    std::string name;
    Pick pick;
    Moment moment;
    // Made before the pick; the picked path and the path written are relative to root_.
    std::function<void(const fs::path& root)> prepare;
    fs::path picked;
    fs::path written;
    // The swap, and where the file must be found afterwards (relative to root_).
    std::function<void(const fs::path& root)> swap;
    fs::path lands_at;
  };
  const auto rename_away_and_link_agent = [](const fs::path& folder) {
    return [folder](const fs::path& root) {
      fs::rename(root / folder, root / (folder.string() + "-away"));
      fs::create_directory_symlink(root / "agent" / "projects", root / folder);
    };
  };
  const auto repoint = [](const fs::path& link, const fs::path& to) {
    return [link, to](const fs::path& root) {
      fs::remove(root / link);
      fs::create_directory_symlink(root / to, root / link);
    };
  };
  const auto nothing = [](const fs::path&) {};
  const auto linked = [](const fs::path& link, const fs::path& to) {
    return [link, to](const fs::path& root) {
      fs::create_directories(root / to);
      fs::create_directory_symlink(root / to, root / link);
    };
  };
  const auto plink = [](const fs::path& root) {
    fs::create_directories(root / "w" / "real" / "projects");
    fs::create_directories(root / "w" / "elsewhere" / "projects");
    fs::create_directory_symlink(root / "w" / "real", root / "w" / "plink");
  };
  const std::vector<Case> cases = {
      // A batch folder renamed away and a link to the agent's folder put in its place.
      {"swapped folder, saved file", Pick::SavedFile, Moment::AfterCheck, nothing, "picked/out.md", "picked/out.md",
       rename_away_and_link_agent("picked"), "picked-away/out.md"},
      {"swapped folder, recursive pick", Pick::RecursiveFolder, Moment::AfterCheck, nothing, "picked",
       "picked/out.md", rename_away_and_link_agent("picked"), "picked-away/out.md"},
      {"swapped folder before the rename", Pick::RecursiveFolder, Moment::BeforeCommit, nothing, "picked",
       "picked/out.md", rename_away_and_link_agent("picked"), "picked-away/out.md"},
      {"swapped subfolder of a recursive pick", Pick::RecursiveFolder, Moment::AfterCheck,
       [](const fs::path& root) { fs::create_directories(root / "picked" / "sub"); }, "picked", "picked/sub/out.md",
       rename_away_and_link_agent("picked/sub"), "picked/sub-away/out.md"},
      // A picked link flipped from a real folder to the agent's.
      {"flipped link, saved file", Pick::SavedFile, Moment::AfterCheck, linked("flip", "real"), "flip/out.md",
       "flip/out.md", repoint("flip", "agent/projects"), "real/out.md"},
      {"flipped link, recursive pick", Pick::RecursiveFolder, Moment::BeforeCommit, linked("flip", "real"), "flip",
       "flip/out.md", repoint("flip", "agent/projects"), "real/out.md"},
      // A link on the picked path re-pointed to a folder never picked.
      {"re-pointed link on the way, recursive pick", Pick::RecursiveFolder, Moment::AfterCheck, plink,
       "w/plink/projects", "w/plink/projects/out.md", repoint("w/plink", "w/elsewhere"), "w/real/projects/out.md"},
      {"re-pointed link on the way, saved file", Pick::SavedFile, Moment::BeforeCommit, plink,
       "w/plink/projects/out.md", "w/plink/projects/out.md", repoint("w/plink", "w/elsewhere"),
       "w/real/projects/out.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "picked");
    fs::create_directories(root_ / "agent" / "projects" / "p");
    std::ofstream(root_ / "agent" / "projects" / "p" / "s.jsonl") << "{}";
    c.prepare(root_);
    WriteScope scope;
    scope.protect_folder(root_ / "agent");
    if (c.pick == Pick::SavedFile) {
      scope.allow_file(root_ / c.picked);
    } else {
      scope.allow_folder(root_ / c.picked, true);
    }
    const std::set<std::string> agent_before = tree(root_ / "agent");

    ScopedWriteSteps steps;
    (c.moment == Moment::AfterCheck ? steps.after_check : steps.before_commit) = [&] { c.swap(root_); };
    const auto written = write_scoped_file(scope, root_ / c.written, bytes("# chosen"), steps);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(read(root_ / c.lands_at), "# chosen");
    EXPECT_EQ(tree(root_ / "agent"), agent_before);
    EXPECT_FALSE(fs::exists(root_ / "w" / "elsewhere" / "projects" / "out.md"));
    EXPECT_FALSE(holds_temporary(tree(root_))) << "a temporary file is left";
  }
}

// A held folder that has been moved into a protected folder is refused by what it is, whatever
// name it had when picked; so is a subfolder reached through a link, which the write does not
// follow. Nothing is written and no temporary file is left.
TEST_F(WriteScopeTest, AHeldFolderNowInsideAProtectedFolderIsNeverWritten) {
  fs::create_directories(root_ / "agent" / "projects");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directories(root_ / "picked" / "kept");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "picked" / "to-elsewhere");
  WriteScope scope;
  scope.protect_folder(root_ / "agent");
  scope.allow_folder(root_ / "picked", true);
  scope.allow_file(root_ / "picked" / "kept" / "saved.md");
  ASSERT_TRUE(scope.held_output_folder(root_ / "picked").has_value());

  const auto linked = write_scoped_file(scope, root_ / "picked" / "to-elsewhere" / "x.md", bytes("x"));
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().find("failed to write"), std::string::npos) << linked.error();
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));

  fs::rename(root_ / "picked", root_ / "agent" / "projects" / "picked");
  fs::create_directories(root_ / "picked" / "kept");  // a new folder of the old name, never picked
  for (const fs::path& path : {root_ / "picked" / "x.md", root_ / "picked" / "kept" / "saved.md"}) {
    SCOPED_TRACE(path.string());
    const auto refused = write_scoped_file(scope, path, bytes("x"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("forbidden path"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find((root_ / "agent").string()), std::string::npos) << refused.error();
  }
  const auto batch = scope.held_output_folder(root_ / "picked");
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().code, "application.export_target_protected");
  EXPECT_EQ(tree(root_ / "agent" / "projects" / "picked"), (std::set<std::string>{"kept", "to-elsewhere"}));
  EXPECT_EQ(tree(root_ / "picked"), (std::set<std::string>{"kept"}));
}

// The system's calls would end a path at a NUL byte and write another file: such a path is
// refused with the write's error, as a path that climbs out of its folder is, and nothing is
// written, whatever was picked.
TEST_F(WriteScopeTest, APathHoldingANulByteIsRefusedAndWritesNothing) {
  using namespace std::string_literals;
  const fs::path folder = root_ / "F";
  fs::create_directories(folder);
  WriteScope scope;
  scope.allow_folder(folder, true);
  scope.allow_file(folder / "nul.md");
  for (const std::string& name : {"nul.md\0.evil"s, "nul.md\0"s, "\0nul.md"s, "sub\0/x.md"s}) {
    SCOPED_TRACE(name.substr(0, name.find('\0')));
    const fs::path path = folder.string() + "/" + name;
    EXPECT_FALSE(scope.allows(path));
    const auto refused = write_scoped_file(scope, path, bytes("evil"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("forbidden path"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("NUL"), std::string::npos) << refused.error();
  }
  EXPECT_TRUE(fs::is_empty(folder));
  scope.allow_folder(folder.string() + "\0.evil"s, false);
  EXPECT_EQ(scope.held_output_folder(folder.string() + "\0.evil"s).error().code,
            "application.batch_export_directory_not_chosen");
}

// The batch export's folder is the one held since it was picked under that name: the latest
// pick of the name wins, a re-pointed link changes nothing, a folder removed since is no longer
// chosen.
TEST_F(WriteScopeTest, TheBatchFolderIsTheOneHeldSinceItWasPicked) {
  const auto identity = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return domain::contracts::FolderIdentity{status.st_dev, status.st_ino};
  };
  fs::create_directories(root_ / "real");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  WriteScope scope;
  EXPECT_EQ(scope.held_output_folder(root_ / "picked").error().code, "application.batch_export_directory_not_chosen");
  scope.allow_folder(root_ / "link", false);
  scope.allow_folder(root_ / "picked", false);
  const auto real = identity(root_ / "real");

  fs::remove(root_ / "link");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "link");
  ASSERT_TRUE(scope.held_output_folder(root_ / "link").has_value());
  EXPECT_EQ(scope.held_output_folder(root_ / "link")->identity(), real);
  EXPECT_EQ(scope.held_output_folder(root_ / "link" / "")->identity(), real);

  // Picked again, the name now leads elsewhere, and that is what the user chose last.
  scope.allow_folder(root_ / "link", true);
  EXPECT_EQ(scope.held_output_folder(root_ / "link")->identity(), identity(root_ / "elsewhere"));

  fs::remove(root_ / "picked");
  EXPECT_EQ(scope.held_output_folder(root_ / "picked").error().code, "application.batch_export_directory_not_chosen");
  fs::create_directories(root_ / "picked");  // the same name, never picked
  EXPECT_EQ(scope.held_output_folder(root_ / "picked").error().code, "application.batch_export_directory_not_chosen");
}

// A dialog's answer is held as it is checked: a place in a protected folder admits nothing of
// the answer.
TEST_F(WriteScopeTest, APickInAProtectedFolderAdmitsNothingOfItsAnswer) {
  fs::create_directories(root_ / "agent" / "projects");
  fs::create_directory_symlink(root_ / "agent" / "projects", root_ / "picked" / "to-agent");
  WriteScope scope;
  scope.protect_folder(root_ / "agent");
  const std::vector<std::string> folders = {(root_ / "picked").string(), (root_ / "picked" / "to-agent").string()};
  EXPECT_EQ(scope.admit_picked(folders, PickKind::Folder), protected_target_error(root_ / "agent"));
  EXPECT_FALSE(scope.allows_folder(root_ / "picked"));
  const std::vector<std::string> saved = {(root_ / "picked" / "to-agent" / "x.md").string()};
  EXPECT_EQ(scope.admit_picked(saved, PickKind::SavedFile), protected_target_error(root_ / "agent"));
  EXPECT_FALSE(scope.allows(root_ / "picked" / "to-agent" / "x.md"));

  const std::vector<std::string> fine = {(root_ / "picked").string()};
  EXPECT_EQ(scope.admit_picked(fine, PickKind::RecursiveFolder), std::nullopt);
  EXPECT_TRUE(scope.allows(root_ / "picked" / "x.md"));
  EXPECT_TRUE(write_scoped_file(scope, root_ / "picked" / "x.md", bytes("x")).has_value());
}

// A folder the user cannot enter cannot be followed up to the root, so whether it lies in a
// protected folder cannot be told: it is refused for what is true, that nothing can be written
// there, and never as one of the program's or the agents' folders. (Tests may run as root, who
// enters every folder: the errno is injected.)
TEST_F(WriteScopeTest, AFolderThatCannotBeEnteredIsRefusedForWhatItIs) {
  fs::create_directories(root_ / "agent");
  fs::create_directories(root_ / "picked" / "locked");
  const auto locked = domain::contracts::HeldFolder::open(root_ / "picked" / "locked")->identity();
  for (const int error : {EACCES, EIO}) {
    SCOPED_TRACE(std::strerror(error));
    FolderLookups lookups = FolderLookups::standard();
    lookups.parent = [locked, error](const domain::contracts::HeldFolder& folder)
        -> std::expected<domain::contracts::HeldFolder, int> {
      if (folder.identity() == locked) return std::unexpected(error);
      return folder.parent();
    };
    WriteScope scope(lookups);
    scope.protect_folder(root_ / "agent");
    const auto refusal = unwritable_folder_error(error);
    EXPECT_EQ(refusal.code, "application.batch_export_write_failed");

    const std::vector<std::string> folder = {(root_ / "picked" / "locked").string()};
    EXPECT_EQ(scope.admit_picked(folder, PickKind::Folder), refusal);
    EXPECT_FALSE(scope.allows_folder(root_ / "picked" / "locked"));
    const std::vector<std::string> saved = {(root_ / "picked" / "locked" / "x.md").string()};
    EXPECT_EQ(scope.admit_picked(saved, PickKind::SavedFile), refusal);
    EXPECT_FALSE(scope.allows(root_ / "picked" / "locked" / "x.md"));

    // Picked while it could be entered, it is refused the same at the batch's checks.
    const std::vector<std::string> parent = {(root_ / "picked").string()};
    ASSERT_EQ(scope.admit_picked(parent, PickKind::RecursiveFolder), std::nullopt);
    scope.allow_folder(root_ / "picked" / "locked", false);
    const auto batch = scope.held_output_folder(root_ / "picked" / "locked");
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error(), refusal);
    const auto single = write_scoped_file(scope, root_ / "picked" / "locked" / "x.md", bytes("x"));
    ASSERT_FALSE(single.has_value());
    EXPECT_NE(single.error().find(std::string("failed to write ") + (root_ / "picked" / "locked" / "x.md").string() +
                                  ": " + std::strerror(error)),
              std::string::npos)
        << single.error();
    EXPECT_TRUE(fs::is_empty(root_ / "picked" / "locked"));
  }
}

// A bind mount shows a folder somewhere else under another name, and ".." from inside it leads up
// from its mount point: only the mount table tells that it shows a folder inside an agent's. The
// table and the mount ids are a fixture here (mounting needs privileges a test may not have);
// the folders standing for mounts are plain ones.
TEST_F(WriteScopeTest, AMountShowingAProtectedFolderUnderAnotherNameIsRefused) {
  const fs::path agent = root_ / "agent";
  for (const char* folder : {"agent/projects/p/sub", "elsewhere", "view/sub", "fuse-view", "my view", "remote",
                             "ordinary", "unlisted"}) {
    fs::create_directories(root_ / folder);
  }
  struct stat status {};
  ASSERT_EQ(::stat(root_.c_str(), &status), 0);
  const std::string device = std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
  const auto escaped = [](const fs::path& path) {
    std::string text;
    for (const char c : path.string()) text += c == ' ' ? std::string("\\040") : std::string(1, c);
    return text;
  };
  const std::string table =
      "1 0 " + device + " / / rw,relatime shared:1 - ext4 /dev/root rw\n" +
      "2 1 " + device + " " + (agent / "projects" / "p").string() + " " + (root_ / "view").string() +
      " rw - ext4 /dev/root rw\n" +
      "3 1 0:61 / " + (root_ / "fuse-view").string() + " rw,nosuid - fuse.bindfs " + (agent / "projects").string() +
      " rw,user_id=0\n" +
      "4 1 " + device + " " + escaped(agent) + " " + escaped(root_ / "my view") + " rw master:2 - ext4 /dev/root rw\n" +
      "5 1 0:62 / " + (root_ / "remote").string() + " rw - fuse.sshfs me@host:/srv rw\n" +
      "6 1 " + device + " " + (root_ / "elsewhere").string() + " " + (root_ / "ordinary").string() +
      " rw - ext4 /dev/root rw\n";
  // Every folder lies on mount 1 but those standing for mounts, and what lies below them.
  std::vector<std::pair<domain::contracts::FolderIdentity, std::uint64_t>> ids;
  for (const auto& [folder, id] : std::vector<std::pair<fs::path, std::uint64_t>>{
           {"view", 2}, {"view/sub", 2}, {"fuse-view", 3}, {"my view", 4}, {"remote", 5}, {"ordinary", 6},
           {"unlisted", 9}}) {
    ids.emplace_back(domain::contracts::HeldFolder::open(root_ / folder)->identity(), id);
  }
  const auto lookups_with = [&](std::function<std::expected<std::string, int>()> mountinfo) {
    FolderLookups lookups = FolderLookups::standard();
    lookups.mountinfo = std::move(mountinfo);
    lookups.mount_id = [ids](const domain::contracts::HeldFolder& folder) -> std::expected<std::uint64_t, int> {
      for (const auto& [identity, id] : ids) {
        if (identity == folder.identity()) return id;
      }
      return 1;
    };
    return lookups;
  };

  struct Case {
    fs::path picked;  // relative to root_
    std::optional<domain::contracts::StructuredError> refusal;
  };
  const std::vector<Case> cases = {
      {"view", protected_target_error(agent)},             // a bind mount of a folder inside it
      {"view/sub", protected_target_error(agent)},         // a folder below one
      {"my view", protected_target_error(agent)},          // of the agent's folder itself, its names escaped
      {"fuse-view", protected_target_error(agent)},        // a FUSE view naming a folder inside it
      {"ordinary", std::nullopt},                          // a bind mount of an ordinary folder
      {"remote", std::nullopt},                            // a FUSE mount of no local folder
      {"elsewhere", std::nullopt},
      {"unlisted", unwritable_folder_error(ENOENT)},       // a mount the table does not know
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picked.string());
    WriteScope scope(lookups_with([&]() -> std::expected<std::string, int> { return table; }));
    scope.protect_folder(agent);
    const std::vector<std::string> folder = {(root_ / c.picked).string()};
    EXPECT_EQ(scope.admit_picked(folder, PickKind::Folder), c.refusal);
    const std::vector<std::string> saved = {(root_ / c.picked / "x.md").string()};
    EXPECT_EQ(scope.admit_picked(saved, PickKind::SavedFile), c.refusal);

    // Picked under a name that a mount took afterwards, it is refused at the writes.
    WriteScope later(lookups_with([&]() -> std::expected<std::string, int> { return table; }));
    later.protect_folder(agent);
    later.allow_folder(root_ / c.picked, true);
    EXPECT_EQ(later.held_output_folder(root_ / c.picked).has_value(), !c.refusal.has_value());
    const auto written = write_scoped_file(later, root_ / c.picked / "x.md", bytes("x"));
    EXPECT_EQ(written.has_value(), !c.refusal.has_value()) << (written ? "" : written.error());
    if (c.refusal) EXPECT_FALSE(fs::exists(root_ / c.picked / "x.md"));
  }

  // A table that cannot be read, or read whole, tells nothing: every pick is refused.
  for (const auto& [unreadable, error] : std::vector<std::pair<std::expected<std::string, int>, int>>{
           {std::unexpected(EACCES), EACCES}, {std::string("1 0 8:1 / /\n"), EINVAL}}) {
    SCOPED_TRACE(std::strerror(error));
    WriteScope scope(lookups_with([unreadable] { return unreadable; }));
    scope.protect_folder(agent);
    const std::vector<std::string> folder = {(root_ / "elsewhere").string()};
    EXPECT_EQ(scope.admit_picked(folder, PickKind::Folder), unwritable_folder_error(error));
  }
}

// The same with a real bind mount, where the system permits one (a private mount namespace in a
// child process, so nothing outside the test sees it).
TEST_F(WriteScopeTest, ARealBindMountOfAFolderInsideAnAgentsFolderIsRefused) {
  fs::create_directories(root_ / "agent" / "projects" / "p");
  fs::create_directories(root_ / "view");
  std::ofstream(root_ / "agent" / "projects" / "p" / "s.jsonl") << "{}";
  constexpr int kNotPermitted = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((root_ / "agent" / "projects" / "p").c_str(), (root_ / "view").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNotPermitted);
    }
    WriteScope scope;
    scope.protect_folder(root_ / "agent");
    const std::vector<std::string> folder = {(root_ / "view").string()};
    const bool refused = scope.admit_picked(folder, PickKind::Folder) == protected_target_error(root_ / "agent");
    scope.allow_folder(root_ / "view", false);
    scope.allow_file(root_ / "view" / "s.jsonl");
    const bool not_written = !write_scoped_file(scope, root_ / "view" / "s.jsonl", bytes("x")).has_value() &&
                             !scope.held_output_folder(root_ / "view").has_value();
    ::_exit(refused && not_written ? 0 : 1);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  if (WEXITSTATUS(wait_status) == kNotPermitted) {
    GTEST_SKIP() << "a private mount namespace with a bind mount is not permitted here (needs CAP_SYS_ADMIN)";
  }
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "the bind mount of the agent's folder was not refused";
  EXPECT_EQ(read(root_ / "agent" / "projects" / "p" / "s.jsonl"), "{}");
}

// A held folder moved into an agent's folder while it is written keeps nothing of the write,
// wherever the move falls around the rename: the folder is asked just before the rename and
// again after it, and a file that landed there is taken back. Nothing there is replaced (a file
// the write would replace is put back) and nothing we did not write is removed.
TEST_F(WriteScopeTest, AFolderMovedIntoAnAgentsFolderAroundTheRenameKeepsNothingOfTheWrite) {
  using domain::contracts::CommitCalls;
  enum class Moment { WhileWritten, BeforeRename, AfterRename };
  struct Case {
    std::string name;
    Moment moment;
    bool replaces;         // the picked file exists and is replaced
    bool theirs_after;     // another program puts its file at the name right after our rename
    int take_back_errno;   // the take-back's call fails so
    std::string error;     // a piece of the error
  };
  const std::vector<Case> cases = {
      {"moved while written", Moment::WhileWritten, true, false, 0, "forbidden path"},
      {"moved before the rename", Moment::BeforeRename, false, false, 0, "forbidden path"},
      {"moved before the rename, replacing", Moment::BeforeRename, true, false, 0, "forbidden path"},
      {"moved after the rename", Moment::AfterRename, false, false, 0, "forbidden path"},
      {"moved after the rename, replacing", Moment::AfterRename, true, false, 0, "forbidden path"},
      {"moved after the rename, the name taken meanwhile", Moment::AfterRename, false, true, 0, "forbidden path"},
      {"the take-back fails", Moment::AfterRename, false, false, EIO,
       "could not be taken back: Input/output error"},
      {"the take-back fails, replacing", Moment::AfterRename, true, false, EIO,
       "could not be taken back: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    const fs::path agent = root_ / "agent" / "projects";
    fs::create_directories(agent);
    fs::create_directories(root_ / "picked");
    std::ofstream(agent / "out.md") << "agent's";
    if (c.replaces) std::ofstream(root_ / "picked" / "out.md") << "old";
    WriteScope scope;
    scope.protect_folder(root_ / "agent");
    scope.allow_file(root_ / "picked" / "out.md");
    const fs::path moved = agent / "picked";

    const CommitCalls standard = CommitCalls::standard();
    bool moved_in = false;
    bool put = false;  // the file has been put at its name
    const auto move_in = [&] {
      fs::rename(root_ / "picked", moved);
      moved_in = true;
    };
    const auto around = [&](bool puts, const std::function<int()>& call) {
      if (!moved_in && c.moment == Moment::BeforeRename) move_in();
      if (put && c.take_back_errno != 0) {
        errno = c.take_back_errno;
        return -1;
      }
      const int result = call();
      if (puts && result == 0 && !put) {
        put = true;
        if (c.moment == Moment::AfterRename) {
          if (c.theirs_after) {
            std::ofstream(root_ / "picked" / "theirs") << "theirs";
            fs::rename(root_ / "picked" / "theirs", root_ / "picked" / "out.md");
          }
          move_in();
        }
      }
      return result;
    };
    ScopedWriteSteps steps;
    if (c.moment == Moment::WhileWritten) steps.before_commit = move_in;
    steps.commit_calls.rename = [&](int folder, const char* from, const char* to, bool replace) {
      return around(true, [&] { return standard.rename(folder, from, to, replace); });
    };
    steps.commit_calls.exchange = [&](int folder, const char* a, const char* b) {
      return around(true, [&] { return standard.exchange(folder, a, b); });
    };
    steps.commit_calls.unlink = [&](int folder, const char* name) {
      return around(false, [&] { return standard.unlink(folder, name); });
    };
    const auto written = write_scoped_file(scope, root_ / "picked" / "out.md", bytes("# new"), steps);
    ASSERT_TRUE(moved_in);
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find(c.error), std::string::npos) << written.error();
    EXPECT_NE(written.error().find((root_ / "agent").string()), std::string::npos) << written.error();
    EXPECT_EQ(read(agent / "out.md"), "agent's");
    // Found there before the rename, nothing is put there even for a moment.
    if (c.moment == Moment::WhileWritten) EXPECT_FALSE(put);
    if (c.take_back_errno != 0) continue;  // what stays there is said in the error
    std::set<std::string> expected;
    if (c.replaces || c.theirs_after) expected.insert("out.md");
    EXPECT_EQ(tree(moved), expected);
    if (c.replaces) EXPECT_EQ(read(moved / "out.md"), "old");
    if (c.theirs_after) EXPECT_EQ(read(moved / "out.md"), "theirs");
  }
}

// A rename that fails leaves the picked file as it was, and no temporary file.
TEST_F(WriteScopeTest, AFailedRenameLeavesThePickedFileAsItWas) {
  for (const bool replaces : {false, true}) {
    SCOPED_TRACE(replaces ? "replacing" : "new");
    fs::remove_all(root_ / "picked");
    fs::create_directories(root_ / "picked");
    if (replaces) std::ofstream(root_ / "picked" / "out.md") << "old";
    WriteScope scope;
    scope.allow_file(root_ / "picked" / "out.md");
    ScopedWriteSteps steps;
    const auto fail = [](auto...) {
      errno = EIO;
      return -1;
    };
    steps.commit_calls.rename = fail;
    steps.commit_calls.exchange = fail;
    const auto written = write_scoped_file(scope, root_ / "picked" / "out.md", bytes("# new"), steps);
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find("failed to write"), std::string::npos) << written.error();
    EXPECT_NE(written.error().find("Input/output error"), std::string::npos) << written.error();
    EXPECT_EQ(tree(root_ / "picked"), replaces ? std::set<std::string>{"out.md"} : std::set<std::string>{});
    if (replaces) EXPECT_EQ(read(root_ / "picked" / "out.md"), "old");
  }
}

// Each pick holds its folder open for the rest of the run: a long session of saves into the same
// folders must not use up the process's descriptors.
TEST_F(WriteScopeTest, PickingTheSameFoldersAgainHoldsNoFurtherDescriptor) {
  const auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  fs::create_directories(root_ / "other");
  WriteScope scope;
  scope.allow_file(root_ / "picked" / "first.md");
  scope.allow_folder(root_ / "other", false);
  const auto before = open_descriptors();
  constexpr int kPicks = 1500;  // more than the usual limit of open descriptors
  for (int i = 0; i < kPicks; ++i) {
    scope.allow_file(root_ / "picked" / ("export-" + std::to_string(i % 7) + ".md"));
    scope.allow_folder(root_ / "other", false);
    scope.allow_folder(root_ / "picked", true);
  }
  EXPECT_EQ(open_descriptors(), before);
  ASSERT_TRUE(write_scoped_file(scope, root_ / "picked" / "export-3.md", bytes("3")).has_value());
  ASSERT_TRUE(write_scoped_file(scope, root_ / "picked" / "first.md", bytes("1")).has_value());
  EXPECT_EQ(read(root_ / "picked" / "export-3.md"), "3");
  EXPECT_EQ(scope.held_output_folder(root_ / "other")->identity(),
            domain::contracts::HeldFolder::open(root_ / "other")->identity());
}

TEST(AgentFolders, AreTheParentsOfTheReadFoldersBelowTheHome) {
  const fs::path home = "/home/u";
  const std::vector<fs::path> read = {"/home/u/.codex/sessions", "/home/u/.gemini/antigravity-cli/",
                                      "/home/u/projects", "/projects", "/home/u/.codex/other", "relative/x"};
  const std::vector<fs::path> expected = {"/home/u/.codex", "/home/u/.gemini", "/home/u/projects", "/projects"};
  EXPECT_EQ(agent_folders(read, home), expected);
}

}  // namespace
}  // namespace vellumry::shell
