#include "startup/setup_application.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "application/core_application.hpp"
#include "infrastructure/desktop_session/browser.hpp"
#include "infrastructure/desktop_session/oidc_config.hpp"
#include "infrastructure/desktop_session/secret_store.hpp"
#include "infrastructure/desktop_session/token_client.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/folder_lock.hpp"
#include "infrastructure/sqlite/foreign_files.hpp"
#include "startup/fake_app.hpp"

namespace vellumry::startup {
namespace {

namespace fs = std::filesystem;
using application::CoreApplication;
using application::desktop_session::DesktopSessionService;
using infrastructure::updater::UpdaterService;
using testing::FakeApp;
using testing::FakeHost;

class NoBrowser final : public infrastructure::desktop_session::BrowserOpener {
 public:
  domain::contracts::Result<void> open(std::string_view) override { return {}; }
};

class SetupApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vellumry-setup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    data_dir_ = root_ / "xdg" / "data" / "com.vellumry.desktop";
  }
  void TearDown() override { fs::remove_all(root_); }

  // No keyring, no network, no real update thread; the environment is the test's own map.
  SetupDependencies dependencies(std::optional<std::string> claude_config_dir = std::nullopt,
                                 std::map<std::string, std::string, std::less<>> variables = {}) {
    SetupDependencies deps;
    deps.environment = [claude_config_dir, variables](std::string_view name) -> std::optional<std::string> {
      if (name == "CLAUDE_CONFIG_DIR") return claude_config_dir;
      if (const auto found = variables.find(name); found != variables.end()) return found->second;
      return std::nullopt;
    };
    deps.desktop_session = [] {
      namespace ds = infrastructure::desktop_session;
      return DesktopSessionService::with_recovery(
          ds::OidcConfig::from_issuer_setting(nullptr),
          std::make_shared<ds::secret_store::UnavailableSecretStore>(), std::nullopt,
          std::make_shared<ds::oidc::UnavailableTokenClient>(), std::make_shared<NoBrowser>());
    };
    deps.start_update_check = [this](UpdaterService service, std::shared_ptr<shell::AppHandle>) {
      update_check_version_ = service.current_version();
      ++update_checks_started_;
      return true;
    };
    return deps;
  }

  // Writes a SQLite file with the given header values, as another version or program would.
  static void write_database(const fs::path& path, int user_version, int application_id) {
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql = "CREATE TABLE t(x); PRAGMA user_version=" + std::to_string(user_version) +
                            "; PRAGMA application_id=" + std::to_string(application_id) + ";";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  fs::path root_;
  fs::path data_dir_;
  std::string update_check_version_;
  int update_checks_started_ = 0;
};

TEST_F(SetupApplicationTest, FirstStartCreatesTheDataDirectoryAndRegistersTheServices) {
  auto app = std::make_shared<FakeApp>();
  FakeHost host(data_dir_, root_ / "home", app);
  auto deps = dependencies();
  std::vector<std::string> threads;
  deps.start_thread = [&threads](std::string_view name, std::function<void()> body) {
    threads.emplace_back(name);
    return start_named_thread(name, std::move(body));
  };
  const auto result = setup_application(host, deps);
  ASSERT_TRUE(result.has_value()) << result.error();

  EXPECT_TRUE(fs::is_directory(data_dir_));
  EXPECT_TRUE(fs::exists(data_dir_ / "state.sqlite3"));
  EXPECT_TRUE(fs::exists(data_dir_ / "index.sqlite3"));
  EXPECT_FALSE(fs::exists(data_dir_ / "scan-authorized"));
  EXPECT_TRUE(host.hidden.empty());

  const auto core = host.state().get<CoreApplication>();
  ASSERT_NE(core, nullptr);
  ASSERT_NE(host.state().get<DesktopSessionService>(), nullptr);
  const auto updater = host.state().get<UpdaterService>();
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->snapshot().current_version, "0.8.0");
  EXPECT_EQ(update_checks_started_, 1);
  EXPECT_EQ(update_check_version_, "0.8.0");
  // The keyring is asked and the databases are checked on threads of their own, so the window
  // need not wait for either.
  EXPECT_EQ(threads, (std::vector<std::string>{"database-check", "keyring-connect"}));

