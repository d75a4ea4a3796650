/*
 * Checks how start-up deals with a store it cannot open: the error code is classified, dialogs are
 * shown in one of two languages, and the state files are deleted, moved aside or left alone. Pure
 * functions that classify codes and build dialogs are tested by value. The handlers run against a
 * FakeApp whose scripted answers pick the path, and real files in a temporary folder show what the
 * path did. The handlers are called directly and the outcome is read as soon as they return, so
 * these tests never wait. Failures that are hard to provoke on disk are injected through the
 * handlers' last parameter.
 */
#include "startup/incompatible_databases.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>

#include <gtest/gtest.h>

#include "startup/fake_app.hpp"

namespace vellumry::startup {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;

// Pins which codes lead to which handling. Only a newer or an unrecognized state database gets a
// handover of its own. The other version and identity conflicts share the alert, and plain open or
// rebuild failures, like an empty code, are not handed over at all.
TEST(IncompatibleDatabasesTest, ClassifiesStoreCodesInOrder) {
  struct Case {
    const char* code;
    DatabaseHandover handover;
  };
  const Case cases[] = {
      {"storage.state_database_created_by_newer_version", DatabaseHandover::NewerState},
      {"storage.state_database_unrecognized", DatabaseHandover::UnusableState},
      {"storage.index_database_created_by_newer_version", DatabaseHandover::CompatibilityAlert},
      {"storage.state_database_requires_migration", DatabaseHandover::CompatibilityAlert},
      {"storage.index_database_identity_mismatch", DatabaseHandover::CompatibilityAlert},
      {"storage.state_database_identity_mismatch", DatabaseHandover::CompatibilityAlert},
      {"storage.database_open_failed", DatabaseHandover::None},
      {"storage.index_database_rebuild_failed", DatabaseHandover::None},
      {"", DatabaseHandover::None},
  };
  // The code is streamed so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(classify_store_error(c.code), c.handover) << c.code;
}

// The code alone decides. A newer state file, or one that needs migration, still counts as
// readable, and an index mismatch says nothing against the state file. An identity mismatch or an
// unrecognized state file rules reading out.
TEST(IncompatibleDatabasesTest, TheStoredLanguageIsReadUnlessTheStateFileIsAnotherApplications) {
  EXPECT_TRUE(stored_language_readable("storage.state_database_created_by_newer_version"));
  EXPECT_TRUE(stored_language_readable("storage.state_database_requires_migration"));
  EXPECT_TRUE(stored_language_readable("storage.index_database_identity_mismatch"));
  EXPECT_FALSE(stored_language_readable("storage.state_database_identity_mismatch"));
  EXPECT_FALSE(stored_language_readable("storage.state_database_unrecognized"));
}

// Enter presses the default button: on the confirmation it must not delete the state database;
// on the question its affirmative button only quits. The reset stands on the right in both.
TEST(IncompatibleDatabasesTest, TheResetButtonStandsOnTheRightAndEnterNeverResets) {
  for (const auto language : {DialogLanguage::ZhCn, DialogLanguage::En}) {
    const auto question = newer_state_question_dialog(language).buttons;
    const auto confirmation = newer_state_confirmation_dialog(language).buttons;
    // Both must hold a value before they are dereferenced below, so this stops the test instead of
    // only recording a failure.
    ASSERT_TRUE(question && confirmation);
    EXPECT_EQ(question->default_button, shell::DefaultButton::Affirmative);
    // Second is the cancel label here, so Enter backs out of the reset.
    EXPECT_EQ(confirmation->default_button, shell::DefaultButton::Second);
    // Left to right: the question's reset is its second button, the confirmation's its affirmative one.
    EXPECT_EQ(question->order, shell::ButtonOrder::AffirmativeThenSecond);
    EXPECT_EQ(confirmation->order, shell::ButtonOrder::SecondThenAffirmative);
  }
}

TEST(IncompatibleDatabasesTest, DialogTexts) {
  const auto question = newer_state_question_dialog(DialogLanguage::ZhCn);
  EXPECT_EQ(question.kind, shell::MessageDialogKind::Warning);
  ASSERT_TRUE(question.buttons.has_value());
  EXPECT_EQ(question.buttons->ok_label, "退出并使用更新版本");
  EXPECT_EQ(question.buttons->cancel_label, "重置本地状态并继续");
  EXPECT_EQ(question.message,
            "本地状态由更新版本创建，当前版本无法安全打开。\n\n重置会清除设置和收藏；不会删除 Codex、Claude Code "
            "或 Antigravity 的原始会话文件。扫描授权会保留，启动后将自动更新本地会话。");
  const auto confirmation = newer_state_confirmation_dialog(DialogLanguage::ZhCn);
  EXPECT_EQ(confirmation.buttons->ok_label, "确认重置本地状态");
  EXPECT_EQ(confirmation.buttons->cancel_label, "取消");
  // The failure dialog carries no button set: the outcome is settled and there is nothing left to
  // choose.
  EXPECT_FALSE(reset_failed_dialog(DialogLanguage::ZhCn).buttons.has_value());
  EXPECT_EQ(reset_failed_dialog(DialogLanguage::ZhCn).kind, shell::MessageDialogKind::Error);
  // This code is not among those classified above, which shows that the alert puts whatever code
  // it is given at the end of its text, without a lookup.
  const auto alert = compatibility_alert_dialog("storage.x_database_identity_mismatch", DialogLanguage::ZhCn);
  EXPECT_FALSE(alert.buttons.has_value());
  EXPECT_EQ(alert.message,
            "本机数据库与当前版本不兼容。为保护设置和收藏，应用已停止启动，且不会修改或删除数据库。\n\n"
            "请改用创建该数据库的版本或更新版本。\n\n错误代码：storage.x_database_identity_mismatch");
}

// The English dialogs say what the Chinese ones say, with the same kinds and buttons.
TEST(IncompatibleDatabasesTest, EveryDialogHasItsEnglishForm) {
  const auto question = newer_state_question_dialog(DialogLanguage::En);
  EXPECT_EQ(question.title, "Local state cannot be opened safely");
  EXPECT_EQ(question.buttons->ok_label, "Quit and use the newer version");
  EXPECT_EQ(question.buttons->cancel_label, "Reset local state and continue");
  // Only the paragraph break is checked here, not the English wording.
  EXPECT_NE(question.message.find("\n\n"), std::string::npos);
  const auto confirmation = newer_state_confirmation_dialog(DialogLanguage::En);
  EXPECT_EQ(confirmation.title, "Confirm resetting the local state");
  EXPECT_EQ(confirmation.buttons->ok_label, "Reset local state");
  EXPECT_EQ(confirmation.buttons->cancel_label, "Cancel");
  EXPECT_EQ(reset_failed_dialog(DialogLanguage::En).title, "Resetting the local state failed");
  const auto alert = compatibility_alert_dialog("storage.index_database_identity_mismatch", DialogLanguage::En);
  EXPECT_EQ(alert.title, "The database cannot be opened safely");
  EXPECT_TRUE(alert.message.ends_with("\n\nError code: storage.index_database_identity_mismatch"));
  for (const auto language : {DialogLanguage::ZhCn, DialogLanguage::En}) {
    EXPECT_EQ(newer_state_question_dialog(language).kind, shell::MessageDialogKind::Warning);
    EXPECT_EQ(newer_state_confirmation_dialog(language).kind, shell::MessageDialogKind::Warning);
    EXPECT_EQ(reset_failed_dialog(language).kind, shell::MessageDialogKind::Error);
    // The kind and the missing buttons must not depend on the code, so any short string will do.
    EXPECT_EQ(compatibility_alert_dialog("c", language).kind, shell::MessageDialogKind::Error);
    EXPECT_FALSE(compatibility_alert_dialog("c", language).buttons.has_value());
  }
}

// Gives each test a folder of its own with a state database, one companion and an index. The files
// hold a single byte and are no real databases, which is enough because these tests look at
// whether files exist or move, not at what SQLite makes of them.
class NewerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. The folder is cleared first,
    // since an aborted run with the same id may have left files behind.
    dir_ = fs::temp_directory_path() / ("vellumry-newer-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // No -wal file is made, so the handling also meets a companion that does not exist.
    for (const char* name : {"state.sqlite3", "state.sqlite3-shm", "index.sqlite3"}) {
      std::ofstream(dir_ / name) << "x";
    }
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path state() const { return dir_ / "state.sqlite3"; }
  fs::path dir_;
};

TEST_F(NewerStateTest, QuittingOrCancellingChangesNoFile) {
  // Affirmative on dialog 1 quits; closing dialog 1 any other way leads to dialog 2, whose
  // cancel quits too.
  for (const auto& answers : {std::deque<bool>{true}, std::deque<bool>{false, false}}) {
    FakeApp app(answers);
    handle_newer_state_database(app, state(), DialogLanguage::ZhCn);
    EXPECT_EQ(app.exit_status, 1);
    EXPECT_FALSE(app.restarted);
    // Equal counts show that every scripted answer was asked for and that no further dialog
    // followed: one dialog for {true}, two for {false, false}.
    EXPECT_EQ(app.dialogs.size(), answers.size());
    EXPECT_TRUE(fs::exists(state()));
    EXPECT_TRUE(fs::exists(dir_ / "state.sqlite3-shm"));
  }
}

TEST_F(NewerStateTest, ConfirmedResetDeletesTheStateFilesAndRestarts) {
  // The first answer declines to quit, which leads to the confirmation, and the second confirms
  // the reset.
  FakeApp app({false, true});
  handle_newer_state_database(app, state(), DialogLanguage::ZhCn);
  EXPECT_TRUE(app.restarted);
  EXPECT_FALSE(app.exit_status.has_value());
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_FALSE(fs::exists(dir_ / "state.sqlite3-shm"));
  // The reset is limited to the state files, so the index survives it.
  EXPECT_TRUE(fs::exists(dir_ / "index.sqlite3"));
}

TEST_F(NewerStateTest, AFailedDeletionShowsTheResetFailedDialogAndQuits) {
  FakeApp app({false, true});
  std::vector<fs::path> attempted;
  // Stands in for the deletion step and notes each path in the order it is tried.
  handle_newer_state_database(app, state(), DialogLanguage::ZhCn, [&](const fs::path& path) -> std::expected<void, std::error_code> {
    attempted.push_back(path);
    // Only the log is refused. Other paths go to the real function, so the files on disk show how
    // far the deletion came.
    if (path.string().ends_with("-wal")) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    return remove_optional_file(path);
  });
  EXPECT_EQ(app.exit_status, 1);
  EXPECT_FALSE(app.restarted);
  // Question, confirmation and failure notice. The size is asserted first because the third entry
  // is read next.
  ASSERT_EQ(app.dialogs.size(), 3u);
  EXPECT_EQ(app.dialogs[2].title, "重置本地状态失败");
  // Deletion stops at the failure; what was deleted before stays deleted.
  EXPECT_EQ(attempted.size(), 2u);
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_TRUE(fs::exists(dir_ / "state.sqlite3-shm"));
}

TEST_F(NewerStateTest, RemoveOptionalFile) {
  // A missing file counts as success, so a reset does not fail over companions that were never
  // created.
  EXPECT_TRUE(remove_optional_file(dir_ / "missing").has_value());
  EXPECT_TRUE(remove_optional_file(dir_ / "index.sqlite3").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "index.sqlite3"));
  fs::create_directories(dir_ / "folder");
  // The folder is empty, and fs::remove would delete it. The function has to report an error and
  // leave it in place.
  EXPECT_FALSE(remove_optional_file(dir_ / "folder").has_value());
  EXPECT_TRUE(fs::exists(dir_ / "folder"));
}

