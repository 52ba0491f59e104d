/*
 * Works out which skills a run starts with and which of them count as already loaded in the
 * session. load_run_skills drives the steps in sequence, and they share one RunSkills value: the
 * catalog step fills in the versions that the caching steps look up, and the reference step fills
 * the loaded set that the canvas step checks. Resolving references and preloading the canvas also
 * change the caller's SessionTurn, adding markers to its session. Failures in the catalog, cache
 * and marker calls are logged and the run goes on with what it has.
 */
#include "src/runner/run_skills.h"

#include <algorithm>
#include <optional>

#include "lib/base/utf8.h"
#include "src/agent/history/history.h"
#include "src/agent/skills/refs.h"
#include "src/agent/tools/table.h"
#include "src/manager/client.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using agent::skills::Skill;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner";
constexpr std::string_view kListFailedLog = "ListSkills failed; catalog search will use any previous on-disk index";
constexpr std::string_view kIndexFailedLog = "failed to write catalog search index";
constexpr std::string_view kRefreshFailedLog = "failed to refresh catalog skill cache before history expand";
constexpr std::string_view kRefFailedLog = "failed to resolve prompt skill reference";
constexpr std::string_view kResolvedLog = "resolved prompt skill references";
constexpr std::string_view kMarkerFailedLog = "failed to persist prompt-skill marker";
constexpr std::string_view kPreloadFailedLog = "failed to persist preloaded skill marker";
constexpr std::string_view kPreloadedLog = "preloaded skill for prompt tag";
// The browser and computer names are keys handed to the builtin seam, so they must match the names
// builtin_skill in seams.cc knows. The canvas name is never looked up that way: preload_canvas
// compares it with the names of the skills already gathered.
constexpr std::string_view kCanvasSkill = "__internal_canvas";
constexpr std::string_view kBrowserUseSkill = "__internal_browser_use";
constexpr std::string_view kComputerUseSkill = "__internal_computer_use";
constexpr std::string_view kSkillRole = "skill";

// Keeps the order and drops no duplicates, so two sources that bring a skill of the same name both
// stay in the list.
void append(std::vector<Skill>& out, std::vector<Skill> more) {
  for (Skill& s : more) out.push_back(std::move(s));
}

// A missing seam or a name it doesn't know adds nothing and is not reported.
void append_builtin(const SkillSeams& seams, std::vector<Skill>& out, std::string_view name) {
  if (!seams.builtin) return;
  if (std::optional<Skill> s = seams.builtin(name)) out.push_back(std::move(*s));
}

// Without the seam this returns an error rather than calling an empty function, so callers handle
// it like any failed fetch: they log it and go on to the next slug. The directory and slug are
// copied because the seam gets them by move while the callers still need theirs.
asio::awaitable<Status> ensure(AgentRunner& runner, const fs::path& cache_dir, const std::string& slug,
                               std::optional<std::string> version) {
  const SkillSeams& seams = runner.seams().skills;
  if (!seams.ensure_skill) co_return fail("the skill catalog cache is not available");
  auto client = runner.client();
  fs::path dir = cache_dir;
  std::string s = slug;
  co_return co_await seams.ensure_skill(std::move(client), std::move(dir), std::move(s), std::move(version));
}

// Gives no version for a slug the catalog doesn't list. After a failed listing the map is empty,
// so that is the answer for every slug, and ensure is still tried.
std::optional<std::string> version_of(const std::map<std::string, std::string>& versions, const std::string& slug) {
  auto it = versions.find(slug);
  if (it == versions.end()) return std::nullopt;
  return it->second;
}

// Persists a "skill" marker row under the turn's assistant message.
asio::awaitable<Status> persist_marker(AgentRunner& runner, const SessionTurn& turn, const std::string& name) {
  // The strings are copied so that they can be moved into the request while the turn keeps its
  // own; the same turn is used again for the next marker.
  std::string session_id = turn.session_id;
  std::string content = name;
  std::string parent = turn.assistant_message_id;
  std::string kind(kSkillRole);
  auto made = co_await runner.client()->create_assistant_message(std::move(session_id), std::move(content),
                                                                 std::move(parent), std::move(kind));
  if (!made) co_return fail(std::move(made.error()));
  co_return Status{};
}

