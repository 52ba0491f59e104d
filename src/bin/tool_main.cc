// tolvo-tool: runs one built-in tool call over a folder and prints exactly
// the text the model would get. A development harness.
//
//   tolvo-tool --root DIR [--no-jail] [--no-vision] [--skills-dir DIR] [--catalog] NAME 'ARGS'
//
// The text goes to standard output byte for byte, with no line feed added.
// Commands of `bash` and skill scripts run jailed, as in a run of the host,
// unless --no-jail. `load_skill` serves the skills of --skills-dir and the
// catalog cache of the default workspace; `search_skills` ranks its index.
// With --catalog the workspace manager's ListSkills is fetched first, as at
// a run start: it rewrites the index, and `load_skill` downloads listed
// slugs through the manager.
// `computer` is built as an agent build makes it: the desktop host found from
// COMPUTER_MCP_URL / COMPUTER_MCP_TOKEN or ~/.tolvo/computer-mcp.json, its
// live actions, no app approvals; --no-vision builds it for a model without
// image input.
// With WORKSPACE_TOKEN set (and WORKSPACE_RPC_ADDR naming the manager), the
// service tools `webfetch`, `websearch` and `generate_image` are offered too,
// for the session TOLVO_TOOL_SESSION_ID ("tool-session" when unset).
// `tolvo-tool [--root DIR] --manager ADDR --session ID [--user ID] NAME 'ARGS'`
// runs an integration tool over the session's catalog, or `canvas`, instead
// (tool_manager_main.h).
// `dispatch_subagents` runs its children for real (tool_dispatch_main.h).
// `browser` is built as the agent assembly builds it: over the in-app browser
// host of BROWSER_MCP_URL / BROWSER_MCP_TOKEN or ~/.tolvo/browser-mcp.json,
// with DIR as the project, and without images under --no-vision.
// Log lines go to standard error, at the TOLVO_LOG level (errors only when
// unset; info for dispatch_subagents).
// --help (or -h) lists the tools of each mode with an example; a tool that
// only a session's run offers, asked for in direct mode, is named with the
// flags it needs.
// Exit status: 0 for a result, 1 for an error result, 2 for bad usage.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/llm/hook.h"
#include "lib/runtime/runtime.h"
#include "src/agent/skills/cache.h"
#include "src/agent/skills/file.h"
#include "src/agent/skills/search.h"
#include "src/agent/tool_media/store.h"
#include "src/agent/tools/gate.h"
#include "src/agent/tools/skills/load_skill.h"
#include "src/agent/tools/browser/browser_registry.h"
#include "src/agent/tools/computer/computer_registry.h"
#include "src/agent/tools/skills/search_skills.h"
#include "src/agent/tools/registry/rows.h"
#include "src/agent/tools/web/service_tools.h"
#include "src/bin/tool_dispatch_main.h"
#include "src/bin/tool_manager_main.h"
#include "src/config/env.h"
#include "src/config/settings.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/manager/client.h"
#include "src/manager/llm_key.h"
#include "src/sandbox/limits.h"
#include "src/sandbox/sandbox.h"
#include "src/telemetry/init.h"

