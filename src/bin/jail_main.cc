// tolvo-jail: runs a command with writes confined by Landlock and under the
// seccomp filter of jailed commands; the host's second jail level.
//
//   tolvo-jail [--write-fd FD]... -- PROGRAM [ARG]...
//
// Each FD is open on a folder (or file) the command may write below; the
// host opened it without following links a command planted, and the
// wrapper closes it before PROGRAM starts. PROGRAM is looked up on PATH. When the confinement cannot be set up the
// command does not run: the wrapper prints why and exits with status 126.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
  constexpr const char* kUsage = "usage: tolvo-jail [--write-fd FD]... -- PROGRAM [ARG]...";
  std::vector<int> writable;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--write-fd" && i + 1 < argc) {
      char* end = nullptr;
      const long fd = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || fd < 3 || fd > 1 << 20) refuse(kUsage);
      writable.push_back(static_cast<int>(fd));
      continue;
    }
    refuse(kUsage);
  }
  if (i + 1 >= argc) refuse(kUsage);

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) refuse(std::string("no_new_privs: ") + std::strerror(errno));
  if (auto ok = landlock::restrict_writes(writable); !ok) refuse(ok.error().chain());
  for (const int fd : writable) ::close(fd);
  if (auto ok = seccomp::load(); !ok) refuse(ok.error().chain());

  char** command = argv + i + 1;
  ::execvp(command[0], command);
  const int e = errno;
  std::fprintf(stderr, "tolvo-jail: %s: %s\n", command[0], std::strerror(e));
  return e == ENOENT ? 127 : 126;
}
