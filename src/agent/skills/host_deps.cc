/*
 * Filters a skill list in place by host capability: a fixed table ties skill names to interpreter
 * candidates, and the caller's lookup decides for each listed skill whether it stays.
 */
#include "src/agent/skills/host_deps.h"

#include <algorithm>
#include <array>
#include <string>

#include "src/telemetry/log.h"

namespace tolvo::agent::skills::host_deps {
namespace {

constexpr std::string_view kTarget = "tolvo::agent::skills::host_deps";
constexpr std::string_view kNotAdvertised = "shipped skill not advertised: no python interpreter on PATH";

struct Requirement {
  std::string_view skill;
  std::array<std::string_view, 2> programs;  // tried in order
};

constexpr std::array<Requirement, 4> kRequirements{{
    {"docx", {"python3", "python"}},
    {"pptx", {"python3", "python"}},
    {"xlsx", {"python3", "python"}},
    {"pdf", {"python3", "python"}},
}};

}  // namespace

void retain_runnable(std::vector<Skill>& skills, const Which& which) {
  std::erase_if(skills, [&which](const Skill& skill) {
    // Names match whole, so "pdf-tools" does not hit the "pdf" row; a skill outside the table
    // stays without a lookup.
    const auto req = std::find_if(kRequirements.begin(), kRequirements.end(),
                                  [&skill](const Requirement& r) { return r.skill == skill.name; });
    if (req == kRequirements.end()) return false;
    // The first hit ends the search. Results are not shared between skills, so each skill asks
    // again.
    for (std::string_view program : req->programs) {
      if (which(program)) return false;
    }
    log::info(kTarget, kNotAdvertised, {{"skill", skill.name}});
    return true;
  });
}

}  // namespace tolvo::agent::skills::host_deps