  const fs::path home = root_ / "home";
  EXPECT_EQ(core->roots().codex_root, home / ".codex/sessions");
  EXPECT_EQ(core->roots().antigravity_root, home / ".gemini/antigravity-cli");
  EXPECT_EQ(core->roots().claude_code_root, home / ".claude/projects");
  ASSERT_TRUE(core->scan_authorization().has_value());
  EXPECT_EQ(core->scan_authorization()->marker_path, data_dir_ / "scan-authorized");
  EXPECT_FALSE(core->index_rebuilt());
  // The registered store answers.
  EXPECT_TRUE(core->preferences()->get_ui_preferences().has_value());
}

unsigned mode_of(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// After a real start the folder is the user's alone and so is every database file in it: on a
// first start, and when an earlier start left them open to other users.
TEST_F(SetupApplicationTest, TheDataFolderAndTheDatabasesArePrivateAfterAStart) {
  for (const bool earlier_start : {false, true}) {
    SCOPED_TRACE(earlier_start ? "earlier start" : "first start");
    fs::remove_all(root_ / "xdg");
    if (earlier_start) {
      fs::create_directories(data_dir_);
      FakeHost first(data_dir_, root_ / "home", std::make_shared<FakeApp>());
      ASSERT_TRUE(setup_application(first, dependencies()).has_value());
      fs::permissions(data_dir_, fs::perms(0755), fs::perm_options::replace);
      { std::ofstream(data_dir_ / "scan-authorized"); }  // the consent marker as it was made
      for (const char* name : {"state.sqlite3", "state.sqlite3-wal", "index.sqlite3", "index.sqlite3-wal",
                               "scan-authorized"}) {
        if (fs::exists(data_dir_ / name)) fs::permissions(data_dir_ / name, fs::perms(0644), fs::perm_options::replace);
      }
    }
    FakeHost host(data_dir_, root_ / "home", std::make_shared<FakeApp>());
    ASSERT_TRUE(setup_application(host, dependencies()).has_value());
    // A write makes SQLite create the companions it had not needed yet.
    ASSERT_TRUE(host.state().get<CoreApplication>()->preferences()->save_ui_preferences({}).has_value());
    if (!earlier_start) {
      const mode_t umask_before = ::umask(022);
      ASSERT_TRUE(host.state().get<CoreApplication>()->scan_authorization()->authorize().has_value());
      ::umask(umask_before);
    }
    EXPECT_EQ(mode_of(data_dir_ / "scan-authorized"), 0600u);

    EXPECT_EQ(mode_of(data_dir_), 0700u);
    // The folders above it that a first start made follow the same rule.
    if (!earlier_start) {
      for (const auto& made : {root_ / "xdg", root_ / "xdg" / "data"}) EXPECT_EQ(mode_of(made), 0700u) << made;
    }
    int files = 0;
    for (const auto& entry : fs::directory_iterator(data_dir_)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("state.sqlite3") && !name.starts_with("index.sqlite3")) continue;
      ++files;
      EXPECT_EQ(mode_of(entry.path()), 0600u) << name;
    }
    EXPECT_GE(files, 4);
  }
}

TEST_F(SetupApplicationTest, ClaudeConfigDirReplacesTheHomeRootWithoutBeingChecked) {
  FakeHost host(data_dir_, root_ / "home", std::make_shared<FakeApp>());
  ASSERT_TRUE(setup_application(host, dependencies("/nowhere/claude")).has_value());
  EXPECT_EQ(host.state().get<CoreApplication>()->roots().claude_code_root, fs::path("/nowhere/claude/projects"));
}

TEST_F(SetupApplicationTest, AnIndexOfAnotherVersionIsRebuiltForTheWholeRun) {
  write_database(data_dir_ / "index.sqlite3", 7, 1447841097);
  FakeHost host(data_dir_, root_ / "home", std::make_shared<FakeApp>());
  ASSERT_TRUE(setup_application(host, dependencies()).has_value());
  EXPECT_TRUE(host.state().get<CoreApplication>()->index_rebuilt());
  EXPECT_TRUE(host.hidden.empty());
}

