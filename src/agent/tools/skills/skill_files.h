// What `load_skill` does inside a skill's folder on the model's behalf: the
// model's path made a safe relative path, a window of lines of one text file,
// a script of the folder's "scripts" run in the command sandbox, and the
// cleaning of what a script printed (credentials masked, length capped).
//
// Files are opened below a descriptor of the folder, never by path alone, so
// a link swapped in by the skill's own scripts cannot carry a read outside it.
// Pure functions are thread-safe; the awaitables run on the caller's task
// (file work on the blocking pool).
#ifndef TOLVO_SRC_AGENT_TOOLS_SKILLS_SKILL_FILES_H_
#define TOLVO_SRC_AGENT_TOOLS_SKILLS_SKILL_FILES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/clock.h"
#include "src/config/environment.h"
#include "src/agent/tools/tool_error.h"
#include "src/sandbox/child.h"
#include "src/sandbox/sandbox.h"

namespace tolvo::agent::tools::skills::load_skill {

inline constexpr std::chrono::seconds kScriptTimeout{180};
inline constexpr size_t kScriptReplyCap = 262144;
inline constexpr size_t kTruncationReserve = 32;

// The model's path as "/"-joined components: trimmed, leading "./" removed,
// empty and "." components dropped; none for an absolute path, a ".."
// component or nothing left.
std::optional<std::string> sanitize_skill_rel_path(std::string_view path);

// Whether the first component of `rel` is exactly "scripts".
bool is_under_scripts(std::string_view rel);

// Lines `start` (1-based; 1 and below: the first) to `start + count`, joined
// by line feeds; CR LF counts as one line end; a count of 0 or below, or none,
// means to the end.
std::string slice_lines(std::string_view text, std::int64_t start, std::optional<std::int64_t> count);

// `text` with URL access tokens, well-known token prefixes' tails and bearer
// authorization values replaced by "***".
std::string redact_secrets(std::string_view text);

// `text` when at most `limit` bytes and `unseen` is 0; else its first
// limit - 32 bytes (cut on a character boundary) and
// "\n…[truncated, N bytes total]". `unseen` counts bytes a bounded read already
// dropped from the text; N includes them.
std::string truncate_output(std::string_view text, size_t limit, std::uint64_t unseen = 0);

// The command that runs `script` by its extension (python3 or python as found
// on the search path of `env`, node, bash, or the file itself), not yet started.
sandbox::Command script_command(const std::filesystem::path& script, const config::Environment& env);

// The text window of `rel` in `folder`; the error texts are the tool's.
boost::asio::awaitable<ToolResult<std::string>> read_skill_file(const std::filesystem::path& folder,
                                                                std::string rel, std::optional<std::int64_t> offset,
                                                                std::optional<std::int64_t> limit);

// What a script run needs besides the script: the tool's sandbox and ids,
// and the clock and time limit of the wait.
struct ScriptRun {
  sandbox::Sandbox sandbox;
  std::optional<std::string> project_id;
  std::optional<std::string> session_id;
  std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock();
  std::chrono::seconds timeout = kScriptTimeout;
};

// Runs `rel` (under "scripts") of `folder` with `args`, jailed with the
// folder writable; its output, stderr and a non-zero exit line, masked and
// capped. A failing script is a reply, not an error.
boost::asio::awaitable<ToolResult<std::string>> execute_skill_script(const std::filesystem::path& folder,
                                                                     std::string rel, std::vector<std::string> args,
                                                                     ScriptRun run);

}  // namespace tolvo::agent::tools::skills::load_skill

#endif  // TOLVO_SRC_AGENT_TOOLS_SKILLS_SKILL_FILES_H_
