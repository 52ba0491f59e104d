/*
 * Checks the scripted browser host from the outside, over real HTTP, both as an object in the test
 * process and as the built program. Poster turns a JSON-RPC body into an authorized POST and hands
 * back the response, and the tests compare that with the script and with the calls the host
 * recorded. The first four tests cover listing and echo, scripted replies, delays and script
 * checking. The two process tests share a scratch directory fixture and look at exit status,
 * standard error, the state file and the record file.
 */
#include "tests/support/fake_browser_host/fake_browser_host.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/http/client.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/test_support.h"
#include "tests/support/live_process.h"
#include "tests/support/run_process.h"

namespace tolvo::fake_browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so a missing file shows up later as a JSON
// parse failure.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The braces hold pairs that start with a string, which the JSON library reads as an object rather
// than as an array of arrays.
Json rpc(Json id, const std::string& method, Json params) {
  return {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
}

// The id is fixed at 1, which is why the expected bodies in the scripted reply table carry "id":1.
Json call_of(const std::string& tool, Json args) {
  return rpc(1, "tools/call", {{"name", tool}, {"arguments", std::move(args)}});
}

// Posts JSON-RPC requests to a host and reads the answers.
class Poster {
 public:
  Poster() : rt_(runtime::testing::make_runtime(2)), client_(*http::Client::create(rt_->executor(), {})) {}

  // An empty token leaves the Authorization header out altogether, so a test can tell a missing
  // token from a wrong one. Without a timeout argument the request keeps the client's default. The
  // call blocks until the fetch ends, and a transport failure comes back in the Result.
  Result<http::FullResponse> try_post(const std::string& url, const std::string& token, const Json& body,
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    http::Request r;
    r.method = "POST";
    r.url = url;
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = body.dump();
    if (timeout) r.timeout = *timeout;
    return rt_->block_on(client_->fetch(std::move(r), size_t{1} << 24));
  }

  // Uses the host's own URL and token, so the request passes the token check. A transport failure
  // marks the test failed and yields an empty response, letting the test run on. The error text is
  // streamed only when the expectation fails, so error() is not touched on success.
  http::FullResponse post(const FakeBrowserHost& host, const Json& body) {
    Result<http::FullResponse> got = try_post(host.url(), host.token(), body);
    EXPECT_TRUE(got.has_value()) << got.error().chain();
    return got ? *got : http::FullResponse{};
  }

  // Parsing with exceptions off gives a discarded value for a body that is not JSON.
  Json answer(const FakeBrowserHost& host, const Json& body) {
    return Json::parse(post(host, body).body, nullptr, false);
  }

 private:
  // Declared before client_ because the client is built on this runtime's executor; members are
  // destroyed in reverse, so the client goes first.
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<http::Client> client_;
};

TEST(FakeBrowserHost, ListsTheBrowserToolsEchoesCallsAndRecordsIds) {
  FakeBrowserHost host;
  Poster p;
  const Json list = rpc(1, "tools/list", Json::object());
  EXPECT_EQ(p.try_post(host.url(), "", list)->status, 401);
  EXPECT_EQ(p.try_post(host.url(), "wrong", list)->status, 401);
  EXPECT_TRUE(host.calls().empty());  // refused requests are not recorded

  const Json tools = p.answer(host, list)["result"]["tools"];
  // 21 catalog tools and browser_prepare make 22. This has to be an ASSERT, since the lines below
  // index up to tools[21]. The indexes also pin the order of the listing.
  ASSERT_EQ(tools.size(), 22u);
  EXPECT_EQ(tools[0]["name"], "list_tabs");
  EXPECT_EQ(tools[17]["name"], "file_upload");
  EXPECT_EQ(tools[17]["inputSchema"]["required"], Json::array({"paths"}));
  EXPECT_EQ(tools[20]["name"], "console_messages");
  EXPECT_EQ(tools[21]["name"], "browser_prepare");  // the host's own, outside the 21
  for (const Json& t : tools) EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];

  const Json args = {{"url", "https://example.com"}, {"newTab", true}};
  const Json echoed = p.answer(host, rpc(7, "tools/call", {{"name", "navigate"}, {"arguments", args}}));
  EXPECT_EQ(echoed["id"], 7);
  ASSERT_EQ(echoed["result"]["content"].size(), 1u);
  EXPECT_EQ(echoed["result"]["content"][0]["type"], "text");
  // The echo is JSON inside a JSON string, so the text item is parsed a second time before
  // comparing.
  EXPECT_EQ(Json::parse(echoed["result"]["content"][0]["text"].get<std::string>()),
            (Json{{"name", "navigate"}, {"arguments", args}}));
  // An unscripted success leaves the flag out instead of sending false.
  EXPECT_FALSE(echoed["result"].contains("isError"));

  // No handshake: initialize is just an unknown method.
  EXPECT_EQ(p.answer(host, rpc("a", "initialize", Json::object()))["error"],
            (Json{{"code", -32601}, {"message", "Method not found"}}));

  const std::vector<Call> calls = host.calls();
  // The listing, the navigate call and initialize make three; the two requests answered with 401
  // are absent, while initialize counts although its answer was an error.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].id, 1);
  EXPECT_EQ(calls[0].method, "tools/list");
  EXPECT_EQ(calls[1].id, 7);
  EXPECT_EQ(calls[1].params["arguments"], args);
  // A string id is kept as a string, just as the numeric ids above stay numbers.
  EXPECT_EQ(calls[2].id, "a");
  EXPECT_EQ(host.tool_calls("navigate").size(), 1u);
}