namespace {

constexpr const char* kUsage =
    "usage: tolvo-tool --root DIR [--no-jail] [--no-vision] [--skills-dir DIR] [--catalog] NAME 'ARGS'\n"
    "       tolvo-tool --manager ADDR --session ID [--root DIR] [--user ID] [--project ID] NAME 'ARGS'\n"
    "Runs one tool call and prints the text the model would get (exit 0; 1 for an error result, 2 for bad usage).\n"
    "\n"
    "Direct mode (--root DIR), over the folder DIR:\n"
    "  read, write, edit          tolvo-tool --root . read '{\"path\":\"README.md\"}'\n"
    "  grep, find_files, list_dir tolvo-tool --root . grep '{\"pattern\":\"main\",\"include\":\"*.cc\"}'\n"
    "  bash (jailed; --no-jail)   tolvo-tool --root . bash '{\"command\":\"ls\"}'\n"
    "  load_skill, search_skills  tolvo-tool --root . --skills-dir skills load_skill '{\"name\":\"deploy\"}'\n"
    "  computer, browser          tolvo-tool --root . computer '{\"action\":\"list_apps\"}'\n"
    "  with WORKSPACE_TOKEN and WORKSPACE_RPC_ADDR set:\n"
    "  webfetch, websearch, generate_image\n"
    "                             tolvo-tool --root . webfetch '{\"url\":\"https://example.test/\"}'\n"
    "  dispatch_subagents (OPENAI_BASE_URL too)\n"
    "                             tolvo-tool --root . dispatch_subagents "
    "'{\"agents\":[{\"name\":\"explore\",\"title\":\"Look\",\"prompt\":\"List the files\"}]}'\n"
    "\n"
    "Manager mode (--manager ADDR --session ID, WORKSPACE_TOKEN set): every tool a run of session ID offers,\n"
    "set up as the run would (connections, MCP servers, skill catalog), among them:\n"
    "  todo                       tolvo-tool --manager 127.0.0.1:50051 --session s1 todo "
    "'{\"todos\":[{\"content\":\"Plan\",\"status\":\"in_progress\"}]}'\n"
    "  canvas                     tolvo-tool --manager 127.0.0.1:50051 --session s1 canvas '{\"action\":\"list\"}'\n"
    "  workspace                  tolvo-tool --manager 127.0.0.1:50051 --session s1 workspace '{\"action\":\"me\"}'\n"
    "  tool_search, run_tool      tolvo-tool --manager 127.0.0.1:50051 --session s1 tool_search "
    "'{\"query\":\"post message\"}'\n"
    "  search_skills, load_skill  tolvo-tool --manager 127.0.0.1:50051 --session s1 search_skills "
    "'{\"query\":\"seo\"}'\n"
    "  ask, flows, schedules, chrome, project_chat, search_memory, dispatch_subagents, webfetch, ...\n"
    "                             tolvo-tool --manager 127.0.0.1:50051 --session s1 flows '{\"action\":\"catalog\"}'\n";
// Tools that only a run of a session offers.
constexpr const char* kNeedsManager = "tolvo-tool: {} needs --manager ADDR --session ID (see tolvo-tool --help)\n";
constexpr const char* kNeedsToken =
    "tolvo-tool: {} needs WORKSPACE_TOKEN (and WORKSPACE_RPC_ADDR), or --manager ADDR --session ID\n";

struct Options {
  std::filesystem::path root;
  bool no_jail = false;
  bool no_vision = false;
  std::optional<std::filesystem::path> skills_dir;
  bool catalog = false;
  std::string name;
  std::string arguments;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  bool has_root = false;
  int i = 1;
  for (; i + 2 < argc || (i < argc && std::string_view(argv[i]).starts_with("--")); ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--no-jail") {
      o.no_jail = true;
    } else if (flag == "--no-vision") {
      o.no_vision = true;
    } else if (flag == "--catalog") {
      o.catalog = true;
    } else if ((flag == "--root" || flag == "--skills-dir") && i + 1 < argc) {
      (flag == "--root" ? o.root : o.skills_dir.emplace()) = argv[++i];
      has_root = has_root || flag == "--root";
    } else {
      return std::nullopt;
    }
  }
  if (!has_root || i + 2 != argc) return std::nullopt;
  o.name = argv[i];
  o.arguments = argv[i + 1];
  return o;
}

constexpr const char* kDefaultSession = "tool-session";
constexpr const char* kToolMessage = "tool-message";
constexpr int kBadUsage = 2;

namespace fs = std::filesystem;
namespace agent_tools = tolvo::agent::tools;
using tolvo::Result;
using tolvo::Status;
using tolvo::runtime::Runtime;
using ManagerClient = std::shared_ptr<tolvo::manager::WorkspaceManagerClient>;
using ToolList = std::vector<std::shared_ptr<tolvo::llm::Tool>>;

