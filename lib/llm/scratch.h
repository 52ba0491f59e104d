// The per-run scratch store of the agent loop: at most one value per type,
// shared by every hook of the run.
//
// Thread-safe: each access takes the store's lock for that access only, so
// hooks of concurrent tool calls may use it at once.
#ifndef TOLVO_LIB_LLM_SCRATCH_H_
#define TOLVO_LIB_LLM_SCRATCH_H_

#include <any>
#include <mutex>
#include <optional>
#include <typeindex>
#include <unordered_map>

namespace tolvo::llm {

class ScratchStore {
 public:
  // A copy of the entry of type T, if present.
  template <class T>
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(typeid(T));
    if (it == entries_.end()) return std::nullopt;
    return std::any_cast<const T&>(it->second);
  }

  // Stores `value`, replacing an entry of the same type.
  template <class T>
  void put(T value) {
    std::lock_guard lock(mu_);
    entries_[typeid(T)] = std::move(value);
  }

  // Removes the entry of type T and returns it.
  template <class T>
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    auto it = entries_.find(typeid(T));
    if (it == entries_.end()) return std::nullopt;
    T value = std::any_cast<T&&>(std::move(it->second));
    entries_.erase(it);
    return value;
  }

  template <class T>
  bool contains() const {
    std::lock_guard lock(mu_);
    return entries_.contains(typeid(T));
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> entries_;
};

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_SCRATCH_H_
