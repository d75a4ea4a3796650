#include "app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "application/core_application.hpp"
#include "application/scanning/source_scanning.hpp"
#include "commands/async_runtime.hpp"
#include "commands/command_arguments.hpp"
#include "commands/dispatcher.hpp"
#include "commands/shared_state.hpp"
#include "domain/contracts/store_wait.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/path_resolver.hpp"
#include "shell/shell_config.hpp"
#include "shell/write_scope.hpp"
#include "startup/restart.hpp"
#include "startup/setup_application.hpp"

namespace vellumry {
namespace {

constexpr std::size_t kRecordThreadStack = 8 * 1024 * 1024;
// The most the end of the program waits for the store.
constexpr std::chrono::milliseconds kExitStoreWait{1500};

[[noreturn]] void fatal(const std::string& line) {
  std::cerr << line << "\n";
  std::cerr.flush();
  std::_Exit(101);
}

struct RecordJob {
  const shell::EmbeddedAssetTable* assets = nullptr;
  std::optional<std::expected<shell::ShellStartupRecord, std::string>> result;
};

void* build_record(void* data) {
  auto& job = *static_cast<RecordJob*>(data);
  try {
    job.result = shell::build_startup_record(*job.assets);
  } catch (...) {
    fatal("the generated start-up record panicked while it was being built");
  }
  return nullptr;
}

// The record is built on its own thread with an 8 MiB stack; nothing overlaps with it.
shell::ShellStartupRecord startup_record() {
  RecordJob job{&shell::embedded_asset_table(), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kRecordThreadStack);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, build_record, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  pthread_setname_np(thread, "shell-config");
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    fatal("the start-up record could not be built: " + (job.result ? job.result->error() : std::string("no result")));
  }
  return std::move(**job.result);
}

// The application under set-up, as the set-up hook sees the shell.
class ShellSetupHost final : public startup::SetupHost {
 public:
  ShellSetupHost(shell::DesktopShell& shell, commands::SharedState& state) : shell_(shell), state_(state) {}

  std::expected<std::filesystem::path, std::string> app_data_dir() override {
    auto dir = resolver_.app_data_dir(shell::kApplicationIdentifier);
    if (!dir) return std::unexpected(dir.error().text);
    return *dir;
  }
  std::expected<std::filesystem::path, std::string> home_dir() override {
    auto dir = resolver_.home_dir();
    if (!dir) return std::unexpected(dir.error().text);
    return *dir;
  }
  void hide_window(std::string_view label) override { shell_.hide_window(label); }
  commands::SharedState& state() override { return state_; }
  std::shared_ptr<shell::AppHandle> app_handle() override { return shell_.app_handle(); }

 private:
  shell::DesktopShell& shell_;
  commands::SharedState& state_;
  shell::PathResolver resolver_;
};

// The single exports' writes go through the shell's write scope, as the page's own writes do. The
// shell outlives every pool task: the process ends without destroying it.
class ShellChosenFileWriter final : public commands::ChosenFileWriter {
 public:
  explicit ShellChosenFileWriter(const shell::DesktopShell& shell) : shell_(shell) {}
  std::expected<void, std::string> write(const std::string& path,
                                         std::span<const std::uint8_t> bytes) const override {
    return shell_.write_chosen_file(path, bytes);
  }
  std::expected<domain::contracts::HeldFolder, domain::contracts::StructuredError> admit_output_folder(
      const std::string& folder) const override {
    return shell_.admit_output_folder(folder);
  }
  std::expected<void, domain::contracts::StructuredError> check_output_folder(
      const domain::contracts::HeldFolder& folder) const override {
    return shell_.check_output_folder(folder);
  }

 private:
  const shell::DesktopShell& shell_;
};

// Nothing the page asks for is written into the program's data folder or the agents' folders,
// wherever the user points a dialog: known before the page can ask for anything.
void protect_program_folders(shell::DesktopShell& shell, startup::SetupHost& host) {
  std::vector<std::filesystem::path> folders;
  if (auto data = host.app_data_dir()) folders.push_back(std::move(*data));
  if (auto home = host.home_dir()) {
    const auto claude_config_dir = shell::process_environment("CLAUDE_CONFIG_DIR");
    const auto roots = application::LocalSourceRoots::under_home(
        *home, claude_config_dir ? std::optional<std::string_view>(*claude_config_dir) : std::nullopt);
    const std::filesystem::path read[] = {roots.codex_root, roots.antigravity_root, roots.claude_code_root};
    for (auto& folder : shell::agent_folders(read, *home)) folders.push_back(std::move(folder));
  }
  shell.protect_folders(folders);
}

bool environment_flag(const char* name) {
  const auto value = shell::process_environment(name);
  return value && *value == "1";
}

}  // namespace

void run(int argc, char** argv) {
  // Before any thread exists: a restart through the running image must not leave it named "exe".
  startup::restore_program_name();
  auto record = startup_record();

  shell::ShellOptions options;
  options.smoke_test = environment_flag("VELLUMRY_SMOKE_TEST");
  // End-to-end tests start the program through WebKitWebDriver with this set; nothing else does.
  options.automation = environment_flag("VELLUMRY_AUTOMATION");
  // Kept as it came: a restart runs the program again with exactly this command line.
  std::vector<std::string> command_line(argv, argv + argc);
  auto shell = shell::DesktopShell::create(std::move(record), std::move(options));
  if (!shell) fatal("failed to run Vellumry: " + shell.error());

  auto runtime = commands::AsyncRuntime::create();
  if (!runtime) fatal("failed to run Vellumry: the async runtime could not start");
  auto state = std::make_shared<commands::SharedState>();
  commands::CommandDispatcher dispatcher(commands::DispatcherContext{
      state, runtime, (*shell)->app_handle(), nullptr, std::make_shared<ShellChosenFileWriter>(**shell)});

  (*shell)->set_command_handler(
      [dispatcher](std::string_view name, std::string args_json, shell::CommandResponder respond) {
        return dispatcher.dispatch_command(name, commands::CommandArguments::json_text(args_json),
                                           [respond = std::move(respond)](commands::CommandAnswer answer) {
                                             respond(answer.resolved, std::move(answer.json));
                                           });
      });
  ShellSetupHost host(**shell, *state);
  (*shell)->set_setup_hook([&host, &shell] {
    protect_program_folders(**shell, host);
    return startup::setup_application(host);
  });

  // At exit as before a restart, the data folder is left with whole databases: without a
  // close, what was written since the last checkpoint stays in the write-ahead logs. A scan under
  // way is recorded as stopped by the exit first. Neither waits for the store without bound: a
  // scan may hold it for one operation after another, and the program must end all the same.
  auto close_store = [&state] {
    const auto deadline = std::chrono::steady_clock::now() + kExitStoreWait;
    if (const auto core = state->get<application::CoreApplication>()) {
      domain::contracts::StoreWaitBound bound(kExitStoreWait / 2);
      core->end_tasks_for_exit();
    }
    const auto store = state->get<startup::OpenStore>();
    if (!store) return;
    if (auto closed = store->close(deadline); !closed) std::cerr << closed.error().to_string() << "\n";
  };
  const int status = (*shell)->run();
  if ((*shell)->restart_requested()) {
    std::_Exit(startup::restart_program(std::move(command_line), startup::RestartSteps{close_store}, std::cerr));
  }
  // Detached workers (scans, exports, the update check) may still use the store: the close
  // waits for the operation in progress, and their later ones fail. Ending the process here,
  // without running destructors under them, is the clean way out.
  close_store();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace vellumry
