/*
 * Checks that child runs get tools tied to their own session. The first test uses recording makers
 * to see which inputs reach them and in what order; the second runs the real service tools against
 * a fake workspace manager and reads the session, message and folder back from the recorded
 * requests and the disk.
 */
#include "src/agent/session_tools.h"

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "src/agent/tools/tool_test_support.h"
#include "src/config/settings.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::agent::session_tools {
namespace {

TEST(BuildPerSessionTools, EachChildGetsItsOwnSession) {
  std::vector<std::string> seen;
  // Raw pointers are enough to compare identity, since set_a and set_b keep the sets alive until
  // the end of the test.
  std::vector<const LoadedSkills*> sets;
  PerSessionToolMakers makers;
  makers.search_memory = [&seen](const PerSessionInputs& in) -> agent::build::ToolFactory {
    seen.push_back("memory:" + in.session_id);
    // A null tool will do, because this test checks that the factory exists and does not call it.
    return [](const agent::tools::ToolGate&) { return std::shared_ptr<llm::Tool>(); };
  };
  makers.load_skill = [&seen, &sets](const PerSessionInputs& in) -> agent::build::ToolFactory {
    seen.push_back("skill:" + in.session_id + ":" + in.assistant_message_id);
    sets.push_back(in.loaded_skills.get());
    return [](const agent::tools::ToolGate&) { return std::shared_ptr<llm::Tool>(); };
  };
  auto set_a = std::make_shared<LoadedSkills>();
  auto set_b = std::make_shared<LoadedSkills>();
  auto make_inputs = [](std::string session, std::string am, std::shared_ptr<LoadedSkills> loaded) {
    PerSessionInputs in;
    in.session_id = std::move(session);
    in.assistant_message_id = std::move(am);
    in.loaded_skills = std::move(loaded);
    // Settings that can be recognised afterwards: they come back as os_jail and shell in the
    // result.
    in.sandbox = sandbox::Sandbox::create({}, true, "zsh");
    return in;
  };
  PerSessionTools a = build_per_session_tools(makers, make_inputs("child-a", "am-a", set_a));
  PerSessionTools b = build_per_session_tools(makers, make_inputs("child-b", "am-b", set_b));
  // Pins the order too: within one build, the search_memory maker runs before the load_skill
  // maker.
  EXPECT_EQ(seen, (std::vector<std::string>{"memory:child-a", "skill:child-a:am-a", "memory:child-b",
                                            "skill:child-b:am-b"}));
  EXPECT_EQ(sets, (std::vector<const LoadedSkills*>{set_a.get(), set_b.get()}));
  EXPECT_TRUE(a.search_memory && a.load_skill);
  // These three makers were left unset, so their factories are empty.
  EXPECT_FALSE(a.webfetch || a.websearch || a.generate_image);
  EXPECT_TRUE(b.sandbox.os_jail);
  EXPECT_EQ(b.sandbox.shell, "zsh");
}

TEST(ServiceToolMakers, BindTheChildSessionMessageAndFolder) {
  auto fake = test_support::FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "tok");
  ASSERT_TRUE(client);
  proto::GenerateImageResponse image;
  image.set_data_base64(crypto::base64_encode("png"));
  // The image tool needs data it can decode and store, so its reply is prepared here.
  fake->set_replies("GenerateImage", std::vector<proto::GenerateImageResponse>{image});
  agent::tools::testing::TempRoot folder("service_tool_makers");

  PerSessionInputs in;
  in.client = *client;
  in.session_id = "child-a";
  in.assistant_message_id = "am-a";
  // A real folder, because generate_image writes its file below it.
  in.working_folder = folder.path().string();
  PerSessionToolMakers makers = service_tool_makers();
  makers.search_memory = search_memory_maker();
  // The load_skill maker runs here as well, with no skills and no loaded set; its factory is not
  // called below.
  PerSessionTools tools = build_per_session_tools(makers, std::move(in));
  ASSERT_TRUE(tools.webfetch && tools.websearch && tools.generate_image && tools.search_memory);
  agent::tools::ToolGate gate;
  agent::tools::testing::ToolRunner runner;
  for (const auto& [factory, args] : std::vector<std::pair<agent::build::ToolFactory, std::string>>{
           {tools.webfetch, R"({"url":"u"})"}, {tools.websearch, R"({"query":"q"})"},
           {tools.generate_image, R"({"prompt":"p"})"}, {tools.search_memory, R"({"query":"q"})"}}) {
    // Building a tool sends no request that the checks below could read, so each of the four is
    // run once.
    EXPECT_FALSE(runner.call(*factory(gate), args).is_error) << args;
  }
  proto::WebFetchRequest fetch;
  // The fake records requests as serialised bytes, so they are parsed back before their fields are
  // compared. at(0) throws, and so fails the test, if the call was not made.
  ASSERT_TRUE(fetch.ParseFromString(fake->calls_of("WebFetch").at(0).request));
  EXPECT_EQ(fetch.session_id(), "child-a");
  proto::WebSearchRequest search;
  ASSERT_TRUE(search.ParseFromString(fake->calls_of("WebSearch").at(0).request));
  EXPECT_EQ(search.session_id(), "child-a");
  proto::GenerateImageRequest req;
  ASSERT_TRUE(req.ParseFromString(fake->calls_of("GenerateImage").at(0).request));
  EXPECT_EQ(req.session_id(), "child-a");
  EXPECT_EQ(req.assistant_message_id(), "am-a");
  proto::SearchFactsRequest facts;
  ASSERT_TRUE(facts.ParseFromString(fake->calls_of("SearchFacts").at(0).request));
  EXPECT_EQ(facts.session_id(), "child-a");
  // The distance to the end iterator counts the folder's entries: one prompt gives one file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path() / ".tolvo/generated"), {}), 1);
}

}  // namespace
}  // namespace tolvo::agent::session_tools
