// What the host doubles' main() functions share: their command line, the
// JSON file that scripts them, and running until SIGINT or SIGTERM.
//
//   HostArgs args = *parse_host_args(argc, argv, "--script");
//   StopSignals stop;  // before any thread starts
//   ... start the double, print its url ...
//   stop.wait();
//
// Called from main() only; nothing here is thread-safe.
#ifndef TOLVO_TESTS_SUPPORT_HTTP_CORE_HOST_MAIN_H_
#define TOLVO_TESTS_SUPPORT_HTTP_CORE_HOST_MAIN_H_

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvo::http_core {

struct HostArgs {
  std::optional<std::string> script;  // the value of the script flag
  std::optional<std::string> state_file;
  std::optional<std::string> record;
};

// `[{script_flag} FILE] [--state-file PATH] [--record FILE]` in any order;
// none on anything else, or on a flag without its value.
std::optional<HostArgs> parse_host_args(int argc, char** argv, std::string_view script_flag);

// Says what is wrong with a script, or none when it is valid.
using ScriptCheck = std::function<std::optional<std::string>(const nlohmann::ordered_json&)>;

// The JSON at `path` once `check` accepts it. Otherwise writes
// "{program}: {path}: {reason}" to stderr ("cannot be read", "not JSON" or
// what `check` said) and returns none.
std::optional<nlohmann::ordered_json> read_script(std::string_view program, const std::string& path,
                                                  const ScriptCheck& check);

// Blocks SIGINT and SIGTERM for this thread and every thread it starts
// later, so that `wait` receives them: construct before starting any thread.
class StopSignals {
 public:
  StopSignals();
  // Returns once SIGINT or SIGTERM arrives.
  void wait() const;

 private:
  sigset_t signals_;
};

}  // namespace tolvo::http_core

#endif  // TOLVO_TESTS_SUPPORT_HTTP_CORE_HOST_MAIN_H_
