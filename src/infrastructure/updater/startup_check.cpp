/*
 * Starts a detached thread that sleeps for the delay and then runs one update check; service and
 * app move into it, so it keeps them alive.
 */
#include "infrastructure/updater/startup_check.hpp"

#include <pthread.h>

#include <exception>
#include <string>
#include <thread>

namespace vellumry::infrastructure::updater {

bool start_startup_check_thread(UpdaterService service, std::shared_ptr<UpdaterAppHandle> app,
                                std::chrono::nanoseconds delay) {
  if (!app) return false;
  try {
    std::thread worker([service = std::move(service), app = std::move(app), delay]() mutable {
      // Linux refuses thread names over 15 bytes, so this sets updater-startup.
      const std::string os_name(kStartupCheckThreadName.substr(0, 15));
      pthread_setname_np(pthread_self(), os_name.c_str());
      std::this_thread::sleep_for(delay);
      try {
        service.run_startup_check(*app);
      } catch (...) {
        // Nothing may escape a thread; the check records its own failures.
      }
    });
    // Destroying a thread that is still joinable would terminate the process.
    worker.detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vellumry::infrastructure::updater
