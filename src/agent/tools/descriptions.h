// The descriptions that the model reads for the file and shell tools.
#ifndef TOLVO_SRC_AGENT_TOOLS_DESCRIPTIONS_H_
#define TOLVO_SRC_AGENT_TOOLS_DESCRIPTIONS_H_

#include <string_view>

namespace tolvo::agent::tools {

// Holds tool descriptions as compile-time string constants that need no initialization at run
// time. Being inline, they can be included in many source files and still have one definition.
// Apart from the bash text, the constants are repeated in the nested `files` namespace, where an
// unqualified name finds the nested one first, so a change of wording has to be made in both
// places to keep them equal.
inline constexpr std::string_view kReadDescription =
    "Read the contents of a text file. Defaults to first 2000 lines. Use offset/limit for large files. Do not use "
    "on images — attached images are already provided as vision inputs in the user message.";

// Adjacent literals are joined with nothing in between, so the space that ends a piece is what
// separates the words across the break.
inline constexpr std::string_view kWriteDescription =
    "Create a new file with the given content. Fails if the file already exists — use edit for existing files. "
    "Automatically creates parent directories.";

// The sort order is a promise to the model about the output, so a change to the listing's order
// has to be reflected here.
inline constexpr std::string_view kListDirDescription =
    "List files and directories in a directory. Respects .gitignore. Shows type, size, entry count for "
    "subdirectories. Sorted: directories first, then alphabetical.";

inline constexpr std::string_view kFindFilesDescription =
    "Recursively find files matching a regex pattern in their filename. Respects .gitignore. Skips node_modules "
    "and target.";

// The 60s and 600s limits and the scratch path are plain text, not derived from constants, so they
// must be edited by hand when the behavior changes. The text also names the git_project tool and
// the `background` and `timeout` parameters; renaming one of them means changing it here as well.
inline constexpr std::string_view kBashDescription =
    "Execute a bash command in the session working directory. The shell is isolated from the host git/ssh "
    "profile (no ~/.gitconfig, osxkeychain, ssh-agent, or GH_TOKEN). git push/fetch/clone have no credentials — "
    "use the session commit/push UI and the git_project tool for remotes. Returns stdout and stderr. Times out "
    "after 60s by default (set `timeout` to override; capped at 600s). For a command that keeps running or takes "
    "longer (a dev server, a long build or test run), set `background` to true: the call returns at once with a "
    "pid and a log file, and you read the log to follow it. For throwaway helper scripts or intermediate output "
    "that shouldn't become a project file, run them under `.tolvo/scratch/` — it's excluded from project file "
    "sync.";

inline constexpr std::string_view kEditDescription =
    "Edit a file using aider-style SEARCH/REPLACE blocks. Each block finds exact text and replaces it. Multiple "
    "blocks in one call are applied atomically. If the search text is not an exact match, whitespace "
    "normalization and fuzzy matching are attempted as fallbacks.";

// The pattern dialect is RE2's.
inline constexpr std::string_view kGrepDescription =
    "Search file contents using a regex pattern (RE2 regex syntax). Respects .gitignore. Skips binary files, "
    "node_modules, and target.";

// The `path` parameter of `read` and `edit`.
inline constexpr std::string_view kPathDescription =
    "Project-relative path only (e.g. \"src/main.cc\" or \"docs/notes.md\"). Do not pass host absolute paths "
    "like /home/tolvo/workspace/...";

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_DESCRIPTIONS_H_
