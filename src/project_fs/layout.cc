/*
 * Builds the paths of a project's folders and state files by plain joining, and judges paths,
 * hashes and records by their text or fields alone. Nothing here touches the disk, so a returned
 * path need not exist.
 */
#include "src/project_fs/layout.h"


namespace tolvo::project_fs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace

fs::path main_dir_of(const fs::path& workspace_root, std::string_view project_id) {
  return workspace_root / project_id;
}
// Working copies lie inside the main folder, but under its top-level ".tolvo", which the tree hash
// walk leaves out.
fs::path sessions_dir_of(const fs::path& main_dir) { return main_dir / ".tolvo" / "sessions"; }
fs::path session_dir_of(const fs::path& main_dir, std::string_view session_id) {
  return sessions_dir_of(main_dir) / session_id;
}
fs::path blob_path(const fs::path& main_dir, std::string_view sha256) { return main_dir / ".tolvo" / "blobs" / sha256; }
fs::path store_sync_path(const fs::path& main_dir) { return main_dir / ".tolvo" / "store_sync.json"; }
fs::path pending_upserts_path(const fs::path& main_dir) { return main_dir / ".tolvo" / "pending_upserts.json"; }
fs::path pending_deletes_path(const fs::path& main_dir) { return main_dir / ".tolvo" / "pending_deletes.json"; }
fs::path clone_completions_path(const fs::path& workspace_root) {
  return workspace_root / ".tolvo" / "session_clone_completions.json";
}

bool is_hidden_path(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    const size_t slash = rel.find('/', start);
    const std::string_view seg = rel.substr(start, slash == rel.npos ? rel.npos : slash - start);
    // "src/.hidden/x" is hidden by its second segment, while "sub/.tolvo/x" is not.
    if (!seg.empty() && seg.front() == '.' && seg != ".tolvo") return true;
    if (slash == rel.npos) break;
    start = slash + 1;
  }
  return false;
}

bool content_missing_for_nonempty_file(const proto::ProjectFileMetadata& file) {
  if (!file.content().empty()) return false;
  // The size decides first; with size 0 the hash can still show that content is lacking, and a
  // record with neither is accepted as empty.
  if (file.size_bytes() > 0) return true;
  if (file.sha256().empty()) return false;
  return file.sha256() != kEmptySha256;
}

bool is_store_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != path.npos) return false;
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == path.npos ? path.npos : slash - start);
    // An empty segment also covers doubled and trailing slashes: "a//b" and "a/" are both refused.
    if (seg.empty() || seg == "." || seg == "..") return false;
    // Only the first segment is barred, so "sub/.tolvo/x" is accepted, in line with the tree hash
    // walk.
    if (first && seg == ".tolvo") return false;
    first = false;
    if (slash == path.npos) return true;
    start = slash + 1;
  }
}

bool is_content_hash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tolvo::project_fs
