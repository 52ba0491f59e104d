// Lists the regular files of a walk, one path per line, as `rg --files` does;
// with --count prints only their number. Used by run.sh.
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/ignore/walk.h"

int main(int argc, char** argv) {
  bool count_only = false;
  const char* start = ".";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--count") == 0) {
      count_only = true;
    } else {
      start = argv[i];
    }
  }
  static char out_buf[1 << 16];
  std::setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  size_t files = 0;
  auto walk = tolvo::ignore::gitignore_walker(start, std::nullopt);
  while (auto item = walk.next()) {
    if (!*item || (*item)->type != tolvo::ignore::FileType::kRegular) continue;
    ++files;
    if (!count_only) {
      std::fwrite((*item)->path.data(), 1, (*item)->path.size(), stdout);
      std::fputc('\n', stdout);
    }
  }
  if (count_only) std::printf("%zu\n", files);
  return 0;
}