std::string output_text(const tolvo::llm::ToolOutput& out) {
  std::string text;
  for (const tolvo::llm::ContentPart& part : out.content) {
    if (const auto* t = std::get_if<tolvo::llm::TextPart>(&part)) text += t->text;
  }
  return text;
}

// The exit status when the command line asks for the help or for manager
// mode (which then runs); none for direct mode.
std::optional<int> help_or_manager_mode(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kBadUsage;
  }
  if (std::string_view first = argv[1]; argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  for (int k = 1; k + 2 < argc && std::string_view(argv[k]).starts_with("--"); ++k) {
    if (std::string_view(argv[k]) == "--manager") return tolvo::bin::manager_tool_main(argc, argv);
  }
  return std::nullopt;
}

// Every tool and the jail take the root as given: it is made absolute and
// canonical here, and one that is not a folder is refused (printed).
std::optional<fs::path> canonical_root(const fs::path& given) {
  std::error_code root_error;
  fs::path root = fs::canonical(given, root_error);
  if (root_error || !fs::is_directory(root)) {
    std::fprintf(stderr, "tolvo-tool: --root %s: %s\n", given.c_str(),
                 root_error ? root_error.message().c_str() : "not a folder");
    return std::nullopt;
  }
  return root;
}

// What the tools of direct mode are made over: the tool table's context of a
// run in the root, and one gate.
struct DirectTools {
  agent_tools::RunToolContext context;
  agent_tools::ToolGate gate;
};

// The context as a run of the host would have it: jailed (unless
// `no_jail`), in the default workspace.
DirectTools direct_tools(const tolvo::config::Settings& settings, const fs::path& root, bool no_jail) {
  DirectTools options;
  options.context.root = root;
  options.context.dirs = settings.dirs;
  tolvo::sandbox::Sandbox box = tolvo::sandbox::Sandbox::create(settings, /*os_jail=*/!no_jail, std::nullopt);
  box.workspace_root = settings.dirs.workspace_root;
  box.workdir = root;
  options.context.sandbox = box.with_git_worktree(root);
  options.context.bash_default_timeout_secs = settings.bash_default_timeout.count();
  return options;
}

// The tools that the agent build makes itself (the file tools and `bash`),
// from their rows of the tool table.
ToolList build_made_tools(const DirectTools& options) {
  ToolList tools;
  for (const agent_tools::ToolRow& row : agent_tools::registry::rows()) {
    if (!agent_tools::made_by_build(row) || !row.offered(options.context)) continue;
    if (agent_tools::ToolFactory made = row.make(options.context)) tools.push_back(made(options.gate));
  }
  return tools;
}

// With a workspace token: the manager client, and the service tools over it
// added to `tools`. Null without a token; an error when the client cannot
// be made.
Result<ManagerClient> add_service_tools(const tolvo::config::Settings& settings,
                                        const DirectTools& options, ToolList& tools) {
  const std::optional<std::string>& token = settings.workspace_token;
  if (!token) return ManagerClient{};
  auto client =
      tolvo::manager::WorkspaceManagerClient::connect_lazy_with_token(settings, settings.workspace_rpc_addr, *token);
  if (!client) return std::unexpected(std::move(client.error()));
  const std::string session = settings.tool_session_id.value_or(kDefaultSession);
  tools.push_back(agent_tools::web::webfetch_factory(*client, session)(options.gate));
  tools.push_back(agent_tools::web::websearch_factory(*client, session)(options.gate));
  tools.push_back(agent_tools::web::generate_image_factory(*client, session, kToolMessage, options.context.root)(options.gate));
  return *client;
}

