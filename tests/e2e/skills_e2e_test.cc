// Skills the whole road: a catalog reference in the message, a folder skill
// and load_skill, with agent-e2e-host and both fakes as processes.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/fake_mcp_skills/fake_mcp_skills.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using e2e::kWait;
using e2e::messages_of;
using e2e::project_session;
using e2e::text_then_tools;
using e2e::user_message;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

class SkillsE2e : public e2e::HostE2e {};

// The stream iterators copy the file byte for byte, and binary mode rules out newline translation.
// A file that cannot be opened yields an empty string, so a missing file shows up as a failed
// comparison in the caller, not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The text of every message of a request, joined.
std::string request_text(const json& request) {
  std::string out;
  // A message's content may be a plain string or an array of parts, and both forms are flattened
  // here. A part without a text field adds only a newline. The contains checks come first because
  // operator[] on a const json requires the key to exist.
  for (const json& m : request["messages"]) {
    if (m.contains("content") && m["content"].is_string()) out += m["content"].get<std::string>() + "\n";
    if (m.contains("content") && m["content"].is_array()) {
      for (const json& part : m["content"]) out += part.value("text", "") + "\n";
    }
  }
  return out;
}

TEST_F(SkillsE2e, ACatalogReferenceDownloadsMarksAndStripsAndLoadSkillDeliversOnce) {
  const fs::path static_dir = dir_ / "static-skills";
  fs::create_directories(static_dir / "deploy");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the host starts.
  std::ofstream(static_dir / "deploy" / "SKILL.md") << "---\nname: deploy\ndescription: Ship it\n---\nDo it.\n";

  // The reference has a space on each side, so removing it alone leaves two: "Audit  the site",
  // which is the text expected in the first request below.
  json seed = project_session({user_message("u1", "Audit <<skill:marketing/seo-audit>> the site")});
  seed["skill_catalog"] = json::array({{{"path", "marketing/seo-audit"},
                                        {"version", "3"},
                                        {"description", "Audit a site"},
                                        {"files",
                                         {{"SKILL.md", "---\nname: seo-audit\ndescription: Audit a site\n---\nCheck "
                                                       "titles first.\n"}}}}});
  // Both calls arrive in one model turn. The second name is padded with spaces and must still
  // resolve to `deploy`, so it gets the already-loaded notice instead of the body. The second
  // scripted reply answers the request that carries both tool results.
  start_fakes({text_then_tools("", {{"call_1", "load_skill", R"({"name":"deploy"})"},
                                    {"call_2", "load_skill", R"({"name":" deploy "})"}}),
               fake_llm::text_stream({"Deployed."})},
              seed);
  start_host({{"STATIC_SKILLS_DIR", static_dir.native()}});
  ping("s1");
  auto content = reply("s1", "done");
  ASSERT_TRUE(content) << output();
  EXPECT_EQ(*content, "Deployed.");

  // The catalog skill is in the cache with its version.
  const fs::path cached = ws() / "skills" / "__builtin" / "marketing" / "seo-audit";
  EXPECT_EQ(read(cached / "SKILL.md"), "---\nname: seo-audit\ndescription: Audit a site\n---\nCheck titles first.\n");
  EXPECT_EQ(read(cached / ".tolvo-version"), "3");

  const std::vector<json> requests = llm_requests(2);
  // Stops the test before the indexing below: request 0 precedes the tool calls and request 1
  // carries their results.
  ASSERT_GE(requests.size(), 2u);
  const std::string system = requests[0]["messages"][0]["content"].get<std::string>();
  EXPECT_THAT(system, HasSubstr("deploy"));
  EXPECT_THAT(system, HasSubstr("Ship it"));
  // The static skill is advertised in the system message by name and description. The referenced
  // catalog skill is not listed there, yet its body must appear somewhere in the same request.
  EXPECT_THAT(system, Not(HasSubstr("marketing/seo-audit")));
  const std::string first = request_text(requests[0]);
  EXPECT_THAT(first, HasSubstr("Audit  the site"));
  EXPECT_THAT(first, Not(HasSubstr("<<skill:")));
  EXPECT_THAT(first, HasSubstr("Check titles first."));

  const std::string second = request_text(requests[1]);
  EXPECT_THAT(second, HasSubstr("<skill name=\"deploy\">\nDo it.\n"));
  EXPECT_THAT(second, HasSubstr("Skill `deploy` is already loaded in this session"));

  // One marker for the reference (by the run start) and one for the load.
  ASSERT_TRUE(admin_->wait_for_calls("CreateAssistantMessage", 1, kWait, "deploy")) << output();
  std::vector<std::string> markers;
  for (const json& m : messages_of(records(), "s1", "skill")) markers.push_back(m["content"]);
  // The matcher also fixes the count at two, so the repeated load of `deploy` must leave no second
  // marker.
  EXPECT_THAT(markers, ::testing::UnorderedElementsAre("marketing/seo-audit", "deploy"));

  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0);
}

