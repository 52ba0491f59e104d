// Housekeeping of session working copies: what a session key says about the
// project it belongs to.
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_PROJECT_FS_SESSION_GC_H_
#define TOLVO_SRC_PROJECT_FS_SESSION_GC_H_

#include <optional>
#include <string>
#include <string_view>

namespace tolvo::project_fs::session_gc {

// The project id before the first ":" of the trimmed key, itself trimmed;
// none for a blank key, a key without ":", an empty id, or a topic key (one
// that begins with "topic:" or holds ":topic:", in any ASCII case).
std::optional<std::string> parse_project_id_from_session_key(std::string_view key);

}  // namespace tolvo::project_fs::session_gc

#endif  // TOLVO_SRC_PROJECT_FS_SESSION_GC_H_
