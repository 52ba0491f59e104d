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

struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;
  // Variables to set (a value) or remove (nullopt) from this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::string cwd;  // empty: inherit
};

ProcessResult run_process(const ProcessSpec& spec);

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_RUN_PROCESS_H_