// As a run start does with --catalog: fetches the catalog, rewrites its
// search index and gives `load_skill` the listed versions. False (printed)
// when the catalog cannot be listed.
bool load_catalog(Runtime& rt, const ManagerClient& wm, const fs::path& catalog,
                  const std::shared_ptr<const std::vector<tolvo::agent::skills::Skill>>& skills,
                  agent_tools::skills::LoadSkillTool& load_skill) {
  namespace search = tolvo::agent::skills::search;
  std::unordered_map<std::string, std::string> versions;
  Result<tolvo::proto::ListSkillsResponse> listed = rt.block_on(wm->list_skills());
  if (!listed) {
    std::fprintf(stderr, "ListSkills: %s\n", listed.error().chain().c_str());
    return false;
  }
  const std::vector<tolvo::proto::SkillCatalogEntry> entries(listed->skills().begin(), listed->skills().end());
  if (Status written = search::write_catalog_index(catalog / search::kIndexFile, entries); !written) {
    std::fprintf(stderr, "%s\n", written.error().chain().c_str());
  }
  for (const tolvo::proto::SkillCatalogEntry& e : entries) {
    versions.emplace(std::string(tolvo::utf8::trim(e.path())), e.version());
  }
  load_skill = agent_tools::skills::LoadSkillTool::with_client(skills, wm).with_catalog_versions(std::move(versions));
  return true;
}

// Adds `load_skill` (the skills of --skills-dir, the default workspace's
// catalog cache) and `search_skills`. False (printed) when the catalog was
// asked for and cannot be had.
bool add_skill_tools(Runtime& rt, const Options& opts, const ManagerClient& wm,
                     const DirectTools& options, ToolList& tools) {
  namespace skills = tolvo::agent::skills;
  const fs::path catalog = skills::cache::catalog_root(options.context.dirs.workspace_root);
  std::vector<skills::Skill> skill_list;
  if (opts.skills_dir) skill_list = skills::file::load_skills({*opts.skills_dir});
  auto shared_skills = std::make_shared<const std::vector<skills::Skill>>(std::move(skill_list));
  agent_tools::skills::LoadSkillTool load_skill = agent_tools::skills::LoadSkillTool::create(shared_skills);
  if (opts.catalog) {
    if (!wm) {
      std::fputs("--catalog needs WORKSPACE_TOKEN (and WORKSPACE_RPC_ADDR)\n", stderr);
      return false;
    }
    if (!load_catalog(rt, wm, catalog, shared_skills, load_skill)) return false;
  }
  load_skill.sandbox = *options.context.sandbox;
  load_skill.builtin_skills_dir = catalog;
  tools.push_back(std::make_shared<agent_tools::Gated<agent_tools::skills::LoadSkillTool>>(std::move(load_skill),
                                                                                           options.gate));
  tools.push_back(std::make_shared<agent_tools::Gated<agent_tools::skills::SearchSkillsTool>>(
      agent_tools::skills::SearchSkillsTool(catalog / skills::search::kIndexFile), options.gate));
  return true;
}

// Adds `browser` as the agent assembly builds it, over the in-app browser
// host the settings or its state file name.
Status add_browser_tool(Runtime& rt, const tolvo::config::Settings& settings, bool vision,
                        DirectTools& options, ToolList& tools) {
  namespace mcp = agent_tools::mcp;
  std::optional<mcp::LocalHttpMcpTransport> host =
      mcp::LocalHttpMcpTransport::from_settings_or_state_file(rt.executor(), settings);
  Result<std::shared_ptr<tolvo::llm::Tool>> browser =
      rt.block_on(agent_tools::browser::registry::load_browser_mcp_surface(std::move(host), vision, options.context.root, options.context.dirs));
  if (!browser) return std::unexpected(std::move(browser.error()));
  tools.push_back(options.gate.register_dynamic(std::move(*browser)));
  return {};
}

// The tool called `name`, or null (the last one of that name wins).
std::shared_ptr<tolvo::llm::Tool> find_tool(const ToolList& tools, const std::string& name) {
  std::shared_ptr<tolvo::llm::Tool> tool;
  for (const auto& t : tools) {
    if (t->definition().name == name) tool = t;
  }
  return tool;
}

