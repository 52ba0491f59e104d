// Not a test: run.sh times it beside `openssl dgst -sha256` and cp -a.
//   pfs_bench hash ROOT      hashes every file of ROOT with an empty cache
//   pfs_bench copy SRC DST   copies SRC into a new session folder DST
// hash prints a "DIGEST PATH" line per file (the path relative to ROOT), in
// path order; copy prints nothing on success.
#include <cstdio>
#include <cstring>
#include <memory>

#include "src/project_fs/copy.h"
#include "src/project_fs/hash_tree.h"

int main(int argc, char** argv) {
  using namespace tolvo::project_fs;
  if (argc == 3 && std::strcmp(argv[1], "hash") == 0) {
    auto cache = std::make_shared<HashCache>();
    auto hashes = sync::hash_tree_blocking(argv[2], cache);
    if (!hashes) {
      std::fprintf(stderr, "pfs_bench: %s\n", hashes.error().chain().c_str());
      return 1;
    }
    for (const auto& [path, digest] : *hashes) std::printf("%s %s\n", digest.c_str(), path.c_str());
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "copy") == 0) {
    auto copied = sync::copy_tree_excluding_sessions_blocking(argv[2], argv[3]);
    if (!copied) {
      std::fprintf(stderr, "pfs_bench: %s\n", copied.error().chain().c_str());
      return 1;
    }
    return 0;
  }
  std::fputs("usage: pfs_bench hash ROOT | copy SRC DST\n", stderr);
  return 2;
}
