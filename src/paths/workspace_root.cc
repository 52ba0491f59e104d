#include "src/paths/workspace_root.h"

#include "lib/base/utf8.h"
#include "src/config/env.h"
#include "src/paths/paths.h"

namespace tolvo::paths {

std::filesystem::path default_workspace_root() {
  if (auto v = config::env::read_utf8("WORKSPACE_ROOT"); v && !utf8::trim(*v).empty()) return *v;
  if (auto home = paths::home_dir()) return std::filesystem::path(*home) / ".tolvo/workspace";
  return "/home/tolvo/workspace";
}

}  // namespace tolvo::paths