// What the store finds at a start (an index set aside as damaged, the background check's
// findings) reaches the user through the window, not standard error, which start-up leaves to its
// fatal stops.
TEST_F(SetupApplicationTest, AStartThatSetsADamagedIndexAsideWritesNothingOnStandardError) {
  {
    fs::create_directories(data_dir_);
    auto made = infrastructure::sqlite::SqliteDatabase::open(data_dir_ / "state.sqlite3", data_dir_ / "index.sqlite3");
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE((*made)->close());
  }
  {
    // The first page's tree header, past the file header: the schema can no longer be read.
    std::fstream index(data_dir_ / "index.sqlite3", std::ios::in | std::ios::out | std::ios::binary);
    index.seekp(100);
    index.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  }
  FakeHost host(data_dir_, root_ / "home", std::make_shared<FakeApp>());
  auto deps = dependencies();
  // The check runs to its end before the start returns, so whatever it tells is told here.
  deps.start_thread = [](std::string_view, std::function<void()> body) -> std::expected<void, std::string> {
    body();
    return {};
  };
  ::testing::internal::CaptureStderr();
  const auto result = setup_application(host, deps);
  const std::string written = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(written, "");
  const auto core = host.state().get<CoreApplication>();
  ASSERT_NE(core, nullptr);
  EXPECT_TRUE(core->index_rebuilt()) << "the window tells it";
}

TEST_F(SetupApplicationTest, MissingDirectoriesAreErrors) {
  {
    FakeHost host(std::nullopt, root_ / "home", std::make_shared<FakeApp>());
    const auto result = setup_application(host, dependencies());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "unknown path");
  }
  {
    // The Codex root asks for the home directory first, so CLAUDE_CONFIG_DIR does not help.
    FakeHost host(data_dir_, std::nullopt, std::make_shared<FakeApp>());
    const auto result = setup_application(host, dependencies("/claude"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "unknown path");
    EXPECT_EQ(host.state().get<CoreApplication>(), nullptr);
    EXPECT_EQ(host.state().get<DesktopSessionService>(), nullptr);
  }
  {
    fs::create_directories(root_ / "blocked");
    { std::ofstream(root_ / "blocked" / "file") << "x"; }
    FakeHost host(root_ / "blocked" / "file" / "com.vellumry.desktop", root_ / "home", std::make_shared<FakeApp>());
    EXPECT_FALSE(setup_application(host, dependencies()).has_value());
  }
}

// A start that fails outside the handover (the disk fails or is full as the state file is read,
// the data folder cannot be made) offers no reset, since none could help: it answers the line the
// shell writes on standard error before it ends with status 101, and shows that line in a dialog
// in the interface's language first, so that a start from a launcher does not end unexplained.
TEST_F(SetupApplicationTest, AStoreFailureOutsideTheHandoverEndsStartUpWithADialog) {
  const struct {
    const char* name;
    int fail_reads_with;  // 0: the data folder is made impossible instead
    const char* stored;   // the stored language's JSON text; none: nothing stored
    const char* lang;
    const char* error;    // the line, or its start when the system's words follow
    const char* title;
    const char* advice;
  } cases[] = {
      {"I/O error", EIO, nullptr, "C.UTF-8",
       "storage.database_open_failed: The disk holding the local data could not be read or written: state.sqlite3",
       "Vellumry could not start", "could not be read or written. Check the disk"},
      {"full disk", ENOSPC, nullptr, "C.UTF-8", "storage.database_open_failed: The disk holding the local data is full",
       "Vellumry could not start", "Free some space on it"},
      {"full disk, stored Chinese", ENOSPC, R"("zh-CN")", "C.UTF-8",
       "storage.database_open_failed: The disk holding the local data is full", "Vellumry 无法启动",
       "存放本地数据的磁盘已满"},
      {"no data folder, Chinese locale", 0, nullptr, "zh_CN.UTF-8", "", "Vellumry 无法启动", "无法打开本地数据"},
      {"no data folder", 0, nullptr, "C.UTF-8", "", "Vellumry could not start", "could not be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "xdg");
    fs::remove_all(root_ / "blocked");
    fs::path data = data_dir_;
    if (c.fail_reads_with != 0) {
      write_database(data_dir_ / "state.sqlite3", 1, 1447841107);
      if (c.stored) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((data_dir_ / "state.sqlite3").c_str(), &db), SQLITE_OK);
        const std::string sql = "CREATE TABLE settings(key TEXT PRIMARY KEY, value_json TEXT NOT NULL);"
                                "INSERT INTO settings VALUES ('appearance.language', '" + std::string(c.stored) + "');";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
      }
    } else {
      fs::create_directories(root_ / "blocked");
      { std::ofstream(root_ / "blocked" / "file") << "x"; }
      data = root_ / "blocked" / "file" / "com.vellumry.desktop";
    }
    auto app = std::make_shared<FakeApp>();
    FakeHost host(data, root_ / "home", app);
    auto deps = dependencies(std::nullopt, {{"LANG", c.lang}});
    if (c.fail_reads_with != 0) {
      deps.database_file_seams.open = [error = c.fail_reads_with](const char*, int) {
        errno = error;
        return -1;
      };
    }
    const auto result = setup_application(host, deps);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_EQ(update_checks_started_, 0);
    EXPECT_EQ(host.state().get<CoreApplication>(), nullptr);
    // The window never comes up; the dialog says what the line says.
    EXPECT_EQ(host.hidden, std::vector<std::string>{"main"});
    ASSERT_EQ(app->dialogs.size(), 1u);
    EXPECT_EQ(app->dialogs[0].title, c.title);
    EXPECT_EQ(app->dialogs[0].kind, shell::MessageDialogKind::Error);
    EXPECT_FALSE(app->dialogs[0].buttons.has_value());
    EXPECT_NE(app->dialogs[0].message.find(result.error()), std::string::npos) << app->dialogs[0].message;
    EXPECT_NE(app->dialogs[0].message.find(c.advice), std::string::npos) << app->dialogs[0].message;
    // Nothing ends the process here: the shell does, with its status.
    EXPECT_FALSE(app->exit_status.has_value());
  }
}

