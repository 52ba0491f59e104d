// The text side of the bash tool: removing terminal escape sequences, cutting
// the middle out of long output, and the note on how a command ended. The
// subagent tool cuts its child's answer with cut_middle too.
//
// Pure functions; thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_SHELL_BASH_TEXT_H_
#define TOLVO_SRC_AGENT_TOOLS_SHELL_BASH_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/sandbox/child.h"

namespace tolvo::agent::tools::shell::bash {

// The escape sequences strip_ansi removes, as a regular expression (RE2
// syntax): a control sequence, an operating-system command ended by BEL or
// ESC \, or any other escape.
inline constexpr std::string_view kAnsiEscapePattern =
    "\x1b\\[[0-?]*[ -/]*[@-~]|\x1b\\][^\x07\x1b]*(?:\x07|\x1b\\\\)|\x1b[ -/]*[0-~]";

// `text` with every match of kAnsiEscapePattern removed, scanning left to
// right and trying the three forms in their order at each position.
std::string strip_ansi(std::string_view text);

// `text` when it is at most head + tail bytes and `unseen` is 0; else its
// first bytes up to the last character boundary at or below `head`, the note
// "\n…[N bytes of output cut]…\n", and its bytes from the first character
// boundary at or above length - `tail`. `unseen` counts bytes already missing
// from the text's middle (a bounded read's dropped bytes); N includes them.
std::string cut_middle(std::string_view text, size_t head, size_t tail, std::uint64_t unseen = 0);

// None for exit code 0; "Exit code: N", "Killed by signal N (NAME)" (the name
// only for 2, 6, 9, 11 and 15), or "Exit code: -1" for a stopped child.
std::optional<std::string> exit_note(const sandbox::ExitStatus& status);

}  // namespace tolvo::agent::tools::shell::bash

#endif  // TOLVO_SRC_AGENT_TOOLS_SHELL_BASH_TEXT_H_
