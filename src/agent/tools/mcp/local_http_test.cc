/*
 * Exercises the browser host client against a state file in a temporary folder and a scripted
 * server on the local machine. The fixture owns the runtime and the folder, and its helpers reduce
 * an outcome to a string, so that the cases can be tables of input and expected text. Covered are
 * the reading of the state file, the error text for each kind of reply, the precedence of the
 * settings over the file, and the bypass of proxies.
 */
#include "src/agent/tools/mcp/local_http.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lib/runtime/test_support.h"
#include "tests/support/fake_mcp_server/fake_mcp_server.h"

namespace tolvo::agent::tools::mcp {
namespace {

namespace fs = std::filesystem;
using fake_mcp::FakeMcpServer;
using fake_mcp::Json;
using json::OrderedJson;
using namespace std::chrono_literals;

class LocalHttp : public ::testing::Test {
 protected:
  LocalHttp() : rt_(runtime::testing::make_runtime(2)) {
    // The process id keeps test processes that run at the same time out of each other's folders.
    home_ = fs::temp_directory_path() / ("local-http-" + std::to_string(::getpid()));
    fs::create_directories(home_ / ".tolvo");
  }
  ~LocalHttp() override { fs::remove_all(home_); }

  // The stream is a temporary, so the file is written out and closed by the end of the statement.
  // Opening it truncates, which lets a test call this repeatedly.
  void state_file(const std::string& text) { std::ofstream(home_ / ".tolvo/browser-mcp.json") << text; }

  // Gives the url alone; that the token was usable shows in there being a transport at all.
  std::optional<std::string> from_state() {
    auto t = LocalHttpMcpTransport::from_state_file(rt_->executor(), home_.string());
    if (!t) return std::nullopt;
    return t->url();
  }

  // Flattens both outcomes into one string. No JSON text starts with `error: `, so a failure
  // cannot be mistaken for a result.
  std::string show(const LocalHttpMcpTransport& t) {
    std::string method = "tools/list";
    auto r = rt_->block_on(t.rpc(std::move(method), OrderedJson::object()));
    return r ? json::dump(*r) : "error: " + r.error().message();
  }