// A state file that is not a database of ours: the same choice as for a newer version's, in
// the user's language, and a reset that keeps the file aside under the name the dialogs give.
TEST(UnusableStateTest, TheDialogsNameTheKeptFileAndNeverResetOnEnter) {
  for (const auto language : {DialogLanguage::ZhCn, DialogLanguage::En}) {
    // The name is passed in, so both dialogs can show the same one and the test can use a fixed
    // value.
    const auto question = unusable_state_question_dialog(language, "state.sqlite3.replaced-20261217T040000Z");
    const auto confirmation = unusable_state_confirmation_dialog(language, "state.sqlite3.replaced-20261217T040000Z");
    EXPECT_EQ(question.kind, shell::MessageDialogKind::Warning);
    // Both questions share a title and differ in their message, so the title alone does not tell
    // which handling ran.
    EXPECT_EQ(question.title, newer_state_question_dialog(language).title);
    EXPECT_NE(question.message.find("state.sqlite3.replaced-20261217T040000Z"), std::string::npos);
    EXPECT_NE(confirmation.message.find("state.sqlite3.replaced-20261217T040000Z"), std::string::npos);
    ASSERT_TRUE(question.buttons && confirmation.buttons);
    EXPECT_EQ(question.buttons->default_button, shell::DefaultButton::Affirmative);  // quit
    EXPECT_EQ(question.buttons->order, shell::ButtonOrder::AffirmativeThenSecond);
    EXPECT_EQ(confirmation.buttons->default_button, shell::DefaultButton::Second);  // cancel
  }
  // Unlike the newer-version question, this label does not send the user to another version.
  EXPECT_EQ(unusable_state_question_dialog(DialogLanguage::En, "k").buttons->ok_label, "Quit");
  EXPECT_EQ(unusable_state_question_dialog(DialogLanguage::ZhCn, "k").buttons->cancel_label, "重置本地状态并继续");
}

