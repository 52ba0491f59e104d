/*
 * Runs the git_project tool against a fake workspace manager and checks both sides: the request
 * that arrives there and the text the model gets back. A test sets the reply with answer(), runs
 * the tool through call() and, where the request matters, reads it with last_request(). Two
 * further tests need no manager: one parses the embedded skill, the other inspects the schema.
 */
#include "src/agent/tools/web/git_project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/llm/hook.h"
#include "lib/runtime/test_support.h"
#include "src/agent/tools/gate.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::tools::web {
namespace {

using test_support::FakeWorkspaceManager;

class GitProject : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = runtime::testing::make_runtime();
    fake_ = FakeWorkspaceManager::start();
    ASSERT_TRUE(fake_);
    auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake_->address(), "tok");
    ASSERT_TRUE(client);
    client_ = *client;
  }
  // Must be called before call(). One reply serves repeated calls: RequestFields sets it once and
  // expects "{}" from all its cases.
  void answer(bool ok, std::string error, std::string result) {
    proto::GitHubQueryResponse r;
    r.set_ok(ok);
    r.set_error(std::move(error));
    r.set_result_json(std::move(result));
    fake_->set_replies("GitHubQuery", std::vector<proto::GitHubQueryResponse>{r});
  }
  // The tool's answer, or its error text.
  std::string call(const std::string& args_text, const std::string& session_project = "p1") {
    // Starts from JSON text rather than a filled GitProjectArgs, so parse_args() is exercised as
    // well.
    auto args = parse_tool_arguments<GitProjectTool>(args_text);
    EXPECT_TRUE(args) << args_text;
    // EXPECT with an early return, because ASSERT macros can't be used in a function that returns
    // a value.
    if (!args) return "";
    // A new tool for each call lets a case choose its own session project.
    GitProjectTool tool(client_, session_project);
    llm::RunContext run;
    llm::ToolContext ctx{run, "call_1"};
    auto out = rt_->block_on(tool.call(ctx, std::move(*args)));
    return out ? *out : "error: " + out.error().text();
  }
  // Decodes the bytes the fake received, so the checks cover what was really sent and not what the
  // tool meant to send.
  proto::GitHubQueryRequest last_request() {
    auto calls = fake_->calls_of("GitHubQuery");
    proto::GitHubQueryRequest r;
    EXPECT_FALSE(calls.empty());
    if (!calls.empty()) {
      EXPECT_TRUE(r.ParseFromString(calls.back().request));
    }
    return r;
  }

  // Members are destroyed in reverse order: the fixture's hold on the client goes first, then the
  // fake, and the runtime last.
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<FakeWorkspaceManager> fake_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
};

TEST_F(GitProject, RequestFields) {
  answer(true, "", "{}");
  struct Case {
    std::string args, session_project;
    std::string project, action, params;
  };
  // In turn: blanks around the action are trimmed and "ref_name" is sent as "ref"; a blank state
  // is dropped and the keys follow the tool's order, not the caller's; projects.list drops "p2"
  // and also works without a session project; a given project beats the session's; a null one
  // falls back to it, and an unlisted action is still sent.
  for (const Case& c : std::vector<Case>{
           {R"({"action":" prs.list ","number":12,"state":"open","ref_name":"main"})", "p1", "p1", "prs.list",
            R"({"number":12,"state":"open","ref":"main"})"},
           {R"({"action":"prs.list","state":"   ","head":" h ","base":"b","number":-3})", "p1", "p1", "prs.list",
            R"({"number":-3,"base":"b","head":"h"})"},
           {R"({"action":"projects.list","project_id":"p2"})", "p1", "", "projects.list", "{}"},
           {R"({"action":"projects.list"})", "", "", "projects.list", "{}"},
           {R"({"action":"repo.info","project_id":" p2 "})", "p1", "p2", "repo.info", "{}"},
           {R"({"action":"made.up","project_id":null})", "p1", "p1", "made.up", "{}"},
       }) {
    EXPECT_EQ(call(c.args, c.session_project), "{}") << c.args;
    const proto::GitHubQueryRequest r = last_request();
    EXPECT_EQ(r.project_id(), c.project) << c.args;
    EXPECT_EQ(r.action(), c.action) << c.args;
    EXPECT_EQ(r.params_json(), c.params) << c.args;
  }
}