  std::unique_ptr<runtime::Runtime> rt_;
  fs::path home_;
};

// One good file and several that each break one rule, with the same outcome expected for each bad
// one: no host.
TEST_F(LocalHttp, StateFileNeedsBothStringsNonBlank) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"both, trimmed, extra members ignored", R"({"url":" http://h:1/mcp\n","token":" t ","pid":4})", "http://h:1/mcp"},
      {"token a number", R"({"url":"http://h","token":5})", std::nullopt},
      {"blank token", R"({"url":"http://h","token":"  "})", std::nullopt},
      {"array", R"([{"url":"http://h","token":"t"}])", std::nullopt},
      {"not JSON", "url=http://h", std::nullopt},
      {"not UTF-8", "{\"url\":\"http://h\xff\",\"token\":\"t\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_file(c.text);
    EXPECT_EQ(from_state(), c.want);
  }
  // The file of the last case is still there and has to go before a missing file can be tested.
  fs::remove(home_ / ".tolvo/browser-mcp.json");
  EXPECT_EQ(from_state(), std::nullopt);
}

TEST_F(LocalHttp, AnswersByTheirRules) {
  struct Case {
    const char* name;
    Json reply;
    std::string want;  // a trailing '*' matches a prefix
  };
  // Describes a reply by its exact body and status, which allows bodies that are not JSON or not a
  // valid envelope.
  auto raw = [](std::string body, int status = 200) {
    Json r = Json::object();
    r["raw"] = std::move(body);
    r["status"] = status;
    return r;
  };
  // The last case sends 33554433 blanks, one more than the limit of 32 << 20 = 33554432 bytes, so
  // it has to fail on its size before it can fail as JSON.
  const Case cases[] = {
      {"null error", raw(R"({"error":null})"), "error: MCP error"},
      {"empty message", raw(R"({"error":{"message":""}})"), "error: "},
      {"null result", raw(R"({"result":null})"), "null"},
      {"no result", raw(R"({"id":1})"), "error: browser MCP response missing result"},
      {"not an object", raw(R"([1])"), "error: browser MCP response missing result"},
      {"204 without a body", raw("", 204), "error: browser MCP invalid JSON: *"},
      {"401 with a result", raw(R"({"result":{}})", 401), "error: browser MCP unauthorized (token mismatch)"},
      {"500", raw("oops", 500), "error: browser MCP HTTP 500 Internal Server Error"},
      {"past the reply limit", raw(std::string(LocalHttpMcpTransport::kMaxReplyBytes + 1, ' ')),
       "error: browser MCP reply too large: response body larger than 33554432 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json script = Json::object();
    // The script is keyed by method, so it has to name the `tools/list` that show() sends.
    script["replies"]["tools/list"] = Json::array({c.reply});
    FakeMcpServer server(script);
    const std::string got = show(LocalHttpMcpTransport::make(rt_->executor(), server.url(), "t"));
    if (c.want.ends_with('*')) {
      // Cuts the `*` off and compares the rest as a prefix. The 204 case uses this to leave the
      // parser's own wording open.
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  uint16_t port;
  {
    // Takes a port and gives it up when the block ends, so the connection below finds no listener
    // and is refused.
    FakeMcpServer gone;
    port = gone.port();
  }
  const std::string refused =
      show(LocalHttpMcpTransport::make(rt_->executor(), "http://127.0.0.1:" + std::to_string(port) + "/", "t"));
  EXPECT_TRUE(refused.starts_with("error: browser MCP request failed: ")) << refused;
}

TEST_F(LocalHttp, BothVariablesBeatTheStateFile) {
  FakeMcpServer server;
  // The file names another address than the server does, so the url alone shows which source won.
  state_file(R"({"url":"http://127.0.0.1:1/","token":"file"})");
  // Builds settings from the given variables instead of the process environment. HOME leads to the
  // fixture's folder, which makes its state file the fallback.
  const auto settings_of = [this](config::Environment::Vars vars) {
    vars.emplace("HOME", home_.string());
    return config::Settings::load(std::make_shared<const config::Environment>(std::move(vars)));
  };
  // The blanks and newlines around both values check that they are trimmed; the header further
  // down must read `Bearer env` exactly.
  const config::Settings both =
      settings_of({{"BROWSER_MCP_URL", " " + server.url() + "\n"}, {"BROWSER_MCP_TOKEN", " env\n"}});
  auto t = LocalHttpMcpTransport::from_settings_or_state_file(rt_->executor(), both);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url(), server.url());
  auto found = LocalHttpMcpTransport::find_host(both);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->url, server.url());
  EXPECT_EQ(found->token, "env");
  // An object shows that the exchange succeeded, and it must precede the next line, which reads
  // the server's first recorded request.
  ASSERT_EQ(show(*t).substr(0, 1), "{");
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer env");

  // A blank token voids the whole pair from the variables: the url must come from the file too,
  // not just the token.
  const config::Settings blank_token =
      settings_of({{"BROWSER_MCP_URL", server.url()}, {"BROWSER_MCP_TOKEN", "   "}});
  auto blank = LocalHttpMcpTransport::from_settings_or_state_file(rt_->executor(), blank_token);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->url(), "http://127.0.0.1:1/");
  EXPECT_EQ(LocalHttpMcpTransport::find_host(blank_token)->token, "file");
  // With the file gone, the url that is still set in the variables does not make a host on its
  // own.
  fs::remove(home_ / ".tolvo/browser-mcp.json");
  EXPECT_FALSE(LocalHttpMcpTransport::from_settings_or_state_file(rt_->executor(), blank_token));
  EXPECT_FALSE(LocalHttpMcpTransport::find_host(blank_token));
}

// The host's token never goes to a proxy, even when the host's settings
// name one.
TEST_F(LocalHttp, ProxiesAreNeverUsed) {
  FakeMcpServer server;
  uint16_t dead_port;
  {
    // Leaves a port without a listener, so a request sent to this proxy would fail instead of
    // slipping through.
    FakeMcpServer gone;
    dead_port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port);
  const config::Settings host = config::Settings::load(std::make_shared<const config::Environment>(
      config::Environment{{"BROWSER_MCP_URL", server.url()}, {"BROWSER_MCP_TOKEN", "secret"},
                          {"http_proxy", dead}, {"all_proxy", dead}, {"ALL_PROXY", dead}}));
  // Shows that the settings did take up the proxy. Without this the test could pass merely because
  // no proxy was configured.
  ASSERT_EQ(host.proxies.http_proxy, dead);
  auto t = LocalHttpMcpTransport::from_settings_or_state_file(rt_->executor(), host);
  ASSERT_TRUE(t);
  const std::string got = show(*t);
  // A request by way of the dead proxy would give a text starting with `error: `, so the brace
  // shows that the server was reached directly.
  EXPECT_EQ(got.substr(0, 1), "{") << got;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer secret");
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp
