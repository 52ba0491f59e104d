#include "src/agent/tools/skills/load_skill.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/runtime/task.h"
#include "src/agent/skills/cache.h"
#include "src/agent/skills/refs.h"
#include "src/agent/skills/render.h"
#include "src/agent/tools/skills/skill_env.h"
#include "src/config/settings.h"
#include "src/manager/client.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::skills {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::agent::tools::skills::load_skill";
constexpr std::string_view kMarkerFailed = "failed to persist skill-load marker";

constexpr std::string_view kDescription =
    "Load a skill by name, read a skill resource file, or run a skill script. Platform skills are listed in "
    "<available_skills>. Workspace catalog playbooks: search_skills first, then load_skill with the slug. Call with "
    "only name to load the skill body (once per session). Pass path (e.g. references/…) to read a bundled file. "
    "Pass path under scripts/ plus args to execute a helper script. Omit args unless executing a script. Never put "
    "secrets in args.";

constexpr std::string_view kNameRequired = "skill name is required";
constexpr std::string_view kInvalidPath = "invalid skill path `{}`: must be relative with no `..` or absolute segments";
constexpr std::string_view kNeedsCacheRoot = "catalog skills require builtin_skills_dir (internal configuration error)";
constexpr std::string_view kNotCached = "catalog skill `{}` is not cached and no workspace manager is available";
constexpr std::string_view kDownloadFailed = "download skill `{}`: {}";
constexpr std::string_view kNoTree = "skill `{}` has no on-disk resource tree (path/scripts not supported)";
constexpr std::string_view kNoParent = "skill `{}` has no parent directory";
constexpr std::string_view kNoBody = "catalog skill `{}` has no parseable SKILL.md body";
constexpr std::string_view kAlreadyLoaded =
    "Skill `{}` is already loaded in this session (the body in history may be truncated). Use load_skill with path= "
    "to read a specific resource; do not reload the full body.";
constexpr std::string_view kUnknown = "unknown skill `{}`.";
constexpr std::string_view kPlatformSkills = " Platform skills: {}.";
constexpr std::string_view kUseSearch =
    " For workspace catalog playbooks, use search_skills then load_skill with the returned slug.";
constexpr std::string_view kMcpScript = "scripts from MCP skill `{}` cannot be run; read the file without args instead";
constexpr std::string_view kSkillRole = "skill";
constexpr std::string_view kClosingTag = "</skill>";

std::unexpected<ToolError> msg(std::string text) { return std::unexpected(ToolError::msg(std::move(text))); }

