#include "src/runner/seams.h"

#include <vector>

#include "src/agent/skills/cache.h"
#include "src/agent/skills/file.h"
#include "src/agent/skills/host_deps.h"
#include "src/agent/skills/search.h"
#include "src/runner/external_mcp.h"

namespace tolvo::runner {

std::shared_ptr<const RunSeams> default_run_seams() {
  static const std::shared_ptr<const RunSeams> seams = [] {
    auto s = std::make_shared<RunSeams>();
    // Modules wired into the host fill their hooks here.
    s->connect_external_mcp = connect_external_mcp;
    namespace skills = agent::skills;
    s->skills.load_skill_dirs = [](const std::vector<std::filesystem::path>& dirs) { return skills::file::load_skills(dirs); };
    s->skills.retain_runnable = [](std::vector<skills::Skill> list) {
      skills::host_deps::retain_runnable(list);
      return list;
    };
    s->skills.write_catalog_index = [](const std::filesystem::path& cache_dir, const proto::ListSkillsResponse& answer) {
      const std::vector<proto::SkillCatalogEntry> entries(answer.skills().begin(), answer.skills().end());
      return skills::search::write_catalog_index(cache_dir / skills::search::kIndexFile, entries);
    };
    s->skills.ensure_skill = [](std::shared_ptr<manager::WorkspaceManagerClient> client, std::filesystem::path cache_dir,
                                std::string slug, std::optional<std::string> version) {
      return skills::cache::ensure_skill(std::move(client), std::move(cache_dir), std::move(slug),
                                         version.value_or(std::string()));
    };
    return s;
  }();
  return seams;
}

}  // namespace tolvo::runner
