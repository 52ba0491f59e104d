// Tests: one variable of the process environment set (or removed) while the
// object lives, then restored. Only for what a child process inherits or
// libc reads; code under test takes a config::Environment instead.
//
// Not thread-safe: the process environment is shared; use it where no other
// thread of the test reads the environment.
#ifndef TOLVO_SRC_CONFIG_TESTING_SCOPED_ENV_H_
#define TOLVO_SRC_CONFIG_TESTING_SCOPED_ENV_H_

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace tolvo::config::testing {

class ScopedEnv {
 public:
  // `value` nullopt removes the variable.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tolvo::config::testing

#endif  // TOLVO_SRC_CONFIG_TESTING_SCOPED_ENV_H_
