// Where a project's trees and state files live under the workspace root, and
// the path predicates the store sync relies on.
//
//   {root}/{project}                          main folder
//   {main}/.tolvo/sessions/{session}          a regular session's working copy
//   {main}/.tolvo/session_bases/{session}.json  its baseline (hash map)
//   {main}/.tolvo/blobs/{sha256}              base contents for merges
//   {main}/.tolvo/store_sync.json             what the store is known to hold
//   {main}/.tolvo/pending_upserts.json        merged files not yet uploaded
//   {main}/.tolvo/pending_deletes.json        removed files not yet marked deleted
//   {root}/.tolvo/session_clone_completions.json
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_PROJECT_FS_LAYOUT_H_
#define TOLVO_SRC_PROJECT_FS_LAYOUT_H_

#include <filesystem>
#include <string_view>

#include "proto/proto.h"

namespace tolvo::project_fs {

std::filesystem::path main_dir_of(const std::filesystem::path& workspace_root, std::string_view project_id);
std::filesystem::path sessions_dir_of(const std::filesystem::path& main_dir);
std::filesystem::path session_dir_of(const std::filesystem::path& main_dir, std::string_view session_id);
std::filesystem::path blob_path(const std::filesystem::path& main_dir, std::string_view sha256);
std::filesystem::path store_sync_path(const std::filesystem::path& main_dir);
std::filesystem::path pending_upserts_path(const std::filesystem::path& main_dir);
std::filesystem::path pending_deletes_path(const std::filesystem::path& main_dir);
std::filesystem::path clone_completions_path(const std::filesystem::path& workspace_root);

// Whether some "/"-separated segment of `rel` begins with "." and is not
// exactly ".tolvo" ("" and "." segments included).
bool is_hidden_path(std::string_view rel);

// Whether a store record lacks the content its size or hash promises.
bool content_missing_for_nonempty_file(const proto::ProjectFileMetadata& file);

// Whether a path from the store may name a file of the main folder: not
// empty, no leading "/", no empty, "." or ".." segment, no NUL, and not the
// system's own ".tolvo" folder or anything in it.
bool is_store_path(std::string_view path);

// Whether `hash` is 64 lower-case hex digits (a blob name that stays in its folder).
bool is_content_hash(std::string_view hash);

}  // namespace tolvo::project_fs

#endif  // TOLVO_SRC_PROJECT_FS_LAYOUT_H_
