// tolvo-jail: the wrapper of jailed commands, in one of two modes.
//
//   tolvo-jail [--write-fd FD]... [BOUNDS] -- PROGRAM [ARG]...
//   tolvo-jail --watch-fd FD [BOUNDS] -- PROGRAM [ARG]...
//
// BOUNDS, in both modes: [--join-fd FD]... [--user-tasks N --max-tasks M].
// Before PROGRAM starts, the wrapper joins each cgroup whose cgroup.procs FD
// is open on, sets RLIMIT_NPROC to N + M (N counts the tasks the user runs;
// in a user namespace of the jail's own, which counts its tasks apart, the
// tasks the wrapper sees there instead), the hard and soft core limits to 0
// and its oom_score_adj to 1000, which PROGRAM inherits. A cgroup that
// cannot be joined, or a process limit that cannot be set, refuses the
// command (status 126).
//
// The first is the host's second jail level: PROGRAM runs with writes
// confined by Landlock and under the seccomp filter of jailed commands. Each
// FD is open on a folder (or file) the command may write below; the host
// opened it without following links a command planted, and the wrapper
// closes it before PROGRAM starts. When the confinement cannot be set up the
// command does not run: the wrapper prints why and exits with status 126.
//
// The second runs inside the namespace jail, which already confines the
// command: PROGRAM runs as the wrapper's child, and the wrapper ends as it
// does (the same exit status or signal). FD is the read end of a pipe whose
// write end only the host holds: when it hangs up first, the host has died:
// the wrapper ends the jail's process group, itself with it, which ends the
// namespace; when it has hung up already, PROGRAM never starts. This holds
// while the launcher has not yet tied its own life to the host's. Only 0-2
// reach PROGRAM.
//
// PROGRAM is looked up on PATH.
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/sandbox/landlock.h"
#include "src/sandbox/seccomp.h"

namespace {

constexpr const char* kUsage =
    "usage: tolvo-jail [--write-fd FD]... [BOUNDS] -- PROGRAM [ARG]...\n"
    "       tolvo-jail --watch-fd FD [BOUNDS] -- PROGRAM [ARG]...\n"
    "BOUNDS: [--join-fd FD]... [--user-tasks N --max-tasks M]";
// Written to the command's oom_score_adj: it dies before anything else.
constexpr const char* kOomScoreAdj = "1000";
// The most of a count on the command line.
constexpr unsigned long long kMaxCount = 1ULL << 40;

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "tolvo-jail: %s\n", why.c_str());
  std::_Exit(126);
}

// A descriptor number of the command line.
int fd_arg(const char* text) {
  char* end = nullptr;
  const long fd = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || fd < 3 || fd > 1 << 20) refuse(kUsage);
  return static_cast<int>(fd);
}

// A count of the command line.
std::uint64_t count_arg(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n > kMaxCount || text[0] == '-') refuse(kUsage);
  return n;
}

struct Bounds {
  std::vector<int> join;
  std::uint64_t user_tasks = 0;
  std::uint64_t max_tasks = 0;  // 0: no process limit
};

// Whether this process lies in a user namespace of its own, whose tasks
// RLIMIT_NPROC counts apart from the user's others: its uid map is not the
// initial namespace's identity map of every id.
bool in_own_user_namespace() {
  const int fd = ::open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  unsigned long inside = 0, outside = 0, count = 0;
  return std::sscanf(buf, "%lu %lu %lu", &inside, &outside, &count) != 3 || count != 4294967295UL;
}

// The tasks of this process's real user that its /proc shows.
std::uint64_t visible_tasks() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  std::uint64_t count = 0;
  const uid_t uid = ::getuid();
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/status";
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) continue;
    char line[256];
    long real = -1, threads = 1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::sscanf(line, "Uid: %ld", &real);
      std::sscanf(line, "Threads: %ld", &threads);
    }
    std::fclose(f);
    if (real == static_cast<long>(uid)) count += static_cast<std::uint64_t>(threads);
  }
  ::closedir(proc);
  return count;
}

