// Test doubles of the shell's seams: an application handle that records every pushed event,
// and a scripted update plug-in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/updater/update_plugin.hpp"

namespace vellumry::tests::updater {

namespace up = vellumry::infrastructure::updater;

class RecordingApp : public up::UpdaterAppHandle {
 public:
  bool emit_event(std::string_view name, std::string_view payload) override {
    std::lock_guard guard(mutex_);
    names_.emplace_back(name);
    payloads_.push_back(nlohmann::json::parse(payload));
    changed_.notify_all();
    if (throw_on_push) throw std::runtime_error("window gone");
    return !fail_push;
  }

  std::expected<std::unique_ptr<up::PluginUpdater>, up::UpdatePluginFailure> build_plugin_updater()
      override {
    if (!plugin) return std::unexpected(up::UpdatePluginFailure{"none"});
    return plugin();
  }

  void restart() override { ++restarts; }

  std::vector<nlohmann::json> events() const {
    std::lock_guard guard(mutex_);
    return payloads_;
  }
  std::vector<std::string> event_names() const {
    std::lock_guard guard(mutex_);
    return names_;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(event.at("phase").get<std::string>());
    return out;
  }
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return payloads_.size() >= count; });
  }

  bool fail_push = false;
  bool throw_on_push = false;
  int restarts = 0;
  std::function<std::expected<std::unique_ptr<up::PluginUpdater>, up::UpdatePluginFailure>()> plugin;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
  std::vector<nlohmann::json> payloads_;
};

// What a scripted update does when downloaded or installed; shared by every copy of a handle.
struct UpdateScript {
  std::string version = "0.9.0";
  std::optional<std::string> notes = "Faster search";
  nlohmann::json raw = nlohmann::json::object();
  // Pieces delivered in order; before each, the hook runs (tests advance a fake clock there).
  std::vector<std::uint64_t> pieces = {4, 4};
  std::optional<std::uint64_t> total = 8;
  std::function<void(std::size_t piece_index)> before_piece;
  bool download_fails = false;
  // The signature the update endpoint gives for the package (none: an unsigned package), made
  // over the bytes the pieces form; `tamper` changes one delivered byte after signing.
  std::function<std::optional<std::string>(const std::vector<std::uint8_t>&)> sign;
  bool tamper = false;
  bool install_fails = false;
  std::function<void()> during_install;
  int downloads = 0;
  int installs = 0;
  std::vector<std::uint8_t> installed_bytes;

  // Piece i is `pieces[i]` bytes of the value i.
  std::vector<std::uint8_t> package() const {
    std::vector<std::uint8_t> bytes;
    for (std::size_t index = 0; index < pieces.size(); ++index) {
      bytes.insert(bytes.end(), pieces[index], static_cast<std::uint8_t>(index));
    }
    return bytes;
  }
};

class ScriptedHandle : public up::UpdateHandle {
 public:
  explicit ScriptedHandle(std::shared_ptr<UpdateScript> script) : script_(std::move(script)) {}
  std::unique_ptr<up::UpdateHandle> copy() const override {
    return std::make_unique<ScriptedHandle>(script_);
  }
  std::string version() const override { return script_->version; }
  std::optional<std::string> notes() const override { return script_->notes; }
  domain::contracts::JsonValue raw_release() const override {
    return domain::contracts::JsonValue(script_->raw);
  }
  std::optional<std::string> signature() const override {
    if (!script_->sign) return std::nullopt;
    return script_->sign(script_->package());
  }
  // Delivers the bytes as received, without judging the signature: that is the updater's job.
  std::expected<std::vector<std::uint8_t>, up::UpdatePluginFailure> download(
      const up::DownloadChunkCallback& on_piece) override {
    ++script_->downloads;
    for (std::size_t index = 0; index < script_->pieces.size(); ++index) {
      if (script_->before_piece) script_->before_piece(index);
      on_piece(script_->pieces[index], script_->total);
    }
    if (script_->download_fails) return std::unexpected(up::UpdatePluginFailure{"connection reset"});
    std::vector<std::uint8_t> package = script_->package();
    if (script_->tamper && !package.empty()) package.back() ^= 0x01;
    return package;
  }
  std::expected<void, up::UpdatePluginFailure> install(std::span<const std::uint8_t> package) override {
    ++script_->installs;
    script_->installed_bytes.assign(package.begin(), package.end());
    if (script_->during_install) script_->during_install();
    if (script_->install_fails) return std::unexpected(up::UpdatePluginFailure{"disk full"});
    return {};
  }

 private:
  std::shared_ptr<UpdateScript> script_;
};

// A plug-in updater that reports the scripted update (or none, or a failure).
class ScriptedUpdater : public up::PluginUpdater {
 public:
  enum class Answer { Update, NoUpdate, Failure };
  ScriptedUpdater(Answer answer, std::shared_ptr<UpdateScript> script)
      : answer_(answer), script_(std::move(script)) {}
  std::expected<std::unique_ptr<up::UpdateHandle>, up::UpdatePluginFailure> check() override {
    switch (answer_) {
      case Answer::Update: return std::make_unique<ScriptedHandle>(script_);
      case Answer::NoUpdate: return std::unique_ptr<up::UpdateHandle>{};
      case Answer::Failure: break;
    }
    return std::unexpected(up::UpdatePluginFailure{"gateway down"});
  }

 private:
  Answer answer_;
  std::shared_ptr<UpdateScript> script_;
};

}  // namespace vellumry::tests::updater
