// The descriptions that the model reads for the file tools.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_DESCRIPTIONS_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_DESCRIPTIONS_H_

#include <string_view>

namespace tolvo::agent::tools::files {

// Holds the texts that the file tools present to the model, as inline constants with one
// definition across source files. The edit tool returns its text from description() and puts the
// path text into its parameter schema, so a change here changes what the model is told without
// touching the tool's code.
inline constexpr std::string_view kReadDescription =
    "Read the contents of a text file. Defaults to first 2000 lines. Use offset/limit for large files. Do not use "
    "on images — attached images are already provided as vision inputs in the user message.";

inline constexpr std::string_view kWriteDescription =
    "Create a new file with the given content. Fails if the file already exists — use edit for existing files. "
    "Automatically creates parent directories.";

inline constexpr std::string_view kListDirDescription =
    "List files and directories in a directory. Respects .gitignore. Shows type, size, entry count for "
    "subdirectories. Sorted: directories first, then alphabetical.";

// The skipped directories are named in plain text, so this has to be kept in step with the search
// by hand.
inline constexpr std::string_view kFindFilesDescription =
    "Recursively find files matching a regex pattern in their filename. Respects .gitignore. Skips node_modules "
    "and target.";

// The atomic promise holds because ScopedEditTool::call resolves the whole set of blocks in memory
// before its single write; one failing block leaves the file as it was.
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

}  // namespace tolvo::agent::tools::files

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_DESCRIPTIONS_H_
