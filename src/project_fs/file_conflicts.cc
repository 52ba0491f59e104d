/*
 * Turns conflict records into JSON and back, and cuts the marker block that carries them out of a
 * text. Reading is strict: one bad record fails the whole list. The strip functions use the same
 * parser but turn its failure into an empty list, so the block goes even when its JSON cannot be
 * read.
 */
#include "src/project_fs/file_conflicts.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"

namespace tolvo::project_fs {

namespace {

// The order is part of the format: index i picks the array element, the name in the error and the
// member of FileConflictInfo.
constexpr const char* kFields[] = {"path", "conflict_path", "reason"};

}  // namespace

nlohmann::json to_json(const FileConflictInfo& info) {
  return {{"path", info.path}, {"conflict_path", info.conflict_path}, {"reason", info.reason}};
}

std::string file_conflicts_to_json(const std::vector<FileConflictInfo>& list) {
  // Starting from an array makes an empty list "[]" rather than "null".
  nlohmann::json out = nlohmann::json::array();
  for (const FileConflictInfo& info : list) out.push_back(to_json(info));
  return json::dump(out);
}

Result<FileConflictInfo> file_conflict_from_json(const nlohmann::json& value) {
  std::string fields[3];
  if (value.is_array()) {
    if (value.size() != 3) {
      return fail(fmt::format("invalid length {}, expected struct FileConflictInfo with 3 elements",
                              value.size()));
    }
    for (size_t i = 0; i < 3; ++i) {
      if (!value[i].is_string()) {
        return fail(fmt::format("invalid type: expected a string for field `{}`", kFields[i]));
      }
      fields[i] = value[i].get<std::string>();
    }
  } else if (value.is_object()) {
    for (size_t i = 0; i < 3; ++i) {
      Result<std::string> field = json::required_string(value, kFields[i]);
      if (!field) return fail(std::move(field.error()));
      fields[i] = std::move(*field);
    }
  } else {
    return fail("invalid type: expected struct FileConflictInfo");
  }
  return FileConflictInfo{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

Result<std::vector<FileConflictInfo>> parse_file_conflicts(std::string_view text) {
  // Repeated keys have to be caught during parsing, because a finished JSON object holds one value
  // per key.
  Result<json::Json> value = json::parse_unique(text);
  if (!value) return fail(std::move(value.error()));
  if (!value->is_array()) return fail("invalid type: expected a sequence");
  std::vector<FileConflictInfo> out;
  out.reserve(value->size());
  for (const json::Json& item : *value) {
    Result<FileConflictInfo> info = file_conflict_from_json(item);
    if (!info) return fail(std::move(info.error()));
    out.push_back(std::move(*info));
  }
  return out;
}

StrippedText strip_file_conflicts_marker(std::string_view text) {
  StrippedText out{std::string(text), {}};
  out.conflicts = strip_file_conflicts_marker_in_place(out.text);
  return out;
}

std::vector<FileConflictInfo> strip_file_conflicts_marker_in_place(std::string& text) {
  const size_t start = text.find(kFileConflictsMarkerStart);
  if (start == std::string::npos) return {};
  const size_t body = start + kFileConflictsMarkerStart.size();
  const size_t end = text.find(kFileConflictsMarkerEnd, body);
  if (end == std::string::npos) return {};
  // The view points into `text`, so parsing must be finished before the erase.
  std::vector<FileConflictInfo> conflicts =
      parse_file_conflicts(std::string_view(text).substr(body, end - body)).value_or(std::vector<FileConflictInfo>{});
  // In "x<!-- tolvo:file_conflicts:[] -->y" start is 1, body 27 and end 29, so 29 + 4 - 1 = 32
  // characters go and "xy" stays.
  text.erase(start, end + kFileConflictsMarkerEnd.size() - start);
  text.resize(utf8::trim_end(text).size());
  return conflicts;
}

}  // namespace tolvo::project_fs