// Uses the same folder and files as the newer-state tests and adds a way to compare the whole
// folder before and after.
class UnusableStateFiles : public NewerStateTest {
 protected:
  // The names in the folder, sorted, with what lies under each.
  std::vector<std::string> listing() const {
    // A directory iterator gives no fixed order, so the names are sorted to make two listings
    // comparable. Only names are compared: changed contents would go unnoticed here.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(UnusableStateFiles, QuittingOrCancellingChangesNoFile) {
  const auto before = listing();
  for (const auto& answers : {std::deque<bool>{true}, std::deque<bool>{false, false}}) {
    FakeApp app(answers);
    handle_unusable_state_database(app, state(), DialogLanguage::En);
    EXPECT_EQ(app.exit_status, 1);
    EXPECT_FALSE(app.restarted);
    // Comparing the full listing also catches an added file, such as a copy kept aside although
    // the user never confirmed.
    EXPECT_EQ(listing(), before);
  }
}

TEST_F(UnusableStateFiles, AConfirmedResetKeepsTheFileAsideUnderTheNameShownAndRestarts) {
  // The log and the journal get different contents, so the checks at the end can tell whether each
  // one followed under its own suffix.
  std::ofstream(dir_ / "state.sqlite3-wal") << "log";
  std::ofstream(dir_ / "state.sqlite3-journal") << "journal";
  FakeApp app({false, true});
  handle_unusable_state_database(app, state(), DialogLanguage::En);
  EXPECT_TRUE(app.restarted);
  EXPECT_FALSE(app.exit_status.has_value());
  ASSERT_EQ(app.dialogs.size(), 2u);
  std::string kept;
  for (const auto& name : listing()) {
    // The database and its companions share this prefix, so the suffixes are excluded to find the
    // bare name the dialogs show.
    if (name.starts_with("state.sqlite3.replaced-") && !name.ends_with("-wal") && !name.ends_with("-journal")) {
      kept = name;
    }
  }
  ASSERT_FALSE(kept.empty());
  // The second dialog is the confirmation: the name the user agreed to must be the one found on
  // disk.
  EXPECT_NE(app.dialogs[1].message.find(kept), std::string::npos) << app.dialogs[1].message;
  // The exact list also shows what is gone. Five files went in and four remain, because the -shm
  // file is neither left beside the old place nor kept under the new name.
  EXPECT_EQ(listing(), (std::vector<std::string>{"index.sqlite3", kept, kept + "-journal", kept + "-wal"}));
  std::ifstream in(dir_ / (kept + "-wal"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "log");
  std::ifstream journal(dir_ / (kept + "-journal"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(journal), {}), "journal");
}

// Whatever lies there is moved as it is: a folder with its contents, a link without its target.
TEST_F(UnusableStateFiles, TheSetAsideMovesAnythingWithoutFollowingOrOpeningIt) {
  // The fixture's files are cleared so that each case can put its own kind of entry at the state
  // path.
  fs::remove(state());
  fs::remove(dir_ / "state.sqlite3-shm");
  const fs::path outside = dir_ / "outside";
  std::ofstream(outside) << "elsewhere";
  // Each kind exposes a different shortcut. A folder cannot be moved by copying bytes, opening a
  // fifo to read would normally block without a writer, and following the link would touch the
  // file it points to.
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"folder", [&] { fs::create_directory(state()); std::ofstream(state() / "inside") << "x"; }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(state().c_str(), 0600), 0); }},
      {"link", [&] { fs::create_symlink(outside, state()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const fs::path kept = dir_ / (std::string("kept-") + c.name);
    ASSERT_TRUE(set_state_database_aside(state(), kept));
    // symlink_status looks at the entry itself. A plain exists would follow the link and answer
    // for its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(state())));
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept)));
    // Never over a file that is there.
    c.make();
    // The source is back but the kept name is now taken, so the move must fail and leave the
    // source where it is.
    EXPECT_FALSE(set_state_database_aside(state(), kept));
    EXPECT_TRUE(fs::exists(fs::symlink_status(state())));
    // Clears the path again, because the next case creates its entry in the same place.
    fs::remove_all(state());
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "kept-folder"));
  EXPECT_TRUE(fs::exists(dir_ / "kept-folder" / "inside"));
  EXPECT_TRUE(fs::is_fifo(dir_ / "kept-fifo"));
  // The link still holds its old target text, and the target's contents are checked after it, so
  // neither was rewritten.
  EXPECT_EQ(fs::read_symlink(dir_ / "kept-link"), outside);
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "elsewhere");
}

