/*
 * Turns the error text of a failed start into the dialog the user sees. The text is searched for a
 * few fixed phrases to find a cause, and the cause picks one piece of advice in the requested
 * language. The original text always follows the advice, so an unrecognised error still reaches
 * the user in full.
 */
#include "startup/start_failure.hpp"

#include <string>

#include "domain/contracts/error.hpp"

namespace vellumry::startup {
namespace {

enum class StartCause { DiskFull, Permission, Io, Other };

// The store's messages name the cause in the same words wherever the failure met it.
StartCause cause_named_in(std::string_view text) {
  // The first phrase found wins, so a text naming both a full disk and a refused permission gets
  // the disk-full advice. The match is exact, case included: a reworded store message would fall
  // through to Other.
  if (text.find(domain::contracts::kDiskFullMessage) != std::string_view::npos) return StartCause::DiskFull;
  if (text.find("with this user's permissions") != std::string_view::npos) return StartCause::Permission;
  if (text.find("could not be read or written") != std::string_view::npos) return StartCause::Io;
  return StartCause::Other;
}

}  // namespace

shell::MessageDialog start_failure_dialog(DialogLanguage language, std::string_view text) {
  const StartCause cause = cause_named_in(text);
  if (language == DialogLanguage::En) {
    std::string advice;
    switch (cause) {
      case StartCause::DiskFull:
        advice = "The disk holding the local data is full. Free some space on it, then start Vellumry again.";
        break;
      case StartCause::Permission:
        advice = "The local data cannot be read or written with this user's permissions. Make sure the "
                 "application data folder belongs to you, then start Vellumry again.";
        break;
      case StartCause::Io:
        advice = "The disk holding the local data could not be read or written. Check the disk, then start "
                 "Vellumry again.";
        break;
      case StartCause::Other:
        advice = "The local data could not be opened, so Vellumry has stopped starting.";
        break;
    }
    return {"Vellumry could not start", advice + "\n\nError: " + std::string(text), shell::MessageDialogKind::Error,
            std::nullopt};
  }
  // Reached for every language but En, so a further DialogLanguage value would get this Chinese
  // text unless it had its own branch.
  std::string advice;
  switch (cause) {
    case StartCause::DiskFull: advice = "存放本地数据的磁盘已满。请释放一些空间后再启动 Vellumry。"; break;
    case StartCause::Permission:
      advice = "当前用户的权限无法读写本地数据。请确认应用数据目录属于你后再启动 Vellumry。";
      break;
    case StartCause::Io: advice = "无法读写存放本地数据的磁盘。请检查磁盘后再启动 Vellumry。"; break;
    case StartCause::Other: advice = "无法打开本地数据，Vellumry 已停止启动。"; break;
  }
  return {"Vellumry 无法启动", advice + "\n\n错误：" + std::string(text), shell::MessageDialogKind::Error,
          std::nullopt};
}

}  // namespace vellumry::startup