// A database of ours saved in the other's place carries the other's identity: it is not the
// file that place needs, whatever its version. At the index's place it is kept aside and the
// window comes up; at the state's place it takes the reset dialogs, never the advice to use the
// version that created it, which no version can follow.
TEST_F(SetupApplicationTest, ADatabaseOfOursInTheOtherPlaceIsKeptAsideNotRefused) {
  write_database(data_dir_ / "index.sqlite3", 1, 1447841107);
  const auto index_size = fs::file_size(data_dir_ / "index.sqlite3");
  {
    auto app = std::make_shared<FakeApp>();
    FakeHost host(data_dir_, root_ / "home", app);
    ASSERT_TRUE(setup_application(host, dependencies()).has_value());
    EXPECT_TRUE(host.hidden.empty());
    EXPECT_TRUE(app->dialogs.empty());
    const auto core = host.state().get<CoreApplication>();
    ASSERT_NE(core, nullptr);
    EXPECT_TRUE(core->index_rebuilt());
    const auto kept = infrastructure::sqlite::testing::names_starting(data_dir_, "index.sqlite3.replaced-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(fs::file_size(data_dir_ / kept[0]), index_size);
    ASSERT_TRUE(host.state().get<OpenStore>()->close());
  }

  fs::remove_all(data_dir_);
  write_database(data_dir_ / "state.sqlite3", 1, 1447841097);
  auto app = std::make_shared<FakeApp>(std::deque<bool>{true});  // quit
  FakeHost host(data_dir_, root_ / "home", app);
  ASSERT_TRUE(setup_application(host, dependencies()).has_value());
  ASSERT_TRUE(app->wait_for_end());
  EXPECT_EQ(app->exit_status, 1);
  EXPECT_EQ(app->dialog_titles(), std::vector<std::string>{"Local state cannot be opened safely"});
  EXPECT_NE(app->dialogs.at(0).message.find("state.sqlite3.replaced-"), std::string::npos);
  EXPECT_TRUE(fs::exists(data_dir_ / "state.sqlite3"));
}

// The window is hidden by then, so a dialog that fails must still end the process.
TEST_F(SetupApplicationTest, AFailingDialogStillEndsTheProcessWithStatusOne) {
  for (const int user_version : {1, 2}) {  // another identity, then a newer version
    fs::remove_all(data_dir_);
    write_database(data_dir_ / "state.sqlite3", user_version, user_version == 1 ? 42 : 1447841107);
    auto app = std::make_shared<FakeApp>();
    app->dialog_fails = true;
    FakeHost host(data_dir_, root_ / "home", app);
    ASSERT_TRUE(setup_application(host, dependencies()).has_value());
    ASSERT_TRUE(app->wait_for_end()) << user_version;
    EXPECT_EQ(app->exit_status, 1);
    EXPECT_TRUE(fs::exists(data_dir_ / "state.sqlite3"));
  }
}

TEST_F(SetupApplicationTest, ANewerStateDatabaseCanBeResetAndRestarts) {
  write_database(data_dir_ / "state.sqlite3", 2, 1447841107);
  { std::ofstream(data_dir_ / "state.sqlite3-wal") << "w"; }
  { std::ofstream(data_dir_ / "scan-authorized"); }
  // Dialog 1: not "quit" (reset); dialog 2: confirm.
  auto app = std::make_shared<FakeApp>(std::deque<bool>{false, true});
  FakeHost host(data_dir_, root_ / "home", app);
  ASSERT_TRUE(setup_application(host, dependencies(std::nullopt, {{"LANG", "zh_CN.UTF-8"}})).has_value());
  EXPECT_EQ(host.hidden, std::vector<std::string>{"main"});
  ASSERT_TRUE(app->wait_for_end());
  EXPECT_TRUE(app->restarted);
  EXPECT_EQ(app->dialog_titles(), (std::vector<std::string>{"无法安全打开本地状态", "确认重置本地状态"}));
  EXPECT_FALSE(fs::exists(data_dir_ / "state.sqlite3"));
  EXPECT_FALSE(fs::exists(data_dir_ / "state.sqlite3-wal"));
  EXPECT_TRUE(fs::exists(data_dir_ / "scan-authorized"));

  // The restarted program finds no state database and starts with a new one.
  FakeHost restarted(data_dir_, root_ / "home", std::make_shared<FakeApp>());
  ASSERT_TRUE(setup_application(restarted, dependencies()).has_value());
  EXPECT_NE(restarted.state().get<CoreApplication>(), nullptr);
}

// Whatever lies where a database of ours should be, the window comes up. An index that is not
// ours is kept aside and made anew at once, and the window is told the name it was kept under; a
// state file that is not ours takes the dialogs, in the user's language, whose reset keeps it
// aside and restarts with a new state database. Nothing is deleted.
TEST_F(SetupApplicationTest, AFileThatIsNotADatabaseOfOursNeverKeepsTheWindowAway) {
  namespace sq = infrastructure::sqlite::testing;
  for (const sq::ForeignFileCase& c : sq::foreign_file_cases()) {
    for (const std::string file : {"state.sqlite3", "index.sqlite3"}) {
      SCOPED_TRACE(c.name + " as " + file);
      fs::remove_all(root_ / "outside");
      fs::create_directories(root_ / "outside");
      fs::remove_all(data_dir_);
      {
        FakeHost first(data_dir_, root_ / "home", std::make_shared<FakeApp>());
        ASSERT_TRUE(setup_application(first, dependencies()).has_value());
        ASSERT_TRUE(first.state().get<OpenStore>()->close());
      }
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((data_dir_ / "state.sqlite3").c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, "INSERT INTO favorites VALUES ('session:kept', 5)", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      const fs::path path = data_dir_ / file;
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
      c.make(path, root_ / "outside");
      const std::string before = sq::fingerprint(path);
      const auto favourites = [this] {
        sqlite3* state = nullptr;
        int count = -1;
        if (sqlite3_open_v2((data_dir_ / "state.sqlite3").c_str(), &state, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
          sqlite3_exec(
              state, "SELECT count(*) FROM favorites",
              [](void* out, int, char** values, char**) {
                *static_cast<int*>(out) = std::atoi(values[0]);
                return 0;
              },
              &count, nullptr);
        }
        sqlite3_close(state);
        return count;
      };

      auto deps = dependencies(std::nullopt, {{"LANG", "zh_CN.UTF-8"}});
      if (c.unreadable) deps.database_file_seams = sq::refusing_reads_of(path);
      auto app = std::make_shared<FakeApp>(std::deque<bool>{false, true});  // reset, then confirm
      FakeHost host(data_dir_, root_ / "home", app);
      ASSERT_TRUE(setup_application(host, deps).has_value());

      if (file == "index.sqlite3" || c.empty) {
        EXPECT_TRUE(host.hidden.empty());
        const auto core = host.state().get<CoreApplication>();
        ASSERT_NE(core, nullptr);
        EXPECT_TRUE(app->dialogs.empty());
        const auto notices = core->store_notices()->take().notices;
        if (c.empty) {
          EXPECT_FALSE(core->index_rebuilt());
          EXPECT_TRUE(notices.empty());
        } else {
          EXPECT_TRUE(core->index_rebuilt());
          ASSERT_EQ(notices.size(), 1u);
          EXPECT_EQ(notices[0].code, "storage.index_database_replaced");
          const auto kept = sq::names_starting(data_dir_, "index.sqlite3.replaced-");
          ASSERT_EQ(kept.size(), 1u);
          EXPECT_NE(notices[0].details.dump().find(kept[0]), std::string::npos);
          EXPECT_EQ(sq::fingerprint(data_dir_ / kept[0]), before);
        }
        ASSERT_TRUE(host.state().get<OpenStore>()->close());
        // The user's favourites stay where they were when only the index was replaced.
        if (file == "index.sqlite3") {
          EXPECT_EQ(favourites(), 1);
        }
        continue;
      }

      // The state: the dialogs, then the reset keeps the file aside and restarts.
      EXPECT_EQ(host.hidden, std::vector<std::string>{"main"});
      EXPECT_EQ(host.state().get<CoreApplication>(), nullptr);
      ASSERT_TRUE(app->wait_for_end());
      EXPECT_TRUE(app->restarted);
      EXPECT_EQ(app->dialog_titles(), (std::vector<std::string>{"无法安全打开本地状态", "确认重置本地状态"}));
      std::vector<std::string> kept;
      for (const auto& name : sq::names_starting(data_dir_, "state.sqlite3.replaced-")) {
        if (!name.ends_with("-wal")) kept.push_back(name);
      }
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(sq::fingerprint(data_dir_ / kept[0]), before);
      EXPECT_NE(app->dialogs[0].message.find(kept[0]), std::string::npos);

      FakeHost restarted(data_dir_, root_ / "home", std::make_shared<FakeApp>());
      ASSERT_TRUE(setup_application(restarted, dependencies()).has_value());
      const auto core = restarted.state().get<CoreApplication>();
      ASSERT_NE(core, nullptr);
      EXPECT_FALSE(core->index_rebuilt());
      EXPECT_EQ(sq::fingerprint(data_dir_ / kept[0]), before);
      ASSERT_TRUE(restarted.state().get<OpenStore>()->close());
      EXPECT_EQ(favourites(), 0);  // a new state database
    }
  }
}

// A restart execs the program in the same process, which ends nothing on its own: by the time
// the exec runs, the registered store must be closed and the data folder free for the new start.
TEST_F(SetupApplicationTest, ARestartClosesTheStoreAndFreesTheFolderBeforeItExecs) {
  auto app = std::make_shared<FakeApp>();
  FakeHost host(data_dir_, root_ / "home", app);
  ASSERT_TRUE(setup_application(host, dependencies()).has_value());
  const auto core = host.state().get<CoreApplication>();
  ASSERT_NE(core, nullptr);
  ASSERT_TRUE(core->preferences()->get_ui_preferences().has_value());
  ASSERT_TRUE(fs::exists(data_dir_ / "state.sqlite3-wal")) << "the store is open";
  EXPECT_FALSE(infrastructure::sqlite::DataFolderLock::acquire(data_dir_).has_value());

  std::optional<ExecRequest> executed;
  bool folder_free_at_exec = false;
  bool store_closed_at_exec = false;
  RestartSteps steps{[&] {
                       if (const auto store = host.state().get<OpenStore>()) store->close();
                     },
                     [&](const ExecRequest& request) {
                       executed = request;
                       folder_free_at_exec = infrastructure::sqlite::DataFolderLock::acquire(data_dir_).has_value();
                       const auto read = core->preferences()->get_ui_preferences();
                       store_closed_at_exec = !read && read.error().code == "storage.database_lock_failed" &&
                                              !fs::exists(data_dir_ / "state.sqlite3-wal");
                       return ENOENT;
                     }};
  std::ostringstream errors;
  EXPECT_EQ(restart_program({"/opt/vellumry/vellumry", "--first", "two words"}, steps, errors), 1);
  ASSERT_TRUE(executed.has_value());
  const std::string running = locate_running_binary().path;
  EXPECT_EQ(executed->program, running);
  EXPECT_EQ(executed->argv, (std::vector<std::string>{"/opt/vellumry/vellumry", "--first", "two words"}));
  EXPECT_TRUE(store_closed_at_exec);
  EXPECT_TRUE(folder_free_at_exec);
  // A failed exec is said, and the caller ends with status 1 instead of a silent 0.
  EXPECT_EQ(errors.str(), "failed to restart Vellumry: " + running + ": No such file or directory\n");
}

// Two instances on one data folder would both write the store; the second is refused at once.
TEST_F(SetupApplicationTest, ASecondInstanceOnTheDataFolderShowsADialogAndExitsWithStatusOne) {
  auto first_app = std::make_shared<FakeApp>();
  auto first = std::make_unique<FakeHost>(data_dir_, root_ / "home", first_app);
  ASSERT_TRUE(setup_application(*first, dependencies()).has_value());
  ASSERT_NE(first->state().get<CoreApplication>(), nullptr);
  const auto state_before = fs::last_write_time(data_dir_ / "state.sqlite3");

  auto second_app = std::make_shared<FakeApp>();
  FakeHost second(data_dir_, root_ / "home", second_app);
  ASSERT_TRUE(setup_application(second, dependencies(std::nullopt, {{"LANG", "zh_CN.UTF-8"}})).has_value());
  EXPECT_EQ(second.hidden, std::vector<std::string>{"main"});
  EXPECT_EQ(second.state().get<CoreApplication>(), nullptr);
  EXPECT_EQ(second.state().get<UpdaterService>(), nullptr);
  ASSERT_TRUE(second_app->wait_for_end());
  EXPECT_EQ(second_app->exit_status, 1);
  EXPECT_EQ(second_app->dialog_titles(), std::vector<std::string>{"Vellumry 已在运行"});
  EXPECT_FALSE(first_app->exit_status.has_value());
  EXPECT_EQ(fs::last_write_time(data_dir_ / "state.sqlite3"), state_before);

  // Once the first instance is gone the folder is free again.
  first.reset();
  FakeHost third(data_dir_, root_ / "home", std::make_shared<FakeApp>());
  ASSERT_TRUE(setup_application(third, dependencies()).has_value());
  EXPECT_NE(third.state().get<CoreApplication>(), nullptr);
}

// The second instance speaks to the user in the interface's language: the one stored by the
// running instance, or with "system" the locale's, as the page picks it.
TEST_F(SetupApplicationTest, TheSecondInstanceDialogFollowsTheStoredLanguageElseTheLocale) {
  using application::repository::LanguagePreference;
  const std::string chinese = "Vellumry 已在运行";
  const std::string english = "Vellumry is already running";
  const struct {
    std::optional<LanguagePreference> stored;  // none: never saved
    std::map<std::string, std::string, std::less<>> environment;
    std::string title;
  } cases[] = {
      {LanguagePreference::En, {{"LANG", "C.UTF-8"}}, english},
      {LanguagePreference::En, {{"LANG", "zh_CN.UTF-8"}}, english},
      {LanguagePreference::ZhCn, {{"LANG", "C.UTF-8"}}, chinese},
      {LanguagePreference::ZhCn, {}, chinese},
      {LanguagePreference::System, {{"LANG", "zh_CN.UTF-8"}}, chinese},
      {LanguagePreference::System, {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "zh_SG.UTF-8"}}, chinese},
      {LanguagePreference::System, {{"LANG", "zh_TW.UTF-8"}}, english},
      {LanguagePreference::System, {{"LANG", "C.UTF-8"}}, english},
      {std::nullopt, {{"LC_MESSAGES", "zh_CN.UTF-8"}}, chinese},
      {std::nullopt, {}, english},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.stored ? application::repository::to_string(*c.stored) : "unsaved") +
                              " / " + (c.environment.empty() ? "no locale" : c.environment.begin()->second);
    fs::remove_all(data_dir_);
    FakeHost first(data_dir_, root_ / "home", std::make_shared<FakeApp>());
    ASSERT_TRUE(setup_application(first, dependencies()).has_value()) << label;
    if (c.stored) {
      application::repository::UiPreferences preferences;
      preferences.language = *c.stored;
      ASSERT_TRUE(first.state().get<CoreApplication>()->preferences()->save_ui_preferences(preferences)) << label;
    }

    auto second_app = std::make_shared<FakeApp>();
    FakeHost second(data_dir_, root_ / "home", second_app);
    ASSERT_TRUE(setup_application(second, dependencies(std::nullopt, c.environment)).has_value()) << label;
    ASSERT_TRUE(second_app->wait_for_end()) << label;
    EXPECT_EQ(second_app->exit_status, 1) << label;
    EXPECT_EQ(second_app->dialog_titles(), std::vector<std::string>{c.title}) << label;
    if (const auto store = first.state().get<OpenStore>()) store->close();
  }
}

// The dialogs about the databases speak the interface's language too: the language stored in the
// state database when that is a file of this program (of any version), read without creating
// anything beside it; else, and when it holds none that decodes, the locale's.
TEST_F(SetupApplicationTest, TheDatabaseDialogsFollowTheStoredLanguageElseTheLocale) {
  constexpr int kStateIdentity = 1447841107;
  const std::string question_zh = "无法安全打开本地状态";
  const std::string question_en = "Local state cannot be opened safely";
  const struct {
    const char* name;
    int user_version;
    int application_id;
    std::optional<std::string> stored;  // the settings row's JSON text; none: no settings table
    const char* lang;
    std::string title;
  } cases[] = {
      {"newer, stored zh-CN", 2, kStateIdentity, R"("zh-CN")", "C.UTF-8", question_zh},
      {"newer, stored en", 2, kStateIdentity, R"("en")", "zh_CN.UTF-8", question_en},
      {"newer, stored system", 2, kStateIdentity, R"("system")", "zh_CN.UTF-8", question_zh},
      {"newer, unknown value", 2, kStateIdentity, R"("tlh")", "zh_CN.UTF-8", question_zh},
      {"newer, no settings", 2, kStateIdentity, std::nullopt, "C.UTF-8", question_en},
      // Another application's settings are not ours to read: the locale decides.
      {"another application's", 1, 42, R"("zh-CN")", "C.UTF-8", question_en},
      {"another application's, zh locale", 1, 42, R"("en")", "zh_CN.UTF-8", question_zh},
  };
  for (const auto& c : cases) {
    fs::remove_all(data_dir_);
    fs::create_directories(data_dir_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir_ / "state.sqlite3").c_str(), &db), SQLITE_OK);
    std::string sql = "PRAGMA journal_mode=WAL; PRAGMA user_version=" + std::to_string(c.user_version) +
                      "; PRAGMA application_id=" + std::to_string(c.application_id) + "; CREATE TABLE t(x);";
    if (c.stored) {
      sql += "CREATE TABLE settings(key TEXT PRIMARY KEY, value_json TEXT NOT NULL);"
             "INSERT INTO settings VALUES ('appearance.language', '" + *c.stored + "');";
    }
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
    sqlite3_close(db);
    ASSERT_FALSE(fs::exists(data_dir_ / "state.sqlite3-wal")) << c.name;

    auto app = std::make_shared<FakeApp>(std::deque<bool>{true});  // the question: quit
    FakeHost host(data_dir_, root_ / "home", app);
    ASSERT_TRUE(setup_application(host, dependencies(std::nullopt, {{"LANG", c.lang}})).has_value()) << c.name;
    ASSERT_TRUE(app->wait_for_end()) << c.name;
    EXPECT_EQ(app->exit_status, 1) << c.name;
    EXPECT_EQ(app->dialog_titles(), std::vector<std::string>{c.title}) << c.name;
    EXPECT_FALSE(fs::exists(data_dir_ / "state.sqlite3-wal")) << c.name;
    EXPECT_FALSE(fs::exists(data_dir_ / "state.sqlite3-shm")) << c.name;
  }

  // Another application's index is refused no more: it is kept aside, and no dialog is shown.
  fs::remove_all(data_dir_);
  {
    FakeHost first(data_dir_, root_ / "home", std::make_shared<FakeApp>());
    ASSERT_TRUE(setup_application(first, dependencies()).has_value());
    application::repository::UiPreferences preferences;
    preferences.language = application::repository::LanguagePreference::ZhCn;
    ASSERT_TRUE(first.state().get<CoreApplication>()->preferences()->save_ui_preferences(preferences));
    ASSERT_TRUE(first.state().get<OpenStore>()->close());
  }
  for (const char* name : {"index.sqlite3", "index.sqlite3-wal", "index.sqlite3-shm"}) fs::remove(data_dir_ / name);
  write_database(data_dir_ / "index.sqlite3", 1, 42);
  auto app = std::make_shared<FakeApp>();
  FakeHost host(data_dir_, root_ / "home", app);
  ASSERT_TRUE(setup_application(host, dependencies(std::nullopt, {{"LANG", "C.UTF-8"}})).has_value());
  EXPECT_NE(host.state().get<CoreApplication>(), nullptr);
  EXPECT_TRUE(app->dialog_titles().empty());
  EXPECT_EQ(infrastructure::sqlite::testing::names_starting(data_dir_, "index.sqlite3.replaced-").size(), 1u);
  ASSERT_TRUE(host.state().get<OpenStore>()->close());
}

}  // namespace
}  // namespace vellumry::startup