// Applies BOUNDS to this process, for PROGRAM to inherit.
void apply_bounds(const Bounds& b) {
  for (const int fd : b.join) {
    if (::write(fd, "0", 1) != 1) refuse(std::string("could not join the command's cgroup: ") + std::strerror(errno));
    ::close(fd);
  }
  if (b.max_tasks > 0) {
    const std::uint64_t base = in_own_user_namespace() ? visible_tasks() : b.user_tasks;
    const rlimit tasks = {static_cast<rlim_t>(base + b.max_tasks), static_cast<rlim_t>(base + b.max_tasks)};
    if (::setrlimit(RLIMIT_NPROC, &tasks) != 0) {
      refuse(std::string("could not set the process limit: ") + std::strerror(errno));
    }
  }
  const rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Raising one's own score needs no privilege; a /proc that cannot be
  // written leaves it as it was.
  const int oom = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (oom >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(oom, kOomScoreAdj, std::strlen(kOomScoreAdj));
    ::close(oom);
  }
}

[[noreturn]] void exec_command(char** command) {
  ::execvp(command[0], command);
  const int e = errno;
  std::fprintf(stderr, "tolvo-jail: %s: %s\n", command[0], std::strerror(e));
  std::_Exit(e == ENOENT ? 127 : 126);
}

// Ends this process as `status` says its child ended.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const rlimit no_core = {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Whether `lifeline` has hung up (or anything else happened to it: nothing
// is ever written), waiting at most `ms` (-1: without limit).
bool hung_up(int lifeline, int ms) {
  pollfd p = {lifeline, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0 && p.revents != 0;
}

// The host has died: ends the jail's process group, this process with it.
[[noreturn]] void end_jail() {
  ::kill(0, SIGKILL);
  std::_Exit(128 + SIGKILL);
}

[[noreturn]] void watch(int lifeline, char** command) {
  // Nothing but 0-2 reaches the command.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (hung_up(lifeline, 0)) end_jail();
  const pid_t child = ::fork();
  if (child < 0) refuse(std::string("fork: ") + std::strerror(errno));
  if (child == 0) exec_command(command);
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  for (;;) {
    // Without a pidfd (old kernel) the child is polled for.
    pollfd fds[2] = {{lifeline, POLLIN, 0}, {exited, POLLIN, 0}};
    const int n = ::poll(fds, exited >= 0 ? 2 : 1, exited >= 0 ? -1 : 10);
    if (n < 0 && errno != EINTR) refuse(std::string("poll: ") + std::strerror(errno));
    int status = 0;
    // Readable a moment before it can be reaped: then wait for the reap.
    const bool ended = exited >= 0 && n > 0 && (fds[1].revents & POLLIN) != 0;
    if (::waitpid(child, &status, ended ? 0 : WNOHANG) == child) end_as(status);
    if (n > 0 && fds[0].revents != 0) end_jail();
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvo::sandbox;
  std::vector<int> writable;
  int lifeline = -1;
  Bounds bounds;
  bool user_tasks = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--write-fd" && i + 1 < argc) {
      writable.push_back(fd_arg(argv[++i]));
      continue;
    }
    if (arg == "--watch-fd" && i + 1 < argc && lifeline < 0) {
      lifeline = fd_arg(argv[++i]);
      continue;
    }
    if (arg == "--join-fd" && i + 1 < argc) {
      bounds.join.push_back(fd_arg(argv[++i]));
      continue;
    }
    if (arg == "--user-tasks" && i + 1 < argc) {
      bounds.user_tasks = count_arg(argv[++i]);
      user_tasks = true;
      continue;
    }
    if (arg == "--max-tasks" && i + 1 < argc) {
      bounds.max_tasks = count_arg(argv[++i]);
      continue;
    }
    refuse(kUsage);
  }
  if (i + 1 >= argc || (lifeline >= 0 && !writable.empty()) || user_tasks != (bounds.max_tasks > 0)) refuse(kUsage);
  char** command = argv + i + 1;

  if (lifeline >= 0) {
    apply_bounds(bounds);
    watch(lifeline, command);
  }
  apply_bounds(bounds);

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refuse(std::string("no_new_privs: ") + std::strerror(errno));
  if (auto ok = landlock::restrict_writes(writable); !ok) refuse(ok.error().chain());
  for (const int fd : writable) ::close(fd);
  if (auto ok = seccomp::load(); !ok) refuse(ok.error().chain());
  exec_command(command);
}
