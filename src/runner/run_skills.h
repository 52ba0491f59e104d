// The skills of one run, in a fixed order of sources (configured folders,
// the built-in skills the run's tools and switches call for, the static
// folder, the skills of the run's MCP servers), the catalog's versions and
// the skills the workspace's members saved, and the session's skill markers:
// the message's skill references resolved into markers (persisted, added to
// the session, removed from the text) and the canvas preload.
//
// The source-specific work goes through the skill seams; the order, the
// gates and the logs are here. Never fails. Runs on the run's task, one
// step after the other.
#ifndef TOLVO_SRC_RUNNER_RUN_SKILLS_H_
#define TOLVO_SRC_RUNNER_RUN_SKILLS_H_

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "proto/proto.h"
#include "src/agent/build/build.h"
#include "src/agent/tools/skills/load_skill.h"
#include "src/runner/agent_runner.h"
#include "src/runner/run_tools.h"

namespace tolvo::runner {

struct RunSkills {
  std::vector<std::filesystem::path> skill_dirs;
  std::vector<std::pair<std::string, std::string>> learned;  // (slug, description), sorted
  std::filesystem::path cache_dir;                           // <workspace root>/skills/__builtin
  agent::build::SkillList skills;
  std::map<std::string, std::string> catalog_versions;  // slug -> version
  std::set<std::string> loaded;                          // skills already loaded in the session
  std::shared_ptr<agent::tools::skills::LoadedSkills> loaded_shared;  // for load_skill, which adds to it
};

// Parses every built-in skill that a run may call for (the desktop surfaces'
// and the tool rows'), as the first run asking for each would. Blocking;
// any thread.
void prepare_builtin_skills(const RunSeams& seams);

// Rewrites the turn's prompt (skill references removed) and grows its
// session by the markers it adds.
boost::asio::awaitable<RunSkills> load_run_skills(AgentRunner& runner, Result<proto::ListSkillsResponse> catalog,
                                                  SessionTurn& turn, const RunTools& tools, RunKind kind);

}  // namespace tolvo::runner

#endif  // TOLVO_SRC_RUNNER_RUN_SKILLS_H_
