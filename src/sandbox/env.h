// The environment of child processes: the search path, the hardened base for
// git, the sandbox home and the isolated environment of agent commands, each
// built from the host's environment `env` (config::Settings::environment).
//
// A variable that is set but not valid UTF-8 counts as unset. Thread-safe.
#ifndef TOLVO_SRC_SANDBOX_ENV_H_
#define TOLVO_SRC_SANDBOX_ENV_H_

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "src/config/environment.h"

namespace tolvo::sandbox {

// Ordered (name, value) pairs; a later pair of the same name replaces an earlier one.
using EnvList = std::vector<std::pair<std::string, std::string>>;

namespace env {

inline constexpr std::string_view kDefaultGitName = "Tolvo";
inline constexpr std::string_view kDefaultGitEmail = "agents@users.noreply.tolvo.app";

// Serialises the creation of sandbox homes across runs.
std::mutex& materialize_lock();

// PATH for children: the skills venv, the host PATH, then well-known folders; deduplicated.
std::string child_search_path(const config::Environment& env);

// The base environment of every git command (no HOME, no identity).
EnvList product_git_env(const config::Environment& env);

// Trimmed name and e-mail, blank ones replaced by the defaults.
std::pair<std::string, std::string> resolve_git_identity(std::optional<std::string_view> name,
                                                         std::optional<std::string_view> email);

}  // namespace env

// The private HOME of agent commands inside the workspace.
struct SandboxHome {
  std::filesystem::path root;       // <workspace>/.tolvo/sandbox-home
  std::filesystem::path gitconfig;  // root/.gitconfig
  std::filesystem::path tmp;        // root/tmp

  static SandboxHome for_workspace(const std::filesystem::path& workspace_root);
  // Creates tmp and writes the git configuration with the identity.
  Status materialize(std::string_view git_name, std::string_view git_email) const;
};

namespace env {

// The whole environment of a sandboxed command.
EnvList isolated_command_env(const config::Environment& env, const SandboxHome& home, std::string_view git_name, std::string_view git_email,
                             std::optional<std::string_view> project_id, std::optional<std::string_view> session_id);

// Collapses an EnvList into the map a Command takes (later pairs win).
std::map<std::string, std::string> to_map(const EnvList& list);

}  // namespace env

namespace tools {

// The first regular file named `name` on child_search_path(env); an empty piece is ".".
std::optional<std::filesystem::path> which_on_path(const config::Environment& env, std::string_view name);

// The same on the search path `path` (colon-separated).
std::optional<std::filesystem::path> which_in(std::string_view path, std::string_view name);

// The Python interpreter a script of a skill runs with: "python3" when
// which_on_path finds it, else "python" when found, else "python3".
std::string python_program(const config::Environment& env);

}  // namespace tools

}  // namespace tolvo::sandbox

#endif  // TOLVO_SRC_SANDBOX_ENV_H_