TEST_F(GitProject, RefusalsAndBadArguments) {
  EXPECT_EQ(call(R"({"action":"   "})"), "error: action is required");
  for (const char* args : {R"({"action":"prs.list"})", R"({"action":"prs.list","project_id":"  "})"}) {
    EXPECT_EQ(call(args, ""), "error: project_id is required (session has no project, pass project_id explicitly)");
  }
  // Shows that the three refusals above came before any request was made.
  EXPECT_TRUE(fake_->calls_of("GitHubQuery").empty());
  // No conversion is attempted: "12" as text and 12.5 are both refused as numbers, as are a
  // missing action and one that is not text.
  for (const char* bad : {R"({"action":"prs.get","number":"12"})", R"({"action":"prs.get","number":12.5})",
                          R"({"number":1})", R"({"action":7})"}) {
    EXPECT_FALSE(parse_tool_arguments<GitProjectTool>(bad)) << bad;
  }
}

TEST_F(GitProject, ResultsAndFailures) {
  answer(true, "", R"({"a":[1,2]})");
  EXPECT_EQ(call(R"({"action":"prs.list"})"), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  // "z" before "a" would come out swapped if the result went through a JSON type that sorts its
  // keys.
  answer(true, "", R"({"z":1,"a":2})");
  EXPECT_EQ(call(R"({"action":"prs.list"})"), "{\n  \"z\": 1,\n  \"a\": 2\n}");
  // The empty text is not valid JSON either, so it takes the same unchanged path.
  for (const char* raw : {"not json", ""}) {
    answer(true, "", raw);
    EXPECT_EQ(call(R"({"action":"prs.list"})"), raw);
  }
  answer(false, "", "");
  EXPECT_EQ(call(R"({"action":"prs.list"})"), "error: unknown error");
  answer(false, "repository not found", "");
  EXPECT_EQ(call(R"({"action":"prs.list"})"), "error: repository not found");
  // Fails the call itself instead of answering it. Only the start of the message is compared,
  // which leaves open what the client appends.
  fake_->fail_next("GitHubQuery", 1, grpc::StatusCode::PERMISSION_DENIED, "no installation");
  EXPECT_THAT(call(R"({"action":"prs.list"})"),
              ::testing::StartsWith("error: github_query: workspace manager rpc failed: no installation"));
}

TEST(GitProjectSkill, EmbeddedDocumentParses) {
  const agent::skills::Skill skill = git_project_skill();
  EXPECT_EQ(skill.name, "__internal_git_project");
  EXPECT_EQ(skill.path, "internal://git_project");
  EXPECT_THAT(skill.description, ::testing::StartsWith("Inspect git-backed Tolvo projects: open PRs"));
  // Checking the end of the description as well as its start shows that all its folded lines were
  // read.
  EXPECT_THAT(skill.description, ::testing::EndsWith("Never request, print, or invent GitHub tokens or clone credentials."));
  EXPECT_THAT(skill.body, ::testing::HasSubstr("# Git project intelligence (internal)"));
}

TEST(GitProjectSchema, ActionEnumAndRequired) {
  // A null client is enough, since parameters() uses no member of the tool.
  GitProjectTool tool(nullptr, "");
  const auto p = tool.parameters();
  // Has to change together with kActions.
  EXPECT_EQ(p["properties"]["action"]["enum"].size(), 11u);
  EXPECT_EQ(p["required"], nlohmann::ordered_json::array({"action"}));
  // Compares the order of the properties too, which ordered_json keeps as they were added.
  std::vector<std::string> keys;
  for (const auto& [k, v] : p["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "project_id", "number", "state", "ref_name", "base", "head"}));
}

}  // namespace
}  // namespace tolvo::agent::tools::web
