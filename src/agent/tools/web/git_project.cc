/*
 * Checks one query and forwards it. parse_args() types the model's arguments, call() settles the
 * action and the project, params_json() packs the remaining fields, and the client's
 * github_query() carries all three. Apart from projects.list no action gets special treatment
 * here, so an unknown action or a missing number is still sent and left to the answering side.
 * pretty_result() then shapes a successful answer for the model.
 */
#include "src/agent/tools/web/git_project.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/pretty.h"
#include "lib/json/strict.h"
#include "src/agent/tool_media/vision_expand.h"
#include "src/manager/client.h"

namespace tolvo::agent::tools::web {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kDescription =
    "Inspect git-backed Tolvo projects (PRs, commits, branches, CI checks, reviews) without tokens. "
    "action=projects.list lists all git projects in the company. repo.info / branches.list need project_id "
    "(defaults to current session project). prs.list (state=open|closed|all), "
    "prs.get/files/commits/checks/reviews/comments need number. commits.compare needs head (and optional base). "
    "Prefer this tool over raw curl/gh; credentials are resolved server-side.";

constexpr std::string_view kProjectsList = "projects.list";
// Indented text grows with the depth of each line: the manager's answer is
// formatted up to this size (the model sees the first kFreshTextLimit bytes).
constexpr size_t kMaxFormattedBytes = 4 * tool_media::kFreshTextLimit;

// Feeds only the "enum" of the schema. call() does not check against it, so a name outside the
// list is still sent.
constexpr const char* kActions[] = {"projects.list", "repo.info",   "branches.list", "prs.list",
                                    "prs.get",       "prs.files",   "prs.commits",   "prs.checks",
                                    "prs.reviews",   "prs.comments", "commits.compare"};

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

}  // namespace

std::string git_project::params_json(const GitProjectArgs& args) {
  json::OrderedJson p = json::OrderedJson::object();
  // Tests whether a number was given, not its value: 0 and negative numbers are sent too.
  if (args.number) p["number"] = *args.number;
  const auto text = [&p](const char* key, const std::optional<std::string>& v) {
    if (!v) return;
    std::string t = trimmed(*v);
    if (!t.empty()) p[key] = std::move(t);
  };
  text("state", args.state);
  // The model's argument is "ref_name", but the key in the request is "ref".
  text("ref", args.ref_name);
  text("base", args.base);
  text("head", args.head);
  return json::dump(p);
}

std::string git_project::pretty_result(std::string_view result_json) {
  const Result<json::OrderedJson> value = json::parse_ordered(result_json);
  if (!value) return std::string(result_json);
  return json::dump_pretty(*value, kMaxFormattedBytes).text;
}

// Stops at the first bad field, in the order action, number, then the texts as listed in the loop.
// Values are stored untrimmed; call() and params_json() trim them when they use them.
Result<GitProjectArgs> GitProjectTool::parse_args(const json::Json& record) {
  GitProjectArgs a;
  auto action = json::required_string(record, "action");
  if (!action) return fail(std::move(action.error()));
  a.action = std::move(*action);
  auto number = json::optional_i64(record, "number");
  if (!number) return fail(std::move(number.error()));
  a.number = *number;
  struct Text {
    const char* key;
    std::optional<std::string>* out;
  };
  // Each row pairs a key with the address of its field in `a`, so a new optional text needs a row
  // here, a schema entry and, if it is to be sent, a line in params_json().
  for (const Text& t : {Text{"project_id", &a.project_id}, Text{"state", &a.state}, Text{"ref_name", &a.ref_name},
                        Text{"base", &a.base}, Text{"head", &a.head}}) {
    auto v = json::optional_string(record, t.key);
    if (!v) return fail(std::move(v.error()));
    *t.out = std::move(*v);
  }
  return a;
}

std::string_view GitProjectTool::description() const { return kDescription; }

nlohmann::ordered_json GitProjectTool::parameters() const {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "object";
  // A reference into `p`, whose ordered members sit in a vector: adding a key to `p` may move
  // them, so "required" is set only after the last use of `props`.
  nlohmann::ordered_json& props = p["properties"];
  props["action"] = {{"type", "string"}, {"enum", kActions}, {"description", "Which inspection operation to run."}};
  props["project_id"] = {
      {"type", "string"},
      {"description", "Git-backed project UUID. Defaults to the current session project. Use projects.list to discover IDs."}};
  props["number"] = {
      {"type", "integer"},
      {"description", "Pull request number (prs.get, prs.files, prs.commits, prs.checks, prs.reviews, prs.comments)."}};
  props["state"] = {{"type", "string"}, {"description", "prs.list only: open (default), closed, or all."}};
  props["ref_name"] = {{"type", "string"},
                       {"description", "Optional commit SHA or branch for prs.checks (defaults to PR head)."}};
  props["base"] = {{"type", "string"}, {"description", "commits.compare base ref (default: repo default branch)."}};
  props["head"] = {{"type", "string"}, {"description", "commits.compare head ref (required for that action)."}};
  p["required"] = nlohmann::ordered_json::array({"action"});
  return p;
}

asio::awaitable<ToolResult<std::string>> GitProjectTool::call(const llm::ToolContext&, Args args) const {
  const std::string action = trimmed(args.action);
  if (action.empty()) co_return std::unexpected(ToolError::msg("action is required"));
  // The argument wins over the session's project, and a blank one counts as not given: with
  // session project "p1", " p2 " gives "p2" and "  " gives "p1".
  std::string project_id = args.project_id ? trimmed(*args.project_id) : "";
  if (project_id.empty()) project_id = project_id_;
  if (project_id.empty() && action != kProjectsList) {
    co_return std::unexpected(
        ToolError::msg("project_id is required (session has no project, pass project_id explicitly)"));
  }
  // The list covers the whole company, so even an explicitly passed project id is dropped and the
  // request goes out with an empty one.
  if (action == kProjectsList) project_id.clear();
  std::string params = git_project::params_json(args);
  auto answer = co_await client_->github_query(std::move(project_id), action, std::move(params));
  // Failures come in two kinds. Here the request itself failed, marked by the "github_query: "
  // prefix; below, the manager answered but reported an error, whose text is passed on without a
  // prefix.
  if (!answer) co_return std::unexpected(ToolError::msg(fmt::format("github_query: {}", answer.error().message())));
  if (!answer->ok()) {
    co_return std::unexpected(ToolError::msg(answer->error().empty() ? std::string("unknown error") : answer->error()));
  }
  co_return git_project::pretty_result(answer->result_json());
}

}  // namespace tolvo::agent::tools::web
