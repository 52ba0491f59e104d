// tolvo-jail: the wrapper of jailed commands, in one of two modes.
//
//   tolvo-jail [--write-fd FD]... -- PROGRAM [ARG]...
//   tolvo-jail --watch-fd FD -- PROGRAM [ARG]...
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
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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
    "usage: tolvo-jail [--write-fd FD]... -- PROGRAM [ARG]...\n"
    "       tolvo-jail --watch-fd FD -- PROGRAM [ARG]...";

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
    refuse(kUsage);
  }
  if (i + 1 >= argc || (lifeline >= 0 && !writable.empty())) refuse(kUsage);
  char** command = argv + i + 1;

  if (lifeline >= 0) watch(lifeline, command);

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refuse(std::string("no_new_privs: ") + std::strerror(errno));
  if (auto ok = landlock::restrict_writes(writable); !ok) refuse(ok.error().chain());
  for (const int fd : writable) ::close(fd);
  if (auto ok = seccomp::load(); !ok) refuse(ok.error().chain());
  exec_command(command);
}
