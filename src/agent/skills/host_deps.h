// Shipped skills that need a host program (the office-document and PDF
// skills need a Python interpreter), and the filter that drops those the
// host cannot run.
//
// Looks programs up with the caller's `which` on the calling thread; thread-safe.
#ifndef TOLVO_SRC_AGENT_SKILLS_HOST_DEPS_H_
#define TOLVO_SRC_AGENT_SKILLS_HOST_DEPS_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "src/agent/skills/skill.h"

namespace tolvo::agent::skills::host_deps {

// Finds a program by name (sandbox::tools::which_on_path of the host's
// environment in the host).
using Which = std::function<std::optional<std::filesystem::path>(std::string_view)>;

// Removes, in place and keeping the order, every skill of the requirement
// table none of whose programs `which` finds (one information event each).
void retain_runnable(std::vector<Skill>& skills, const Which& which);

}  // namespace tolvo::agent::skills::host_deps

#endif  // TOLVO_SRC_AGENT_SKILLS_HOST_DEPS_H_
