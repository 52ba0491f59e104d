/*
 * Runs a program to its end and returns its output and how it ended. Both output streams go to
 * temporary files, so the child cannot block on a full pipe while nobody reads. Input is a third
 * file when it is known beforehand, or a pipe when exchanges are given, and the parent then feeds
 * it step by step as awaited text appears in the output file.
 */
#include "tests/support/run_process.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/base/unique_fd.h"

extern char** environ;

namespace tolvo::test_support {
namespace {

std::string slurp(FILE* f) {
  std::string out;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// Everything written to `fd` so far, read without moving its offset.
std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  // The child writes at the offset shared through the descriptor; moving it would misplace its
  // output.
  off_t at = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

// A key in spec.env replaces the inherited entry, or removes it when it has no value: TZ set to
// "JST-9" drops the old TZ and adds TZ=JST-9.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (!spec.env.contains(key)) env.push_back(kv);
  }
  for (const auto& [k, v] : spec.env) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

ProcessResult run_process(const ProcessSpec& spec) {
  FILE* in = std::tmpfile();
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  int pipe_fds[2] = {-1, -1};
  const bool interactive = !spec.exchanges.empty();
  if (interactive) {
    if (::pipe(pipe_fds) != 0) std::abort();
    std::signal(SIGPIPE, SIG_IGN);  // a child that exits early must not end the test
  } else {
    std::fwrite(spec.stdin_text.data(), 1, spec.stdin_text.size(), in);
    std::fflush(in);
    // The child shares this offset and would otherwise start at the end of its input.
    std::rewind(in);
  }

  std::vector<std::string> env_store = child_environment(spec);
  std::vector<char*> envp, argv;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = spec.program;
  argv.push_back(program.data());
  std::vector<std::string> args = spec.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProcessResult result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    if (interactive) {
      ::dup2(pipe_fds[0], 0);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    } else {
      ::dup2(::fileno(in), 0);
    }
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(err), 2);
    if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(127);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (interactive) {
    ::close(pipe_fds[0]);
    (void)write_all(pipe_fds[1], spec.stdin_text);
    // 6000 polls of 5 ms give about 30 s, after which the text is written anyway. The search
    // covers all output so far, earlier matches included.
    for (const Exchange& x : spec.exchanges) {
      // The child's output grows in the file; poll it for the awaited text.
      for (int i = 0; i < 6000 && read_fd(::fileno(out)).find(x.await_output) == std::string::npos; ++i) {
        ::usleep(5000);
      }
      (void)write_all(pipe_fds[1], x.then_write);
    }
    ::close(pipe_fds[1]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit 3 gives status 3 and signal 0; a SIGKILL gives -1 and signal 9.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  result.out = slurp(out);
  result.err = slurp(err);
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return result;
}

}  // namespace tolvo::test_support