// The run's skills in the order of their sources: the configured folders,
// the built-in skills the run's tools call for, the tool rows' skills and
// the static folder (interactive runs), then the skills of the run's MCP
// servers with the bodies the session loaded.
asio::awaitable<std::vector<Skill>> gather_skills(AgentRunner& runner, const SessionTurn& turn, const RunTools& tools,
                                                  RunKind kind, const std::vector<fs::path>& skill_dirs) {
  const SkillSeams& seams = runner.seams().skills;
  const bool interactive = !kind.non_interactive;
  std::vector<Skill> skills;
  if (seams.load_skill_dirs) append(skills, seams.load_skill_dirs(skill_dirs));
  // The cheap flags come first, so the host is looked for only when the run is interactive and
  // browser use is on. Computer use below has no such host check.
  if (interactive && tools.browser_use_enabled && seams.browser_host_present &&
      seams.browser_host_present(runner.config().settings)) {
    append_builtin(seams, skills, kBrowserUseSkill);
  }
  if (interactive && tools.computer_use_enabled) append_builtin(seams, skills, kComputerUseSkill);
  if (interactive) {
    // The rows judge by tools.context, which resolve_run_tools fills in as its last step, so the
    // run's tools must be resolved before its skills are gathered.
    for (const agent::tools::ToolRow& row : runner.seams().tools) {
      if (row.skill != nullptr && row.offered(tools.context)) skills.push_back(row.skill());
    }
    const fs::path& static_dir = runner.config().settings.static_skills_dir;
    // With an error code, is_directory answers false for a missing or unreadable path instead of
    // throwing, and the static folder is then skipped.
    std::error_code ec;
    if (seams.load_skill_dirs && fs::is_directory(static_dir, ec)) {
      std::vector<Skill> from_static = seams.load_skill_dirs({static_dir});
      // The filter is applied before the append so that it touches only the static folder's
      // skills; those from the configured folders stay unfiltered.
      if (seams.retain_runnable) {
        from_static = seams.retain_runnable(std::move(from_static), *runner.config().settings.environment);
      }
      append(skills, std::move(from_static));
    }
  }
  // Needs no check of the run kind: resolve_run_tools connects no servers for a non-interactive
  // run, so the list is empty there.
  if (!tools.external_mcp.skills.empty()) {
    std::vector<Skill> advertised = tools.external_mcp.skills;
    if (seams.with_loaded_bodies && tools.external_mcp.skill_sources) {
      // These names come from markers already in the session. This runs before
      // resolve_prompt_refs, so markers for the current prompt's references are not among them.
      std::vector<std::string> names = agent::history::unique_skill_marker_names(turn.session.messages);
      auto sources = tools.external_mcp.skill_sources;
      advertised = co_await seams.with_loaded_bodies(std::move(advertised), std::move(sources), std::move(names));
    }
    append(skills, std::move(advertised));
  }
  co_return skills;
}

// Takes the catalog's versions and learned skills into `out` and rewrites
// the catalog's search index; a failed listing is only logged.
void read_catalog(const SkillSeams& seams, const Result<proto::ListSkillsResponse>& catalog, RunSkills& out) {
  // Returning here leaves the versions and learned skills empty and the index on disk as it was.
  if (!catalog) {
    log::warn(kTarget, kListFailedLog, {{"error", catalog.error().chain()}});
    return;
  }
  for (const proto::SkillCatalogEntry& e : catalog->skills()) {
    // The trimmed path is the key, so it matches slugs that carry no padding. If two entries trim
    // to the same path, the later one's version stands.
    const std::string path(utf8::trim(e.path()));
    if (path.empty() || !agent::skills::refs::is_valid_skill_path(path)) continue;
    out.catalog_versions[path] = e.version();
    if (e.category() == "learned") out.learned.emplace_back(path, e.description());
  }
  // Pairs sort by slug and then by description, so the result doesn't depend on the order in which
  // the catalog lists them.
  std::sort(out.learned.begin(), out.learned.end());
  // The writer gets the whole answer, not just the entries kept above. It also needs
  // out.cache_dir, which load_run_skills sets before calling this.
  if (seams.write_catalog_index) {
    if (auto written = seams.write_catalog_index(out.cache_dir, *catalog); !written) {
      log::warn(kTarget, kIndexFailedLog, {{"error", written.error().chain()}});
    }
  }
}

// Brings the catalog skills loaded earlier in the session into the cache,
// so the history can show them.
asio::awaitable<void> refresh_history_skills(AgentRunner& runner, const SessionTurn& turn, const RunSkills& out) {
  // The slugs are copied out first so that no iterator into the session's messages is held while
  // the loop below is suspended.
  std::vector<std::string> history_slugs;
  for (const session::SessionMessage& m : turn.session.messages) {
    // Markers can also name skills from outside the catalog, so names that could not be a catalog
    // path are left out.
    if (m.role == session::MessageRole::Skill && agent::skills::refs::is_valid_skill_path(m.content)) {
      history_slugs.push_back(m.content);
    }
  }
  for (const std::string& slug : history_slugs) {
    std::optional<std::string> version = version_of(out.catalog_versions, slug);
    if (auto ok = co_await ensure(runner, out.cache_dir, slug, std::move(version)); !ok) {
      log::warn(kTarget, kRefreshFailedLog, {{"skill", slug}, {"error", ok.error().chain()}});
    }
  }
}

