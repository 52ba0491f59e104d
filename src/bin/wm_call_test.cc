// The wm-call harness against an in-process fake: answers, errors, and the
// usage errors that make no call.
#include <gtest/gtest.h>

#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"
#include "tests/support/run_process.h"

namespace tolvo::bin {
namespace {

using test_support::FakeWorkspaceManager;

// Each case runs wm-call as its own process against one shared fake, so the call log grows from
// case to case and the checks compare it with its size before the run.
TEST(WmCall, AnswersErrorsAndUsage) {
  auto fake = FakeWorkspaceManager::start();
  ASSERT_TRUE(fake);
  proto::WebFetchResponse page;
  page.set_url("https://a.test");
  page.set_markdown("# A");
  fake->set_replies("WebFetch", std::vector<proto::WebFetchResponse>{page});
  // One failure is enough to end the call with exit 1: the count below allows a single
  // GenerateImage call, so a retry after UNAVAILABLE would fail the test.
  fake->fail_next("GenerateImage", 1, grpc::StatusCode::UNAVAILABLE, "down");

  // Rows that exit 2 have a null rpc, because wm-call must stop before it reaches the fake.
  struct Case {
    std::vector<std::string> args;  // after --addr
    bool token;
    int exit_status;
    std::string out;       // the whole of standard output
    std::string err_part;  // found in standard error
    const char* rpc;       // the method the call reaches, if any
  } cases[] = {
      {{"WebFetch", R"({"sessionId":"s1","url":" x "})"}, true, 0,
       "{\"url\":\"https://a.test\",\"markdown\":\"# A\"}\n", "", "WebFetch"},
      {{"GenerateImage", "{}"}, true, 1, "",
       "workspace manager rpc failed: down (The service is currently unavailable)\n",
       "GenerateImage"},
      {{"--session-id", "s2", "--assistant-message-id", "m2", "ListChannels", "{}"}, true, 0,
       "{}\n", "", "ListChannels"},
      {{"Nope", "{}"}, true, 2, "", "unknown rpc: Nope", nullptr},
      {{"WebFetch", "{bad"}, true, 2, "", "invalid request JSON", nullptr},
      {{"WebFetch", R"({"nosuch":1})"}, true, 2, "", "invalid request JSON", nullptr},
      {{"WebFetch"}, true, 2, "", "usage: wm-call", nullptr},
      {{"WebFetch", "{}"}, false, 2, "", "WORKSPACE_TOKEN environment variable is required",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    size_t before = fake->calls().size();
    test_support::ProcessSpec spec;
    spec.program = TOLVO_WM_CALL_BIN;
    spec.args = {"--addr", fake->address()};
    spec.args.insert(spec.args.end(), c.args.begin(), c.args.end());
    // The row without a token has valid JSON, since wm-call parses the request before it looks for
    // the token and would otherwise report the JSON.
    spec.env["WORKSPACE_TOKEN"] = c.token ? std::optional<std::string>("t") : std::nullopt;
    spec.env["TOLVO_LOG"] = "off";
    test_support::ProcessResult r = test_support::run_process(spec);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    auto calls = fake->calls();
    // A fatal check, as calls.back() below needs at least one entry. The size must grow by exactly
    // one when an rpc is named and stay the same otherwise.
    ASSERT_EQ(calls.size(), before + (c.rpc != nullptr ? 1 : 0));
    if (c.rpc != nullptr) {
      EXPECT_EQ(calls.back().method, c.rpc);
    }
  }
  // The request and the ids arrived as given.
  proto::WebFetchRequest sent;
  // The later WebFetch rows never reach the fake, so the last recorded call is still the first
  // row's. Its url keeps both spaces, which shows that nothing trims the request.
  ASSERT_TRUE(sent.ParseFromString(fake->calls_of("WebFetch").back().request));
  EXPECT_EQ(sent.session_id(), "s1");
  EXPECT_EQ(sent.url(), " x ");
  const auto md = fake->calls_of("ListChannels").back().metadata;
  EXPECT_EQ(md.find("x-session-id")->second, "s2");
  EXPECT_EQ(md.find("x-assistant-message-id")->second, "m2");
}

}  // namespace
}  // namespace tolvo::bin