TEST(FakeBrowserHost, ScriptedRepliesAnswerInOrderThenTheEcho) {
  struct Case {
    const char* name;
    const char* reply;
    int status;
    const char* body;  // the whole answer; empty: not JSON, compared as text below
  };
  const Case cases[] = {
      {"text", R"({"text":"tree"})", 200, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"tree"}]}})"},
      {"text, image, error flag", R"({"text":"shot","image":true,"isError":true})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"shot"},{"type":"image",
       "data":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
       "mimeType":"image/png"}],"isError":true}})"},
      {"image given", R"({"image":{"data":"R0lG","mimeType":"image/gif"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"image","data":"R0lG","mimeType":"image/gif"}]}})"},
      {"content as given", R"({"content":[{"type":"resource","uri":"x"}]})", 200,
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"resource","uri":"x"}]}})"},
      {"null result", R"({"result":null})", 200, R"({"jsonrpc":"2.0","id":1,"result":null})"},
      {"error member", R"({"error":{"code":-1,"message":"tab gone"}})", 200,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"tab gone"}})"},
      {"status", R"({"status":503})", 503, ""},
      {"raw body", R"({"raw":"not json {"})", 200, ""},
  };
  Poster p;
  // A new host per case starts with no replies taken, while the one Poster serves them all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is wrapped in a list of one, so that the first call uses it up and the second
    // falls through to the echo.
    FakeBrowserHost host(Json{{"replies", {{"read_page", Json::array({Json::parse(c.reply)})}}}});
    const http::FullResponse first = p.post(host, call_of("read_page", Json::object()));
    EXPECT_EQ(first.status, c.status);
    if (*c.body) {
      // Both sides are parsed, so line breaks and indentation in the table do not matter.
      EXPECT_EQ(Json::parse(first.body), Json::parse(c.body));
    } else {
      // Reached by the status case, whose body is plain text, and by the raw case, whose body is
      // broken JSON on purpose.
      EXPECT_TRUE(Json::parse(first.body, nullptr, false).is_discarded()) << first.body;
    }
    // The list is used up: the echo answers, and other tools never saw the script.
    const Json second = p.answer(host, call_of("read_page", {{"n", 2}}));
    EXPECT_EQ(Json::parse(second["result"]["content"][0]["text"].get<std::string>())["arguments"], (Json{{"n", 2}}));
  }

  // One reply (not a list) answers every call; the listing can be scripted too.
  FakeBrowserHost host(Json::parse(R"({"tools": [], "replies": {"evaluate": {"text": "42"},
                                                                   "tools/list": [{"status": 500}]}})"));
  // Two rounds are needed: the first answer alone would look the same if the reply stood in a
  // list.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(p.answer(host, call_of("evaluate", Json::object()))["result"]["content"][0]["text"], "42");
  }
  // The scripted list holds one entry, so the first listing gets status 500 and the next gets the
  // default answer, which here is the script's empty "tools" and not the catalog.
  EXPECT_EQ(p.post(host, rpc(1, "tools/list", Json::object())).status, 500);
  EXPECT_EQ(p.answer(host, rpc(1, "tools/list", Json::object()))["result"], (Json{{"tools", Json::array()}}));
}

TEST(FakeBrowserHost, ADelayedReplyOutlastsAShortClientTimeout) {
  FakeBrowserHost host(Json::parse(R"({"replies": {"wait": {"delay_ms": 60000}}})"));
  Poster p;
  // The reply is held for 60000 ms and the client gives up after 200 ms, so the timeout decides
  // the outcome even on a slow machine.
  Result<http::FullResponse> got = p.try_post(host.url(), host.token(), call_of("wait", Json::object()), 200ms);
  EXPECT_FALSE(got.has_value());
  // The call is recorded before its delay runs out, so it counts although the client never got an
  // answer.
  EXPECT_EQ(host.tool_calls("wait").size(), 1u);
  // Other tools are not held up behind it.
  EXPECT_EQ(p.post(host, call_of("list_tabs", Json::object())).status, 200);
}