// Built-in and MCP skills have no folder on disk.
bool without_tree(const fs::path& path) {
  const std::string text = path.string();
  if (!utf8::is_valid(text)) return false;
  return text.find("://") != std::string::npos || text.starts_with("internal:");
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Records `name` as loaded under the turn's assistant message. Owns its copies.
asio::awaitable<void> send_marker(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                                  std::string name, std::string message_id) {
  auto sent = co_await client->create_assistant_message(session_id, name, message_id, std::string(kSkillRole));
  if (!sent) log::warn(kTarget, kMarkerFailed, {{"skill", name}, {"error", sent.error().chain()}});
}

Result<std::optional<std::vector<std::string>>> optional_strings(const json::Json& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::optional<std::vector<std::string>>();
  const auto wrong = [key] { return fail(fmt::format("invalid type: expected a sequence of strings for field `{}`", key)); };
  if (!it->is_array()) return wrong();
  std::vector<std::string> out;
  for (const json::Json& item : *it) {
    if (!item.is_string()) return wrong();
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

}  // namespace

bool LoadedSkills::contains(std::string_view name) const {
  std::lock_guard lock(mu_);
  return names_.contains(name);
}

void LoadedSkills::insert(std::string name) {
  std::lock_guard lock(mu_);
  names_.insert(std::move(name));
}

std::vector<std::string> LoadedSkills::names() const {
  std::lock_guard lock(mu_);
  return {names_.begin(), names_.end()};
}

LoadSkillTool LoadSkillTool::create(SharedSkills skills) {
  LoadSkillTool tool;
  tool.sandbox = sandbox::Sandbox::create({}, /*os_jail=*/false, std::nullopt);
  tool.skills_ = skills ? std::move(skills) : std::make_shared<const std::vector<agent::skills::Skill>>();
  tool.loaded_ = std::make_shared<LoadedSkills>();
  return tool;
}

LoadSkillTool LoadSkillTool::with_client(SharedSkills skills, std::shared_ptr<manager::WorkspaceManagerClient> client) {
  LoadSkillTool tool = create(std::move(skills));
  tool.client_ = std::move(client);
  return tool;
}

LoadSkillTool LoadSkillTool::with_persistence(SharedSkills skills, std::shared_ptr<LoadedSkills> loaded,
                                              std::shared_ptr<manager::WorkspaceManagerClient> client,
                                              std::string session_id, std::string assistant_message_id) {
  LoadSkillTool tool = create(std::move(skills));
  tool.loaded_ = loaded ? std::move(loaded) : std::make_shared<LoadedSkills>();
  tool.persistence_ = SkillPersistence{client, session_id, std::move(assistant_message_id)};
  tool.client_ = std::move(client);
  tool.session_id_ = std::move(session_id);
  return tool;
}

LoadSkillTool LoadSkillTool::with_catalog_versions(std::unordered_map<std::string, std::string> versions) && {
  catalog_versions_ = std::move(versions);
  return std::move(*this);
}

LoadSkillTool LoadSkillTool::with_project_context(std::optional<std::string> project_id,
                                                  std::optional<std::string> session_id) && {
  if (project_id) project_id_ = std::move(project_id);
  if (session_id) session_id_ = std::move(session_id);
  return std::move(*this);
}

Result<LoadSkillArgs> LoadSkillTool::parse_args(const json::Json& record) {
  LoadSkillArgs a;
  auto name = json::required_string(record, "name");
  if (!name) return fail(std::move(name.error()));
  a.name = std::move(*name);
  auto path = json::optional_string(record, "path");
  if (!path) return fail(std::move(path.error()));
  a.path = std::move(*path);
  auto offset = json::optional_i64(record, "offset");
  if (!offset) return fail(std::move(offset.error()));
  a.offset = *offset;
  auto limit = json::optional_i64(record, "limit");
  if (!limit) return fail(std::move(limit.error()));
  a.limit = *limit;
  auto args = optional_strings(record, "args");
  if (!args) return fail(std::move(args.error()));
  a.args = std::move(*args);
  return a;
}

std::string_view LoadSkillTool::description() const { return kDescription; }

nlohmann::ordered_json LoadSkillTool::parameters() const {
  nlohmann::ordered_json p;
  p["type"] = "object";
  auto& props = p["properties"];
  props["name"] = {{"type", "string"},
                   {"description", "Skill name from <available_skills>, or catalog slug category/name from search_skills."}};
  props["path"] = {{"type", "string"},
                   {"description",
                    "Optional path relative to the skill root (references/… or scripts/…). Omit to load the skill "
                    "body. Do not pass an empty string."}};
  props["offset"] = {{"type", "integer"},
                     {"description", "Optional 1-based start line when reading a file. Ignored for body loads."}};
  props["limit"] = {{"type", "integer"},
                    {"description", "Optional max lines when reading a file. Ignored for body loads."}};
  props["args"] = {{"type", "array"},
                   {"items", {{"type", "string"}}},
                   {"description",
                    "Omit unless executing a script. When path is under scripts/, these argv values are passed to the "
                    "script (empty array means no extra argv)."}};
  p["required"] = {"name"};
  return p;
}

load_skill::ScriptRun LoadSkillTool::script_run() const {
  load_skill::ScriptRun run;
  run.sandbox = sandbox;
  run.project_id = project_id_;
  run.session_id = session_id_;
  run.clock = clock;
  return run;
}

ToolError LoadSkillTool::unknown_skill_error(std::string_view name) const {
  std::string text = fmt::format(kUnknown, name);
  std::vector<std::string_view> platform;
  for (const agent::skills::Skill& s : *skills_) {
    if (!agent::skills::refs::is_valid_skill_path(s.name)) platform.push_back(s.name);
  }
  if (!platform.empty()) text += fmt::format(kPlatformSkills, fmt::join(platform, ", "));
  text += kUseSearch;
  return ToolError::msg(std::move(text));
}

asio::awaitable<ToolResult<fs::path>> LoadSkillTool::resolve_skill_root(const std::string& name) const {
  if (agent::skills::refs::is_valid_skill_path(name)) {
    const auto listed = catalog_versions_.find(name);
    if (!catalog_versions_.empty() && listed == catalog_versions_.end()) co_return std::unexpected(unknown_skill_error(name));
    if (!builtin_skills_dir) co_return msg(std::string(kNeedsCacheRoot));
    fs::path dir = *builtin_skills_dir / name;
    if (!client_) {
      if (!is_regular(dir / "SKILL.md")) co_return msg(fmt::format(kNotCached, name));
      co_return dir;
    }
    std::string wanted = listed == catalog_versions_.end() ? std::string() : listed->second;
    Status ok = co_await agent::skills::cache::ensure_skill(client_, *builtin_skills_dir, name, std::move(wanted));
    if (!ok) co_return msg(fmt::format(kDownloadFailed, name, ok.error().chain()));
    co_return dir;
  }
  const auto skill = std::find_if(skills_->begin(), skills_->end(), [&name](const agent::skills::Skill& s) { return s.name == name; });
  if (skill == skills_->end()) co_return std::unexpected(unknown_skill_error(name));
  if (without_tree(skill->path)) co_return msg(fmt::format(kNoTree, name));
  if (!skill->path.has_parent_path()) co_return msg(fmt::format(kNoParent, name));
  co_return skill->path.parent_path();
}

asio::awaitable<ToolResult<std::string>> LoadSkillTool::load_body(const std::string& name) const {
  if (loaded_->contains(name)) co_return fmt::format(kAlreadyLoaded, name);

  std::string body, version;
  std::optional<fs::path> folder;
  if (agent::skills::refs::is_valid_skill_path(name)) {
    auto root = co_await resolve_skill_root(name);
    if (!root) co_return std::unexpected(std::move(root.error()));
    auto text = agent::skills::cache::skill_body_from_file(*root / "SKILL.md");
    if (!text) co_return msg(fmt::format(kNoBody, name));
    body = std::move(*text);
    version = agent::skills::cache::read_cached_version(*root);
    folder = std::move(*root);
  } else if (mcp_skills && mcp_skills->contains(name)) {
    auto fetched = co_await mcp_skills->fetch_body(name);
    if (!fetched) co_return msg(fetched.error().message());
    body = std::move(*fetched);
  } else {
    const auto skill =
        std::find_if(skills_->begin(), skills_->end(), [&name](const agent::skills::Skill& s) { return s.name == name; });
    if (skill == skills_->end()) co_return std::unexpected(unknown_skill_error(name));
    body = std::string(utf8::trim(skill->body));
    folder = agent::skills::skill_disk_root(skill->path);
  }

  loaded_->insert(name);
  if (persistence_) {
    auto marker = send_marker(persistence_->client, persistence_->session_id, name, persistence_->assistant_message_id);
    runtime::spawn(co_await asio::this_coro::executor, std::move(marker));
  }

  std::string text = agent::skills::render::format_skill_wrapper(name, version, body, folder);
  if (!folder || !is_regular(*folder / skill_env::kSetupScript)) co_return text;
  const std::string note = co_await skill_env::ensure_skill_env(*folder, skill_env::setup_run(script_run()));
  std::string_view head = text;
  if (head.ends_with(kClosingTag)) head.remove_suffix(kClosingTag.size());
  co_return fmt::format("{}\n<skill_environment>\n{}\n</skill_environment>\n</skill>", head, utf8::trim(note));
}

asio::awaitable<ToolResult<std::string>> LoadSkillTool::call(const llm::ToolContext&, LoadSkillArgs args) const {
  const std::string name(utf8::trim(args.name));
  if (name.empty()) co_return msg(std::string(kNameRequired));
  if (!args.path || utf8::trim(*args.path).empty()) co_return co_await load_body(name);
  const std::optional<std::string> rel = load_skill::sanitize_skill_rel_path(*args.path);
  if (!rel) co_return msg(fmt::format(kInvalidPath, utf8::trim(*args.path)));
  if (mcp_skills && mcp_skills->contains(name)) {
    if (load_skill::is_under_scripts(*rel) && args.args) co_return msg(fmt::format(kMcpScript, name));
    auto text = co_await mcp_skills->fetch_file(name, *rel);
    if (!text) co_return msg(text.error().message());
    co_return load_skill::slice_lines(*text, args.offset.value_or(1), args.limit);
  }
  auto folder = co_await resolve_skill_root(name);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  if (load_skill::is_under_scripts(*rel) && args.args) {
    co_return co_await load_skill::execute_skill_script(*folder, *rel, std::move(*args.args), script_run());
  }
  co_return co_await load_skill::read_skill_file(*folder, *rel, args.offset, args.limit);
}

}  // namespace tolvo::agent::tools::skills
