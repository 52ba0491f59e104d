// The one-time environment setup of a skill that ships "scripts/install.py":
// the script runs once per host process and skill folder, jailed, with its
// own folder and the install folders of the per-user data directory
// (TOLVO_HOME's skills-venv and skills-node) writable, and what it printed,
// or why it did not run, becomes the note that body loads of the skill show.
//
// Called by `load_skill` on a body load. The note cache is process-wide and
// guarded by a lock held only for one lookup or one store, never while the
// setup runs; any task.
#ifndef TOLVO_SRC_AGENT_TOOLS_SKILLS_SKILL_ENV_H_
#define TOLVO_SRC_AGENT_TOOLS_SKILLS_SKILL_ENV_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/agent/tools/skills/skill_files.h"

namespace tolvo::agent::tools::skills::skill_env {

inline constexpr std::chrono::seconds kSetupTimeout{600};
inline constexpr size_t kNoteCap = 4096;
inline constexpr const char* kSetupScript = "scripts/install.py";

// The setup's limits: the tool's sandbox and ids, kSetupTimeout by default.
inline load_skill::ScriptRun setup_run(load_skill::ScriptRun run) {
  run.timeout = kSetupTimeout;
  return run;
}

// The stored note of `folder` (folders compare component by component), or
// the note of a fresh run_setup, which is then stored. Never fails.
boost::asio::awaitable<std::string> ensure_skill_env(const std::filesystem::path& folder, load_skill::ScriptRun run);

// One run of `folder`'s setup script with the limits of `run`. Never fails.
boost::asio::awaitable<std::string> run_setup(const std::filesystem::path& folder, load_skill::ScriptRun run);

}  // namespace tolvo::agent::tools::skills::skill_env

#endif  // TOLVO_SRC_AGENT_TOOLS_SKILLS_SKILL_ENV_H_
