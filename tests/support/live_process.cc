/*
 * Forks a program with its standard streams on pipes and follows it with three threads: one reader
 * per output stream and one that waits for the exit. They update the collected output, the count
 * of open streams and the exit status under mu_, then notify cv_; the wait functions sleep on cv_
 * and look again at each change. Waits search the output from its start and take nothing out of
 * it, so the same text can be awaited twice. Standard input has its own lock.
 */
#include "tests/support/live_process.h"

#include <csignal>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/base/unique_fd.h"

namespace tolvo::test_support {

std::unique_ptr<LiveProcess> LiveProcess::start(std::string program, std::vector<std::string> args,
                                                std::map<std::string, std::optional<std::string>> env) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = std::move(env);
  return start(spec);
}

std::unique_ptr<LiveProcess> LiveProcess::start(const ProcessSpec& spec) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children; one holding a copy of the write end
  // would keep this program's input from ending.
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return nullptr;
  std::signal(SIGPIPE, SIG_IGN);  // a program that exits early must not end the test

  // Built before the fork: after it the child of a threaded process should do no allocation.
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = spec.program;
  std::vector<std::string> args = spec.args;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // An ignored signal stays ignored across exec, so the program gets the default back.
    std::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Past the fork a failure shows as exit status 127, not as a null result.
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::unique_ptr<LiveProcess> p(new LiveProcess());
  p->pid_ = pid;
  p->stdin_fd_ = in[1];
  LiveProcess* self = p.get();
  p->out_reader_ = std::thread([self, fd = out[0]] { self->read_into(fd, &self->out_); });
  p->err_reader_ = std::thread([self, fd = err[0]] { self->read_into(fd, &self->err_); });
  p->reaper_ = std::thread([self] {
    int status = 0;
    while (::waitpid(self->pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(self->mu_);
    self->exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    self->cv_.notify_all();
  });
  // The readers already run, so a program that answers while it is being fed does not stall on a
  // full output pipe.
  if (!spec.stdin_text.empty()) p->write(spec.stdin_text);
  return p;
}

LiveProcess::~LiveProcess() {
  // A held reader would never reach the end of its stream, and its join below would hang.
  hold_output(false);
  close_stdin();
  {
    std::lock_guard lock(mu_);
    if (!exit_status_) ::kill(pid_, SIGKILL);
  }
  reaper_.join();
  out_reader_.join();
  err_reader_.join();
}

void LiveProcess::read_into(int fd, std::string* into) {
  char buf[64 * 1024];
  for (;;) {
    if (into == &out_) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !out_held_; });
    }
    // Read without the lock, so a quiet program does not block the waits. A read already under way
    // when output is held still adds its bytes.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      --streams_open_;
      cv_.notify_all();
      break;
    }
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

bool LiveProcess::write(std::string_view text) {
  std::lock_guard lock(in_mu_);
  return stdin_fd_ >= 0 && write_all(stdin_fd_, text) == 0;
}

void LiveProcess::close_stdin() {
  std::lock_guard lock(in_mu_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // Marks it closed: a later write returns false instead of reaching a descriptor number that may
  // have been reused.
  stdin_fd_ = -1;
}

void LiveProcess::hold_output(bool held) {
  std::lock_guard lock(mu_);
  out_held_ = held;
  cv_.notify_all();
}

void LiveProcess::kill(int signal) {
  std::lock_guard lock(mu_);
  // Once reaped, the pid may belong to another process.
  if (!exit_status_) ::kill(pid_, signal);
}

namespace {

// Counts without overlap, "aa" in "aaaa" being 2. The needle must not be empty, since the search
// moves on by its length.
size_t count_of(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

bool LiveProcess::wait_for(std::string_view text, std::chrono::milliseconds timeout, size_t count) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return count_of(out_, text) >= count || streams_open_ == 0; });
  return count_of(out_, text) >= count;
}

std::optional<std::string> LiveProcess::wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout,
                                                      std::string_view contains) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // Each wake-up goes on from the first line not yet whole: a long line that
  // arrives in many reads is scanned once, not once per read.
  size_t at = 0, scanned = 0;
  // Runs under mu_ at each wake-up. With "ab\nlong" in out_, at stops at 3 and scanned at 7, so
  // the next search for a line feed starts at 7.
  auto look = [&] {
    while (at < out_.size()) {
      const size_t end = out_.find('\n', std::max(at, scanned));
      if (end == std::string::npos) {
        scanned = out_.size();
        break;
      }
      const std::string_view line = std::string_view(out_).substr(at, end - at);
      if (line.starts_with(prefix) && line.substr(prefix.size()).find(contains) != std::string_view::npos) {
        found = out_.substr(at + prefix.size(), end - at - prefix.size());
        return true;
      }
      at = end + 1;
    }
    return streams_open_ == 0;
  };
  cv_.wait_for(lock, timeout, look);
  return found;
}

std::optional<std::vector<std::string>> LiveProcess::wait_for_lines(std::string_view prefix, size_t count,
                                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::vector<std::string> found;
  size_t at = 0, scanned = 0;  // as in wait_for_line
  // at moves past each whole line, so no line is collected twice. All the output at hand is read
  // before the count is compared, so found may hold more than count.
  auto look = [&] {
    while (at < out_.size()) {
      const size_t end = out_.find('\n', std::max(at, scanned));
      if (end == std::string::npos) {
        scanned = out_.size();
        break;
      }
      if (std::string_view(out_).substr(at, end - at).starts_with(prefix)) {
        found.push_back(out_.substr(at + prefix.size(), end - at - prefix.size()));
      }
      at = end + 1;
    }
    return found.size() >= count || streams_open_ == 0;
  };
  cv_.wait_for(lock, timeout, look);
  look();
  if (found.size() < count) return std::nullopt;
  return found;
}

std::optional<int> LiveProcess::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The output is complete once both streams ended too (a child the program
  // left running may hold them open: then the status comes at the time-out).
  cv_.wait_for(lock, timeout, [&] { return exit_status_.has_value() && streams_open_ == 0; });
  return exit_status_;
}

std::string LiveProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string LiveProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace tolvo::test_support
