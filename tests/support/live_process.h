// A program running beside a test: lines written to its standard input while
// it runs, its output collected as it comes, and waits for given output or
// for its exit that end as soon as the event happens (each bounded by a
// time-out). For end-to-end tests that answer the program's output, stop it
// mid-run or drive the fakes as processes.
//
// Thread-safe: any thread may write, wait or read the output. The destructor
// kills a program still running (SIGKILL to it) and reaps it.
#ifndef TOLVO_TESTS_SUPPORT_LIVE_PROCESS_H_
#define TOLVO_TESTS_SUPPORT_LIVE_PROCESS_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/run_process.h"

namespace tolvo::test_support {

class LiveProcess {
 public:
  // Starts `spec`'s program with its arguments, environment and folder;
  // stdin_text is written at once, exchanges are not used. Null when it
  // cannot be started.
  static std::unique_ptr<LiveProcess> start(const ProcessSpec& spec);
  // Starts `program` with `args` and this process's environment changed by `env`.
  static std::unique_ptr<LiveProcess> start(std::string program, std::vector<std::string> args,
                                            std::map<std::string, std::optional<std::string>> env = {});
  ~LiveProcess();
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  // Writes `text` to standard input; false once the program stopped reading.
  bool write(std::string_view text);
  // Closes standard input (the end of input for the program). Idempotent.
  void close_stdin();
  // Sends `signal` to the program if it still runs.
  void kill(int signal);
  // Stops reading standard output (true) until called with false: the
  // program then meets a parent that does not read, its pipe full.
  void hold_output(bool held);

  // Waits until standard output holds `text` `count` times; false on time-out
  // or when the program's output ended without it.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout, size_t count = 1);
  // Waits for a line of standard output that starts with `prefix` and holds
  // `contains`; the rest of that line after the prefix (without the line feed).
  std::optional<std::string> wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout,
                                           std::string_view contains = {});
  // Waits until standard output holds `count` whole lines that start with
  // `prefix`; those lines after the prefix (without the line feeds), in order,
  // or none on time-out or when the output ended before.
  std::optional<std::vector<std::string>> wait_for_lines(std::string_view prefix, size_t count,
                                                         std::chrono::milliseconds timeout);
  // Waits for the exit and the end of its output; the exit status, -1 for a
  // signal, none when it has not exited by the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  LiveProcess() = default;
  void read_into(int fd, std::string* into);

  pid_t pid_ = -1;
  std::mutex in_mu_;   // held while writing: a full pipe blocks only writers
  int stdin_fd_ = -1;  // guarded by in_mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;  // guarded by mu_
  int streams_open_ = 2;   // guarded by mu_
  bool out_held_ = false;  // guarded by mu_
  std::optional<int> exit_status_;  // guarded by mu_
  std::thread out_reader_, err_reader_, reaper_;
};

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_LIVE_PROCESS_H_
