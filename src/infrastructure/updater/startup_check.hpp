// The one automatic update check per process start: a thread "updater-startup-check" that
// waits, then runs one check and ends. Its starter does not wait for it.
#pragma once

#include <chrono>
#include <memory>

#include "infrastructure/updater/updater_service.hpp"
#include "infrastructure/updater/updater_settings.hpp"

namespace vellumry::infrastructure::updater {

// The thread's name in our code; the OS keeps 15 bytes of it.
inline constexpr std::string_view kStartupCheckThreadName = "updater-startup-check";

// Starts the detached thread, which owns `service` (a copy sharing the state) and `app`.
// Returns false when no thread could be started; then no check runs.
bool start_startup_check_thread(UpdaterService service, std::shared_ptr<UpdaterAppHandle> app,
                                std::chrono::nanoseconds delay = kStartupCheckDelay);

}  // namespace vellumry::infrastructure::updater