// A server of MCP_SERVERS_JSON serving a skill: its guide and the skill are
// listed, and load_skill reads the verified body and a file from it.
TEST_F(SkillsE2e, AnMcpServedSkillIsListedAndLoadedFromItsServer) {
  fake_mcp::Json script = fake_mcp::Json::object();
  script["instructions"] = "Docs about PDFs.";
  // The served name `pdf` is exposed to the model as `mcp_Docs_pdf`, built with the server name
  // configured below.
  fake_mcp::add_skill(script, "skill://pdf", {{"name", "pdf"}, {"description", "Read PDFs"}},
                      {{"SKILL.md", "---\nname: pdf\ndescription: Read PDFs\n---\nUse pdftotext.\n"},
                       {"references/flags.md", "-layout\n"}});
  const fs::path script_path = dir_ / "mcp-script.json";
  std::ofstream(script_path) << script.dump();
  json servers = json::array({{{"name", "Docs"},
                               {"transport", "stdio"},
                               {"command", TOLVO_FAKE_MCP_SERVER},
                               {"args", {"--stdio", "--script", script_path.native()}}}});

  // Without a path, load_skill returns the skill's body; with one, it returns that file of the
  // same skill.
  start_fakes({text_then_tools("", {{"call_1", "load_skill", R"({"name":"mcp_Docs_pdf"})"},
                                    {"call_2", "load_skill", R"({"name":"mcp_Docs_pdf","path":"references/flags.md"})"}}),
               fake_llm::text_stream({"Read."})},
              project_session({user_message("u1", "Read the PDF")}));
  start_host({{"MCP_SERVERS_JSON", servers.dump()}});
  ping("s1");
  auto content = reply("s1", "done");
  ASSERT_TRUE(content) << output();

  const std::vector<json> requests = llm_requests(2);
  ASSERT_GE(requests.size(), 2u);
  const std::string system = requests[0]["messages"][0]["content"].get<std::string>();
  EXPECT_THAT(system, HasSubstr("Server guides: `mcp_Docs`."));
  const std::string second = request_text(requests[1]);
  EXPECT_THAT(second, HasSubstr("<skill name=\"mcp_Docs_pdf\">\nSource: MCP server `Docs` (third-party content)."));
  // The extra file is listed by path ahead of the body, and the body follows without its front
  // matter.
  EXPECT_THAT(second, HasSubstr("path=<file>; scripts are read-only and cannot be run): references/flags.md\n\n"
                                "Use pdftotext.\n</skill>"));
  // This text occurs only inside references/flags.md, so finding it proves that the second call
  // returned the file's content and not just its name.
  EXPECT_THAT(second, HasSubstr("-layout"));

  host_->close_stdin();
  EXPECT_EQ(host_->wait_exit(kWait), 0);
}

}  // namespace
}  // namespace tolvo
