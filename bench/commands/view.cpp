// vellumry-bench view --home HOME --data DIR SESSION_ID: one on-demand parse of a session that a
// scan stored in DIR, as opening it in the viewer does: its source file found again below the
// product's root and parsed whole by its adapter. Then the answers written from that parse: the
// whole view, the viewer's opening (outline and first window) and one window from the middle,
// each with its size and the time to write it.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "application/scanning/session_view_parsing.hpp"
#include "application/session_library/session_view_window.hpp"
#include "bench_registry.hpp"
#include "bench_util.hpp"
#include "infrastructure/sqlite/database/database.hpp"
#include "infrastructure/sqlite/database/folder_lock.hpp"
#include "infrastructure/sqlite/repository/repository.hpp"

namespace vellumry::bench {
namespace {

namespace fs = std::filesystem;

int run_view(std::span<const std::string> args) {
  std::optional<fs::path> home;
  std::optional<fs::path> data;
  std::optional<std::string> session_id;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--home" && i + 1 < args.size()) home = args[++i];
    else if (args[i] == "--data" && i + 1 < args.size()) data = args[++i];
    else if (!session_id) session_id = args[i];
    else {
      std::fprintf(stderr, "unexpected argument %s\n", args[i].c_str());
      return 2;
    }
  }
  if (!home || !data || !session_id) {
    std::fprintf(stderr, "usage: view --home HOME --data DIR SESSION_ID\n");
    return 2;
  }
  auto lock = infrastructure::sqlite::DataFolderLock::acquire(*data);
  if (!lock) {
    std::printf("{\"messages\":0,\"seconds\":0,\"error\":%s}\n", json_quote(lock.error().code).c_str());
    return 1;
  }
  auto database = infrastructure::sqlite::SqliteDatabase::open(*data / "state.sqlite3",
                                                               *data / "index.sqlite3");
  if (!database) {
    std::printf("{\"messages\":0,\"seconds\":0,\"error\":%s}\n", json_quote(database.error().code).c_str());
    return 1;
  }
  infrastructure::sqlite::SqliteRepository repository(std::move(*database));
  const auto roots = application::LocalSourceRoots::under_home(*home);
  Stopwatch watch;
  auto view = application::parse_session_view_on_demand(repository, roots,
                                                         domain::contracts::SessionId(*session_id));
  const double seconds = watch.seconds();
  std::size_t messages = 0;
  std::string error = "null";
  if (!view) error = json_quote(view.error().code);
  else if (!view->has_value()) error = json_quote("not_found");
  else messages = (*view)->observation.messages.size();
  // The viewer's first answer asks for this many messages, each later one for this many.
  constexpr std::uint64_t kFirstWindow = 60;
  constexpr std::uint64_t kWindow = 100;
  std::string answers;
  if (messages > 0) {
    namespace library = application::session_library;
    auto shared = std::make_shared<const library::SessionView>(std::move(**view));
    auto timed = [&answers](const char* name, auto&& write) {
      Stopwatch written;
      const std::string text = write();
      char line[160];
      std::snprintf(line, sizeof line, ",\"%s_bytes\":%zu,\"%s_seconds\":%.3f", name, text.size(), name,
                    written.seconds());
      answers += line;
    };
    timed("whole_view", [&] { return domain::contracts::to_json_text(*shared); });
    timed("opening", [&] { return domain::contracts::to_json_text(library::SessionViewOpening{shared, kFirstWindow}); });
    timed("window", [&] {
      return domain::contracts::to_json_text(library::MessageWindow{shared, messages / 2, kWindow});
    });
  }
  std::printf("{\"messages\":%zu,\"seconds\":%.3f,\"error\":%s%s,\"peak_rss_kb\":%llu}\n", messages,
              seconds, error.c_str(), answers.c_str(), static_cast<unsigned long long>(peak_rss_kb()));
  return view ? 0 : 1;
}

const BenchCommandRegistration registration("view", "--home HOME --data DIR SESSION_ID", run_view);

}  // namespace
}  // namespace vellumry::bench
