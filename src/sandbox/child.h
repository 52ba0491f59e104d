// Child processes: spawned as the leader of a process group of their own, with
// exactly the environment given (nothing inherited), optional pipes for the
// standard streams, and no other descriptor than those listed. A child whose
// handle is dropped before it was reaped has its whole group killed and is
// reaped in the background.
//
// A Child is owned by one task at a time; it may be moved, not copied.
#ifndef TOLVO_SRC_SANDBOX_CHILD_H_
#define TOLVO_SRC_SANDBOX_CHILD_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"
#include "src/sandbox/group.h"

namespace tolvo::sandbox {

// How a standard stream of the child is connected.
enum class Stdio { kNull, kPipe, kInherit };

// A descriptor for a child, owned jointly by the copies of its Command and
// closed in the parent with the last of them.
class SharedFd {
 public:
  // Takes ownership of `fd`.
  explicit SharedFd(int fd) : fd_(std::make_shared<const UniqueFd>(fd)) {}
  int get() const { return fd_->get(); }

 private:
  std::shared_ptr<const UniqueFd> fd_;
};

struct Command {
  std::string program;            // a path; no search on PATH
  std::vector<std::string> args;  // argv[1..]
  std::map<std::string, std::string> env;  // the child's entire environment
  std::string cwd;                // empty: the parent's
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  // Descriptors the child receives as 3, 4, ... in this order; every other
  // descriptor above 2 is closed in the child.
  std::vector<SharedFd> pass_fds;
};

// How a reaped child ended.
struct ExitStatus {
  int raw = 0;  // as waitpid reports it

  bool success() const;
  // The exit code, when the child exited normally.
  std::optional<int> code() const;
  // The signal that ended the child, when it was killed.
  std::optional<int> signal() const;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Unless the child has been reaped: SIGKILL to its group, and the child is
  // reaped in the background. Never throws; blocks only in the rare case
  // that reap_in_background names.
  ~Child();

  pid_t pid() const { return pid_; }
  // A pidfd that becomes readable when the child exits; -1 when unavailable.
  int pidfd() const { return pidfd_.get(); }

  // Pipe ends for the parent; empty when the stream is not a pipe or was taken.
  UniqueFd take_stdin() { return std::move(stdin_fd_); }
  UniqueFd take_stdout() { return std::move(stdout_fd_); }
  UniqueFd take_stderr() { return std::move(stderr_fd_); }

  // A handle on the child's process group.
  ProcessGroup group() const;

  // Reaps the child if it has exited; nullopt while it still runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks the thread until the child has ended, and reaps it.
  Result<ExitStatus> wait();
  // Unless reaped: SIGKILL to the child alone, which is then reaped in the
  // background; the rest of its group is left to the caller. Empties the handle.
  void kill_leader_and_release() noexcept;
  // The status once reaped.
  std::optional<ExitStatus> status() const { return status_; }

 private:
  friend Result<Child> spawn(const Command& command);
  void release() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_fd_, stdout_fd_, stderr_fd_;
  std::optional<ExitStatus> status_;
};

// Starts `command` as a new process-group leader with default signal handling.
Result<Child> spawn(const Command& command);

}  // namespace tolvo::sandbox

#endif  // TOLVO_SRC_SANDBOX_CHILD_H_