TEST(FakeBrowserHost, CheckScriptNamesTheFirstBadEntry) {
  struct Case {
    const char* script;
    // No value means the script is valid; otherwise the whole message must match, with zero-based
    // indexes: in tools[1] the second entry is the bad one.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"token":"t","tools":[{"name":"x"}],"replies":{"a":{"text":"t","delay_ms":3},"b":[{"result":null}]}})",
       std::nullopt},
      {R"([])", "the script must be a JSON object"},
      {R"({"token":""})", "token must be a non-empty string"},
      {R"({"tools":[{"name":"x"},{}]})", "tools[1] needs a string name"},
      {R"({"replies":{"read_page":[{"text":"a"},{"text":1}]}})", "replies.read_page[1].text must be a string"},
      {R"({"replies":{"read_page":{"dealy_ms":5}}})", "replies.read_page: unknown key \"dealy_ms\""},
      {R"({"replies":{"wait":{"delay_ms":-1}}})", "replies.wait.delay_ms must be a non-negative integer"},
      {R"({"replies":{"wait":{"status":42}}})", "replies.wait.status must be an HTTP status"},
      {R"({"replies":{"shot":{"image":"x"}}})", "replies.shot.image must be true or an object with a string data"},
      {R"({"reply":{}})", "unknown key \"reply\""},
  };
  for (const Case& c : cases) EXPECT_EQ(check_script(Json::parse(c.script)), c.error) << c.script;
}

class FakeBrowserHostProcess : public ::testing::Test {
 protected:
  // The process id in the name keeps test binaries running side by side apart. Tests within one
  // process reuse the name, so the directory is emptied first and removed again at the end.
  FakeBrowserHostProcess() : dir_(fs::temp_directory_path() / ("fake_browser_host_" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~FakeBrowserHostProcess() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(FakeBrowserHostProcess, BadScriptFilesExitOneAndNameTheFile) {
  struct Case {
    std::string name;
    std::string content;  // empty: no file
    std::string reason;
  };
  const Case cases[] = {
      {"missing.json", "", "cannot be read"},
      {"text.json", "not json", "not JSON"},
      {"reply.json", R"({"replies":{"navigate":{"txt":"a"}}})", "replies.navigate: unknown key \"txt\""},
  };
  for (const Case& c : cases) {
    const fs::path file = dir_ / c.name;
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the program starts. For missing.json nothing is written.
    if (!c.content.empty()) std::ofstream(file) << c.content;
    test_support::ProcessSpec spec;
    spec.program = TOLVO_FAKE_BROWSER_HOST;
    spec.args = {"--script", file.string()};
    test_support::ProcessResult got = test_support::run_process(spec);
    EXPECT_EQ(got.exit_status, 1) << c.name;
    // Compares the whole of standard error, so one extra line of output would fail the case too.
    EXPECT_EQ(got.err, "fake-browser-host: " + file.string() + ": " + c.reason + "\n") << c.name;
  }
}

TEST_F(FakeBrowserHostProcess, WritesTheStateFileAndRecordsCallsWithTheirIds) {
  // The fixture does not create the .tolvo directory, so the host has to make it.
  const fs::path state_file = dir_ / ".tolvo/browser-mcp.json";
  std::ofstream(dir_ / "script.json") << R"({"token": "tok", "replies": {"list_tabs": {"text": "[]"}}})";
  test_support::ProcessSpec spec;
  spec.program = TOLVO_FAKE_BROWSER_HOST;
  spec.args = {"--state-file", state_file.string(), "--script", (dir_ / "script.json").string(), "--record",
               (dir_ / "calls.jsonl").string()};
  auto host = test_support::LiveProcess::start(spec);
  ASSERT_NE(host, nullptr);
  // The program prints this line after its host object is built, and building it writes the state
  // file, so the file can be read as soon as the line arrives.
  std::optional<std::string> url = host->wait_for_line("listening ", 10s);
  ASSERT_TRUE(url.has_value()) << host->err();
  EXPECT_EQ(Json::parse(read_file(state_file)), (Json{{"url", *url}, {"token", "tok"}}));

  Poster p;
  Result<http::FullResponse> got = p.try_post(*url, "tok", rpc(3, "tools/call", {{"name", "list_tabs"}}));
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  EXPECT_EQ(Json::parse(got->body)["result"]["content"][0]["text"], "[]");
  host->kill(SIGTERM);
  // Waits for the exit before the record file is read; the status 0 also shows that SIGTERM ends
  // in an orderly return from main.
  EXPECT_EQ(host->wait_exit(10s), 0);
  // Parsing the whole file as one value works because exactly one call was made. The params hold
  // no "arguments", since the record keeps them as sent.
  EXPECT_EQ(Json::parse(read_file(dir_ / "calls.jsonl")),
            (Json{{"id", 3}, {"method", "tools/call"}, {"params", {{"name", "list_tabs"}}}}));
}

}  // namespace
}  // namespace tolvo::fake_browser
