/*
 * Starts children with posix_spawn and looks after them until they are reaped. spawn() prepares
 * pipes, file actions, attributes and argument arrays on the calling thread, runs only the
 * posix_spawn call on the Spawner's thread, and moves the results into a Child. From then on
 * status_ decides what happens: while it is empty the child still has to be waited for, and
 * dropping the handle kills the group and passes the leader to the background reaper. Once
 * try_wait() or wait() has set it, the pid is not signalled or waited for again.
 */
#include "src/sandbox/child.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/runtime/quiet_thread.h"

namespace tolvo::sandbox {
namespace {

struct Pipe {
  UniqueFd read, write;
};

Status make_pipe(Pipe* p) {
  int fds[2];
  // Close-on-exec keeps these ends out of children started at the same time elsewhere; the copy
  // that dup2 makes for the child does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno).context("failed to create pipe"));
  p->read.reset(fds[0]);
  p->write.reset(fds[1]);
  return {};
}

// The thread every child is started from. A child that asks to die with its
// parent (PR_SET_PDEATHSIG, as the jail's launcher does) is tied to the
// thread that started it, not to the process, and the runtime's blocking
// threads end when idle: this one lives until the process ends.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner;  // leaked: its thread outlives main
    return *s;
  }

  // Runs `job` on the spawning thread and waits for it.
  void run(const std::function<void()>& job) {
    // A job that calls run() again would otherwise wait for the very thread it occupies.
    if (std::this_thread::get_id() == id_) return job();
    bool done = false;
    std::unique_lock lock(mu_);
    // The entry refers to `job` and `done` on the caller's stack, which is sound because run()
    // does not return before done is set. The lock is held until the wait begins, so the
    // notification cannot be missed.
    jobs_.push_back([&] {
      job();
      std::lock_guard inner(mu_);
      done = true;
      // Several callers may be waiting on this one condition, so all are woken and each checks its
      // own flag.
      finished_.notify_all();
    });
    queued_.notify_one();
    finished_.wait(lock, [&] { return done; });
  }

 private:
  Spawner() { id_ = runtime::start_quiet_thread([this] { loop(); }); }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      queued_.wait(lock, [&] { return !jobs_.empty(); });
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      // The queued entry takes mu_ itself to set done, so running it with the lock held would
      // deadlock.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable queued_, finished_;
  std::deque<std::function<void()>> jobs_;
  std::thread::id id_;
};

}  // namespace

// A child killed by a signal has no code, and an empty optional does not equal 0, so it counts as
// failed.
bool ExitStatus::success() const { return code() == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

// Leaves pid_ at -1 in the source, so its destructor neither signals nor reaps the child that
// moved here.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_fd_(std::move(other.stdin_fd_)),
      stdout_fd_(std::move(other.stdout_fd_)),
      stderr_fd_(std::move(other.stderr_fd_)),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is given up first, and is killed with its group if it was not reaped.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_fd_ = std::move(other.stdin_fd_);
    stdout_fd_ = std::move(other.stdout_fd_);
    stderr_fd_ = std::move(other.stderr_fd_);
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  // The leader is not reaped yet, so its number still names its group.
  if (pid_ > 0 && !status_) group().signal(SIGKILL);
  kill_leader_and_release();
}

void Child::kill_leader_and_release() noexcept {
  for (UniqueFd* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) fd->reset();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // An unreaped pid cannot be reused, so the kill above still hits the right process. The pidfd
    // goes along to the reaper, which now owns the wait.
    reap_in_background(pid_, std::move(pidfd_));
  }
  pidfd_.reset();
  pid_ = -1;
}

