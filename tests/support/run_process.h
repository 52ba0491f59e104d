// Runs a program to completion for end-to-end tests: given arguments, extra
// environment, and standard input text; returns its exit status and output.
#ifndef TOLVO_TESTS_SUPPORT_RUN_PROCESS_H_
#define TOLVO_TESTS_SUPPORT_RUN_PROCESS_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::test_support {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;        // the signal that ended it, if any
  std::string out;
  std::string err;
};

// Once standard output holds `await_output`, `then_write` goes to standard
// input.
struct Exchange {
  std::string await_output;
  std::string then_write;
};

struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  // Variables to set (a value) or remove (nullopt) from this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  // With exchanges, standard input stays open after stdin_text until each
  // exchange has happened in order (up to 30 s for each), then closes.
  std::vector<Exchange> exchanges;
  std::string cwd;  // empty: inherit
};

ProcessResult run_process(const ProcessSpec& spec);

// The environment `spec` gives its child ("KEY=value" entries): this
// process's, changed by spec.env.
std::vector<std::string> child_environment(const ProcessSpec& spec);

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_RUN_PROCESS_H_