// Says why `name` is not offered here: a service tool needs a token, a
// session's tool needs manager mode, else it does not exist.
void report_missing_tool(const std::string& name, bool has_manager) {
  const bool service = name == "webfetch" || name == "websearch" || name == "generate_image";
  if (service && !has_manager) {
    std::fputs(fmt::format(kNeedsToken, name).c_str(), stderr);
  } else if (tolvo::bin::builtin_name(name)) {
    std::fputs(fmt::format(kNeedsManager, name).c_str(), stderr);
  } else {
    std::fprintf(stderr, "tool not found: %s\n", name.c_str());
  }
}

// Calls `tool` once with `arguments` and prints the text of its output;
// the exit status.
int call_and_print(Runtime& rt, std::shared_ptr<tolvo::llm::Tool> tool, std::string arguments) {
  tolvo::llm::ToolOutput out = rt.block_on(
      [](std::shared_ptr<tolvo::llm::Tool> tool, std::string arguments) -> boost::asio::awaitable<tolvo::llm::ToolOutput> {
        tolvo::llm::RunContext run;
        tolvo::llm::ToolContext ctx{run, "call_1"};
        co_return co_await tool->call(ctx, std::move(arguments));
      }(std::move(tool), std::move(arguments)));
  const std::string text = output_text(out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return out.is_error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = help_or_manager_mode(argc, argv)) return *status;
  using namespace tolvo;
  const std::optional<Options> opts = parse_options(argc, argv);
  if (!opts) {
    std::fputs(kUsage, stderr);
    return kBadUsage;
  }
  const std::optional<fs::path> root = canonical_root(opts->root);
  if (!root) return kBadUsage;
  const std::string& name = opts->name;
  telemetry::log_to_stderr(config::env::raw, name == "dispatch_subagents" ? "info" : "error");
  sandbox::limits::raise_open_files_limit();
  const config::Settings settings = config::Settings::from_process();
  llm_key::init(settings);
  tolvo::agent::tool_media::set_store_home(settings.dirs.home);
  tolvo::git_project_fs::git_cmd::set_host_environment(settings.environment);

  // Before the tools: a tool's HTTP client must go before its executor.
  Result<std::unique_ptr<Runtime>> rt = Runtime::create({.worker_threads = 2, .blocking_threads = 2});
  if (!rt) {
    std::fprintf(stderr, "%s\n", rt.error().chain().c_str());
    return kBadUsage;
  }
  DirectTools options = direct_tools(settings, *root, opts->no_jail);
  ToolList tools = build_made_tools(options);
  Result<ManagerClient> wm = add_service_tools(settings, options, tools);
  if (!wm) {
    std::fprintf(stderr, "%s\n", wm.error().chain().c_str());
    return kBadUsage;
  }
  if (name == "dispatch_subagents") {
    if (!*wm) {
      std::fputs("dispatch_subagents needs WORKSPACE_TOKEN (and WORKSPACE_RPC_ADDR)\n", stderr);
      return kBadUsage;
    }
    return bin::dispatch_tool_main(**rt, settings, *wm, *root, *options.context.sandbox, opts->arguments);
  }
  if (name == "computer") {
    tools.push_back(options.gate.register_dynamic(
        (*rt)->block_on(agent_tools::computer::computer_registry::make_computer_tool(settings, !opts->no_vision, nullptr))));
  }
  if (!add_skill_tools(**rt, *opts, *wm, options, tools)) return kBadUsage;
  if (name == "browser") {
    if (Status added = add_browser_tool(**rt, settings, !opts->no_vision, options, tools); !added) {
      std::fprintf(stderr, "%s\n", added.error().chain().c_str());
      return kBadUsage;
    }
  }
  std::shared_ptr<llm::Tool> tool = find_tool(tools, name);
  if (!tool) {
    report_missing_tool(name, *wm != nullptr);
    return kBadUsage;
  }
  return call_and_print(**rt, std::move(tool), opts->arguments);
}
