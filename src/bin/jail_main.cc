// tolvo-jail: runs a command with writes confined by Landlock and under the
// seccomp filter of jailed commands; the host's second jail level.
//
//   tolvo-jail [--write PATH]... -- PROGRAM [ARG]...
//
// PROGRAM is looked up on PATH. When the confinement cannot be set up the
// command does not run: the wrapper prints why and exits with status 126.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

#include "src/sandbox/landlock.h"
#include "src/sandbox/seccomp.h"

namespace {

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "tolvo-jail: %s\n", why.c_str());
  std::_Exit(126);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvo::sandbox;
  std::vector<std::string> writable;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--write" && i + 1 < argc) {
      writable.emplace_back(argv[++i]);
      continue;
    }
    refuse("usage: tolvo-jail [--write PATH]... -- PROGRAM [ARG]...");
  }
  if (i + 1 >= argc) refuse("usage: tolvo-jail [--write PATH]... -- PROGRAM [ARG]...");

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refuse(std::string("no_new_privs: ") + std::strerror(errno));
  if (auto ok = landlock::restrict_writes(writable); !ok) refuse(ok.error().chain());
  if (auto ok = seccomp::load(); !ok) refuse(ok.error().chain());

  char** command = argv + i + 1;
  ::execvp(command[0], command);
  const int e = errno;
  std::fprintf(stderr, "tolvo-jail: %s: %s\n", command[0], std::strerror(e));
  return e == ENOENT ? 127 : 126;
}
