// Path and name rules of git-backed projects: where a project's main clone
// lives, how a session branch is named, and which outside words may reach
// git's argument list. Pure functions; any thread.
#ifndef TOLVO_SRC_GIT_PROJECT_FS_NAMES_H_
#define TOLVO_SRC_GIT_PROJECT_FS_NAMES_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvo::git_project_fs {

// root/<project id trimmed>.
std::filesystem::path project_main_dir(const std::filesystem::path& root, std::string_view project_id);

// Lower-case ASCII letters and digits, runs of blanks, "-", "/" and "_" as one
// "-", at most 32 characters, no trailing "-"; "work" when nothing is left.
std::string sanitize_branch_slug(std::string_view text);

// "tolvo/" + slug + "-" + the first 8 characters of the session id without
// "-" ("session" when none is left).
std::string session_branch_name_with_slug(std::string_view session_id, std::string_view slug_source);

// The session id without "-", cut to 8 characters.
std::string short_session_id(std::string_view session_id);

// A name from outside that git receives as a positional word: true when it
// does not start with "-" and holds no control character. Callers test the
// exact text git gets (after any trimming).
bool safe_git_word(std::string_view word);

}  // namespace tolvo::git_project_fs

#endif  // TOLVO_SRC_GIT_PROJECT_FS_NAMES_H_
