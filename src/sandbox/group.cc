#include "src/sandbox/group.h"

#include <atomic>
#include <exception>
#include <list>
#include <new>
#include <string>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/runtime/quiet_thread.h"

#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1U << 2)
#endif

namespace tolvo::sandbox {
namespace {

// Cleared once the kernel turns down group signals through a pidfd.
std::atomic<bool> pidfd_group_signals{true};

UniqueFd dup_cloexec(const UniqueFd& fd) { return UniqueFd(fd.valid() ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1); }

struct Tracked {
  std::mutex mu;
  std::vector<ProcessGroup> groups;
};

// Leaked on purpose: used until the process ends, by threads that outlive main.
Tracked& tracked() {
  static Tracked* t = new Tracked;
  return *t;
}

// The last resort of a reaper that cannot take `pid`: it was sent SIGKILL,
// so the wait is short.
void reap_now(pid_t pid) noexcept {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// One thread that waits for dropped children to end and reaps them. Adding
// a child never throws: a child that cannot be queued (no memory) is reaped
// at once instead.
class Reaper {
 public:
  struct Entry {
    pid_t pid;
    UniqueFd pidfd;
  };

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    runtime::start_quiet_thread([this] { run(); });
  }

  void add(pid_t pid, UniqueFd pidfd) noexcept {
    std::list<Entry> node;
    try {
      node.push_back({pid, std::move(pidfd)});
    } catch (...) {
      reap_now(pid);
      return;
    }
    {
      std::lock_guard lock(mu_);
      pending_.splice(pending_.end(), node);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

 private:
  void run() {
    std::list<Entry> mine;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        mine.splice(mine.end(), pending_);
      }
      std::erase_if(mine, [](const Entry& e) {
        int status;
        const pid_t r = ::waitpid(e.pid, &status, WNOHANG);
        if (r == e.pid) release_group(e.pid);
        return r == e.pid || (r < 0 && errno == ECHILD);
      });
      bool polled = false;  // an entry without a pidfd is retried on a timer
      try {
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        for (const Entry& e : mine) {
          if (e.pidfd.valid()) {
            fds.push_back({e.pidfd.get(), POLLIN, 0});
          } else {
            polled = true;
          }
        }
      } catch (const std::bad_alloc&) {
        fds.resize(1);  // no memory for the list: everything is polled
        polled = true;
      }
      ::poll(fds.data(), fds.size(), polled ? 50 : -1);
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
      }
      // A pidfd may turn readable a moment before the child can be reaped:
      // wait a little rather than spin on it.
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents) {
          ::usleep(1000);
          break;
        }
      }
    }
  }

  const int wake_;
  std::mutex mu_;
  std::list<Entry> pending_;
};

std::atomic<Reaper*> the_reaper{nullptr};

}  // namespace

ProcessGroup ProcessGroup::of_leader(pid_t pgid) {
  if (pgid <= 0) return {};
  return ProcessGroup(pgid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pgid, 0))));
}

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : pgid_(std::exchange(other.pgid_, -1)), pidfd_(std::move(other.pidfd_)) {}

ProcessGroup& ProcessGroup::operator=(ProcessGroup&& other) noexcept {
  if (this != &other) {
    pgid_ = std::exchange(other.pgid_, -1);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

ProcessGroup ProcessGroup::clone() const { return ProcessGroup(pgid_, dup_cloexec(pidfd_)); }

bool ProcessGroup::signal(int sig) const {
  if (pgid_ <= 0) return false;
  if (pidfd_.valid() && pidfd_group_signals.load(std::memory_order_relaxed)) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, PIDFD_SIGNAL_PROCESS_GROUP) == 0) return true;
    if (errno != EINVAL) return false;  // ESRCH: every member is gone
    pidfd_group_signals.store(false, std::memory_order_relaxed);
  }
  return ::kill(-pgid_, sig) == 0;
}

void release_group(pid_t pgid) noexcept {
  Tracked& t = tracked();
  std::lock_guard lock(t.mu);
  std::erase_if(t.groups, [pgid](const ProcessGroup& g) { return g.id() == pgid && !g.signal(0); });
}

void track_group(ProcessGroup group) {
  Tracked& t = tracked();
  std::lock_guard lock(t.mu);
  std::erase_if(t.groups, [](const ProcessGroup& g) { return !g.signal(0); });
  t.groups.push_back(std::move(group));
}

void kill_all_groups() {
  Tracked& t = tracked();
  std::lock_guard lock(t.mu);
  for (const ProcessGroup& g : t.groups) g.signal(SIGKILL);
  t.groups.clear();
}

Status start_reaper() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (the_reaper.load()) return {};
  try {
    the_reaper.store(new Reaper);  // leaked: its thread outlives main
  } catch (const std::exception& e) {
    return fail(std::string("could not start the reaper of dropped children: ") + e.what());
  }
  return {};
}

void reap_in_background(pid_t pid, UniqueFd pidfd) noexcept {
  if (Reaper* reaper = the_reaper.load()) {
    reaper->add(pid, std::move(pidfd));
  } else {
    reap_now(pid);
  }
}

}  // namespace tolvo::sandbox
