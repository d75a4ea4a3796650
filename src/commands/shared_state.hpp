// SharedState: the services the set-up code registers for the commands, one value per type.
// Quick commands use a registered value in place; asynchronous commands copy it (a copy shares
// the service's state by reference count). Registration happens before the first command
// arrives; lookups may come from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

namespace vellumry::commands {

class SharedState {
 public:
  // Registers `value` as the one value of its type. False, and nothing changes, when a value of
  // that type is registered already.
  template <typename T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)))
        .second;
  }

  // The registered value of type T, or null when none is.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace vellumry::commands
