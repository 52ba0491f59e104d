/*
 * Builds throwaway directory trees on the real file system and drains a walk over them into a
 * list, so that tests can compare plain values.
 */
#include "lib/ignore/test_tree.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tolvo::ignore::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp rewrites the X's in place, so tmpl holds the real name only after the call.
  std::string tmpl = (fs::temp_directory_path() / "ignore_test.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_file(const std::string& root, std::string_view rel, std::string_view contents) {
  fs::path p = fs::path(root) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

void make_entry(const std::string& root, std::string_view desc) {
  // Tested before the trailing "/", so a link to "t/" stays a link. In "a/l -> t" arrow is 3 and
  // the target, stored as written, starts at 7.
  if (size_t arrow = desc.find(" -> "); arrow != std::string_view::npos) {
    fs::path link = fs::path(root) / desc.substr(0, arrow);
    fs::create_directories(link.parent_path());
    fs::create_symlink(std::string(desc.substr(arrow + 4)), link);
  } else if (desc.ends_with('/')) {
    fs::create_directories(fs::path(root) / desc);
  } else {
    write_file(root, desc, "");
  }
}

Walked walk_all(const std::string& start, std::optional<size_t> max_depth) {
  Walked out;
  Walk walk = gitignore_walker(start, max_depth);
  while (auto item = walk.next()) {
    // The optional ends the loop; the Result inside it tells an entry from an error.
    if (*item) {
      out.entries.push_back(std::move(**item));
    } else {
      ++out.errors;
    }
  }
  return out;
}

}  // namespace tolvo::ignore::testing
