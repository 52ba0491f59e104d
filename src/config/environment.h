// Environment: a read-only table of environment variables. The binaries
// capture the process's own once at start-up, after the .env file is merged
// (current()), and load their settings from it; child processes inherit
// from it. Tests build one from a list instead of setting the process
// environment.
//
// Immutable once built: any thread may read it.
#ifndef TOLVO_SRC_CONFIG_ENVIRONMENT_H_
#define TOLVO_SRC_CONFIG_ENVIRONMENT_H_

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvo::config {

class Environment {
 public:
  using Vars = std::map<std::string, std::string, std::less<>>;

  Environment() = default;  // no variables
  explicit Environment(Vars vars) : vars_(std::move(vars)) {}
  Environment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  // The process's environment as it is now.
  static Environment current();

  // The variable's bytes when set.
  std::optional<std::string> raw(std::string_view name) const;
  // The variable's value when set and valid UTF-8.
  std::optional<std::string> utf8(std::string_view name) const;

  // A copy with `name` set to `value`, or removed when `value` is nullopt.
  Environment with(std::string_view name, std::optional<std::string> value) const;

  const Vars& vars() const { return vars_; }

 private:
  Vars vars_;
};

}  // namespace tolvo::config

#endif  // TOLVO_SRC_CONFIG_ENVIRONMENT_H_
