// Test support: a temporary folder removed with its contents, and one-line
// file writes and reads.
#ifndef TOLVO_SRC_PATHS_TEST_TREE_H_
#define TOLVO_SRC_PATHS_TEST_TREE_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace tolvo::paths::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvo-pfs-XXXXXX").native();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to root/rel, creating the folders on the way.
inline void put(const std::filesystem::path& root, std::string_view rel, std::string_view content) {
  const std::filesystem::path p = root / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// The bytes of root/rel, or "<missing>".
inline std::string get(const std::filesystem::path& root, std::string_view rel) {
  std::ifstream in(root / rel, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tolvo::paths::testing

#endif  // TOLVO_SRC_PATHS_TEST_TREE_H_