// Resolves the prompt's skill references into the cache, persists a marker
// for each one resolved, strips the references from the prompt, and notes
// the session's loaded skills (those resolved now included) in `out`.
asio::awaitable<void> resolve_prompt_refs(AgentRunner& runner, SessionTurn& turn, RunSkills& out) {
  const std::vector<std::string> refs = agent::skills::refs::parse_skill_refs(turn.prompt);
  std::vector<std::string> resolved;
  for (const std::string& slug : refs) {
    std::optional<std::string> version = version_of(out.catalog_versions, slug);
    if (auto ok = co_await ensure(runner, out.cache_dir, slug, std::move(version)); !ok) {
      log::warn(kTarget, kRefFailedLog, {{"skill", slug}, {"error", ok.error().chain()}});
      continue;
    }
    // Only slugs that reached the cache get a marker. With three references of which one fails,
    // the log says requested 3, resolved 2, and two markers follow.
    resolved.push_back(slug);
  }
  if (!refs.empty()) {
    log::info(kTarget, kResolvedLog,
              {{"session_id", turn.session_id},
               {"requested", static_cast<unsigned long long>(refs.size())},
               {"resolved", static_cast<unsigned long long>(resolved.size())}});
  }
  for (const std::string& slug : resolved) {
    // A marker that could not be stored is still added to the session below, so this run treats
    // the skill as loaded.
    if (auto ok = co_await persist_marker(runner, turn, slug); !ok) {
      log::warn(kTarget, kMarkerFailedLog, {{"skill", slug}, {"error", ok.error().chain()}});
    }
  }
  // Depends on the references found, not on those resolved, so a prompt whose references all
  // failed is stripped too. A prompt without any is left untouched.
  if (!refs.empty()) turn.prompt = agent::skills::refs::strip_skill_refs(turn.prompt);
  // Collected before the new markers are added, so the session's messages do not grow while they
  // are being walked.
  for (const session::SessionMessage& m : turn.session.messages) {
    if (m.role == session::MessageRole::Skill) out.loaded.insert(m.content);
  }
  for (const std::string& slug : resolved) {
    turn.session.add_message(session::MessageRole::Skill, slug, "");
    out.loaded.insert(slug);
  }
}

// A prompt tagged for a canvas loads the canvas skill up front when the run
// has it and the session has not loaded it yet.
asio::awaitable<void> preload_canvas(AgentRunner& runner, SessionTurn& turn, RunSkills& out) {
  const bool canvas_tag = turn.prompt.find("<<build_canvas>>") != std::string::npos ||
                          turn.prompt.find("<<build_artifact>>") != std::string::npos;
  const std::string canvas(kCanvasSkill);
  // Reads out.skills through the pointer, so load_run_skills must have set it before this runs.
  const bool have_canvas = std::any_of(out.skills->begin(), out.skills->end(),
                                       [&](const Skill& s) { return s.name == canvas; });
  // The loaded check keeps one marker per session: a second tagged prompt finds the first one's
  // marker and adds nothing.
  if (!canvas_tag || !have_canvas || out.loaded.contains(canvas)) co_return;
  if (auto ok = co_await persist_marker(runner, turn, canvas); !ok) {
    log::warn(kTarget, kPreloadFailedLog, {{"skill", canvas}, {"error", ok.error().chain()}});
  }
  turn.session.add_message(session::MessageRole::Skill, canvas, "");
  out.loaded.insert(canvas);
  log::info(kTarget, kPreloadedLog, {{"session_id", turn.session_id}, {"skill", canvas}});
}

}  // namespace

// The skills returned are dropped; the calls are made for the parsing they cause. No run exists
// yet, so the rows' offered test is not asked and each row with a skill is called.
void prepare_builtin_skills(const RunSeams& seams) {
  if (seams.skills.builtin) {
    seams.skills.builtin(kBrowserUseSkill);
    seams.skills.builtin(kComputerUseSkill);
  }
  for (const agent::tools::ToolRow& row : seams.tools) {
    if (row.skill != nullptr) row.skill();
  }
}

asio::awaitable<RunSkills> load_run_skills(AgentRunner& runner, Result<proto::ListSkillsResponse> catalog,
                                           SessionTurn& turn, const RunTools& tools, RunKind kind) {
  RunSkills out;
  if (runner.config().skill_dir) out.skill_dirs.push_back(*runner.config().skill_dir);
  std::vector<Skill> skills = co_await gather_skills(runner, turn, tools, kind, out.skill_dirs);
  // Must be set before read_catalog, which writes the index there, and before the two steps that
  // fetch skills into it.
  out.cache_dir = runner.config().settings.dirs.workspace_root / "skills" / "__builtin";
  read_catalog(runner.seams().skills, catalog, out);
  // Comes after read_catalog for the versions, and before resolve_prompt_refs so that it covers
  // only markers from earlier in the session.
  co_await refresh_history_skills(runner, turn, out);
  out.skills = std::make_shared<const std::vector<Skill>>(std::move(skills));
  co_await resolve_prompt_refs(runner, turn, out);
  co_await preload_canvas(runner, turn, out);
  // Built last so that it starts with the session's markers, the references just resolved and the
  // canvas preload.
  out.loaded_shared = std::make_shared<agent::tools::skills::LoadedSkills>(out.loaded);
  co_return out;
}

}  // namespace tolvo::runner
