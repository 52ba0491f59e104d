// File-conflict records: which files of a finished run could not be merged
// into the project's main folder, where the session's version was kept, and
// why. The merge at finalisation makes them; the drain loop reads the last
// ones back from the workspace manager; assistant message texts may carry
// them inside a marker block that the runner strips before it shows the text
// to the model.
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_PROJECT_FS_FILE_CONFLICTS_H_
#define TOLVO_SRC_PROJECT_FS_FILE_CONFLICTS_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace tolvo::project_fs {

inline constexpr std::string_view kFileConflictsMarkerStart = "<!-- tolvo:file_conflicts:";
inline constexpr std::string_view kFileConflictsMarkerEnd = " -->";

// Reasons of a conflict.
inline constexpr std::string_view kConflictBinary = "binary";
inline constexpr std::string_view kConflictMerge = "merge";
inline constexpr std::string_view kConflictConcurrent = "concurrent";

// One file in conflict; every field is required.
struct FileConflictInfo {
  std::string path;           // project-relative, the same in the session and in main
  std::string conflict_path;  // project-relative path in main of the session's copy
  std::string reason;         // kConflictBinary, kConflictMerge or kConflictConcurrent

  bool operator==(const FileConflictInfo&) const = default;
};

// {"path":…,"conflict_path":…,"reason":…}
nlohmann::json to_json(const FileConflictInfo& info);
std::string file_conflicts_to_json(const std::vector<FileConflictInfo>& list);

// One record from an object with the three string keys (others ignored) or an
// array of exactly three strings in field order. Errors: "missing field `x`",
// "invalid type: …", "invalid length …".
Result<FileConflictInfo> file_conflict_from_json(const nlohmann::json& value);

// A JSON array of records; a key given twice in a record is the error
// "duplicate field `x`".
Result<std::vector<FileConflictInfo>> parse_file_conflicts(std::string_view json);

struct StrippedText {
  std::string text;
  std::vector<FileConflictInfo> conflicts;
};

// The text without its first marker block (trailing white space then
// trimmed) and the records read from it. A start without an end leaves the
// text unchanged; unreadable JSON removes the block and yields no records.
StrippedText strip_file_conflicts_marker(std::string_view text);

// strip_file_conflicts_marker in place: `text` loses the block (and its
// trailing white space) without being copied; the records read from it.
std::vector<FileConflictInfo> strip_file_conflicts_marker_in_place(std::string& text);

}  // namespace tolvo::project_fs

#endif  // TOLVO_SRC_PROJECT_FS_FILE_CONFLICTS_H_