ProcessGroup Child::group() const {
  if (pid_ <= 0) return {};
  // The group gets its own duplicate of the pidfd, so it does not depend on how long this Child
  // lives.
  return ProcessGroup(pid_, UniqueFd(pidfd_.valid() ? ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0) : -1));
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  // The kernel reports an exit to waitpid only once, so later calls answer from the stored status.
  if (status_) return status_;
  int raw = 0;
  const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r < 0) return fail(Error::from_errno(errno).context("failed to wait for child"));
  // Success with an empty optional means still running, as distinct from the error above.
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = ExitStatus{raw};
  release_group(pid_);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t r;
  // A signal handled by this thread can interrupt the wait, which is then simply begun again.
  while ((r = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return fail(Error::from_errno(errno).context("failed to wait for child"));
  status_ = ExitStatus{raw};
  release_group(pid_);
  return *status_;
}

Result<Child> spawn(const Command& command) {
  // A dropped child is handed to the reaper from a destructor, which must
  // not be the one to start it.
  if (auto ok = start_reaper(); !ok) return fail(std::move(ok.error()));
  // The Pipe objects own both ends, so each early return below closes whatever was opened.
  Pipe in, out, err;
  if (command.stdin_mode == Stdio::kPipe) {
    if (auto ok = make_pipe(&in); !ok) return fail(std::move(ok.error()));
  }
  if (command.stdout_mode == Stdio::kPipe) {
    if (auto ok = make_pipe(&out); !ok) return fail(std::move(ok.error()));
  }
  if (command.stderr_mode == Stdio::kPipe) {
    if (auto ok = make_pipe(&err); !ok) return fail(std::move(ok.error()));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // kInherit adds no action, so the child keeps the parent's stream under that number.
  const auto connect = [&](Stdio mode, int pipe_end, int target, int open_flags) {
    if (mode == Stdio::kPipe) posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
    if (mode == Stdio::kNull) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", open_flags, 0);
  };
  connect(command.stdin_mode, in.read.get(), 0, O_RDONLY);
  connect(command.stdout_mode, out.write.get(), 1, O_WRONLY);
  connect(command.stderr_mode, err.write.get(), 2, O_WRONLY);
  // Passed descriptors go to 3, 4, ... from copies above that range, so no
  // move overwrites a source still to be moved.
  const int first_closed = 3 + static_cast<int>(command.pass_fds.size());
  std::vector<UniqueFd> passed;  // for the length of the spawn
  // With two descriptors first_closed is 5: the copies get numbers from 5 up, are moved to 3 and
  // 4, and everything from 5 is closed in the child. The actions run in the order added, so the
  // closing must come after the moves.
  for (size_t i = 0; i < command.pass_fds.size(); ++i) {
    const int copy = ::fcntl(command.pass_fds[i].get(), F_DUPFD_CLOEXEC, first_closed);
    if (copy < 0) {
      // Saved first, since the cleanup call may change errno.
      const int e = errno;
      posix_spawn_file_actions_destroy(&actions);
      return fail(Error::from_errno(e).context(fmt::format("failed to pass descriptor {}", command.pass_fds[i].get())));
    }
    passed.emplace_back(copy);
    posix_spawn_file_actions_adddup2(&actions, copy, 3 + static_cast<int>(i));
  }
  // Nothing else reaches the child, not even descriptors that other libraries
  // opened without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  // The directory changes before the program is executed, so a relative program path is resolved
  // from cwd.
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group numbered like the child's own pid, which is why group() can use
  // pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // Without its flag, an attribute set above is ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_store;
  for (const auto& [k, v] : command.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // Pointers are taken only after env_store is complete, because a growing vector moves its
  // strings.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = command.program;
  std::vector<std::string> args = command.args;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  // posix_spawn returns its error number, so the result crosses threads in rc; errno would belong
  // to the Spawner's thread.
  Spawner::get().run([&] { rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data()); });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::from_errno(rc).context(fmt::format("failed to spawn {}", command.program)));

  Child child;
  child.pid_ = pid;
  child.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Only the parent's ends are kept. The child's ends close in this process when the Pipes go out
  // of scope, without which a reader of stdout would never see end of file.
  child.stdin_fd_ = std::move(in.write);
  child.stdout_fd_ = std::move(out.read);
  child.stderr_fd_ = std::move(err.read);
  track_group(child.group());
  return child;
}

}  // namespace tolvo::sandbox
