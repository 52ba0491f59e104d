// Test helpers that look at processes through /proc: a process's command
// line, whether a process or a process group still has a live (not zombie)
// member, and a bounded wait for a condition that another process brings
// about.
#ifndef TOLVO_SRC_SANDBOX_PROC_TEST_UTIL_H_
#define TOLVO_SRC_SANDBOX_PROC_TEST_UTIL_H_

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tolvo::sandbox::testing {

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// The state, parent and group of `pid`; nullopt when it no longer exists.
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcStat s;
  if (!(rest >> s.state >> s.ppid >> s.pgrp)) return std::nullopt;
  return s;
}

// The NUL-separated command line of `pid`; empty when it has none or is
// gone. A process that ends while it is read ends the read (an ifstream
// would throw).
inline std::string proc_cmdline(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Whether `pid` runs (a zombie counts as ended).
inline bool process_alive(pid_t pid) {
  auto s = proc_stat(pid);
  return s && s->state != 'Z';
}

// Whether a live process remains in the group. kill(-pgid, 0) would also
// count zombies that nobody has reaped yet.
inline bool group_alive(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = 0;
    if (std::sscanf(entry.path().filename().c_str(), "%d", &pid) != 1) continue;
    auto s = proc_stat(pid);
    if (s && s->pgrp == pgid && s->state != 'Z') return true;
  }
  return false;
}

// Polls `done` until it holds or `limit` passes; returns its last value.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tolvo::sandbox::testing

#endif  // TOLVO_SRC_SANDBOX_PROC_TEST_UTIL_H_
