/*
 * Turns a status snapshot into JSON text: to_json_text creates the writer, the snapshot overload
 * writes the outer object, and the other overloads fill in its nested values. Phase and method go
 * out as fixed words, so changing a word changes what the interface receives.
 */
#include "infrastructure/updater/updater_types.hpp"

namespace vellumry::infrastructure::updater {

using domain::contracts::JsonTextWriter;

std::string_view to_string(UpdaterPhase phase) {
  switch (phase) {
    case UpdaterPhase::Idle: return "idle";
    case UpdaterPhase::Checking: return "checking";
    case UpdaterPhase::Available: return "available";
    case UpdaterPhase::Downloading: return "downloading";
    case UpdaterPhase::Downloaded: return "downloaded";
    case UpdaterPhase::Installing: return "installing";
  }
  // Reached only by a value outside the enumerators. With no default label, the compiler can warn
  // when a new phase has no word.
  return "idle";
}

std::string_view to_string(UpdateInstallationMethod method) {
  switch (method) {
    case UpdateInstallationMethod::BuiltIn: return "built_in";
    case UpdateInstallationMethod::Website: return "website";
  }
  return "website";
}

void write_json(JsonTextWriter& writer, UpdaterPhase phase) { writer.string(to_string(phase)); }

void write_json(JsonTextWriter& writer, UpdateInstallationMethod method) {
  writer.string(to_string(method));
}

void write_json(JsonTextWriter& writer, const UpdateInfo& info) {
  using domain::contracts::write_json;
  writer.begin_object();
  writer.key("version").string(info.version);
  writer.key("notes");
  write_json(writer, info.notes);
  writer.key("notes_zh");
  write_json(writer, info.notes_zh);
  writer.key("pub_date");
  write_json(writer, info.pub_date);
  writer.key("size");
  write_json(writer, info.size);
  writer.end_object();
}

// A transfer that has just begun gives {"downloaded_bytes":0,"total_bytes":null}.
void write_json(JsonTextWriter& writer, const DownloadProgress& progress) {
  using domain::contracts::write_json;
  writer.begin_object();
  writer.key("downloaded_bytes").number(progress.downloaded_bytes);
  writer.key("total_bytes");
  write_json(writer, progress.total_bytes);
  writer.end_object();
}

void write_json(JsonTextWriter& writer, const UpdaterSnapshot& snapshot) {
  using domain::contracts::write_json;
  writer.begin_object();
  writer.key("current_version").string(snapshot.current_version);
  writer.key("installation_method");
  // The using-declaration above hides this namespace's overloads from ordinary lookup; this one is
  // found through the namespace of its argument type.
  write_json(writer, snapshot.installation_method);
  writer.key("phase");
  write_json(writer, snapshot.phase);
  writer.key("checked_at_ms");
  write_json(writer, snapshot.checked_at_ms);
  writer.key("up_to_date").boolean(snapshot.up_to_date);
  writer.key("update");
  write_json(writer, snapshot.update);
  writer.key("download_progress");
  write_json(writer, snapshot.download_progress);
  writer.key("error_code");
  write_json(writer, snapshot.error_code);
  writer.end_object();
}

std::string to_json_text(const UpdaterSnapshot& snapshot) {
  JsonTextWriter writer;
  write_json(writer, snapshot);
  // Taking the text consumes the writer, so this must be its last use.
  return std::move(writer).take();
}

}  // namespace vellumry::infrastructure::updater