// A log or a journal left beside the new state database would be applied to it or deleted: the
// database stays with them, and what moved comes back.
TEST_F(UnusableStateFiles, ADatabaseWhoseLogCannotFollowStaysWhereItWas) {
  std::ofstream(dir_ / "state.sqlite3-wal") << "log";
  std::ofstream(dir_ / "state.sqlite3-journal") << "journal";
  // Each round blocks one target name: that of the log, of the journal, or of the database itself.
  // The outcome must be the same wherever in the sequence the move fails.
  for (const char* in_the_way : {"kept-wal", "kept-journal", "kept"}) {
    SCOPED_TRACE(in_the_way);
    std::ofstream(dir_ / in_the_way) << "in the way";
    // Taken after the blocking file is made, so that file belongs to the expected listing and must
    // survive too.
    const auto before = listing();
    EXPECT_FALSE(set_state_database_aside(state(), dir_ / "kept"));
    EXPECT_EQ(listing(), before);
    // Removed so that the next round has exactly one obstacle.
    fs::remove(dir_ / in_the_way);
  }
}

TEST_F(UnusableStateFiles, AFailedSetAsideShowsTheResetFailedDialogAndQuits) {
  const auto before = listing();
  FakeApp app({false, true});
  // This replacement refuses without touching the disk, so an unchanged listing shows that the
  // handler itself does not move or delete anything as a fallback.
  handle_unusable_state_database(app, state(), DialogLanguage::ZhCn, [](const fs::path&, const fs::path&) {
    return std::expected<void, std::error_code>(std::unexpected(std::make_error_code(std::errc::permission_denied)));
  });
  EXPECT_EQ(app.exit_status, 1);
  EXPECT_FALSE(app.restarted);
  // The order matters as well as the titles: the failure is reported only after the question and
  // the confirmation.
  EXPECT_EQ(app.dialog_titles(), (std::vector<std::string>{"无法安全打开本地状态", "确认重置本地状态", "重置本地状态失败"}));
  EXPECT_EQ(listing(), before);
}

TEST(CompatibilityAlertTest, ShowsTheCodeAndQuitsWithStatusOne) {
  // The script is empty, so the alert is answered with false. The process must still end with
  // status 1, since the alert offers no choice.
  FakeApp app;
  show_compatibility_alert(app, "storage.index_database_identity_mismatch", DialogLanguage::En);
  EXPECT_EQ(app.exit_status, 1);
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs[0].kind, shell::MessageDialogKind::Error);
}

}  // namespace
}  // namespace vellumry::startup
