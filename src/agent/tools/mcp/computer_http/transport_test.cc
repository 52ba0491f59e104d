// The desktop host's transport against the scripted host double.
#include "src/agent/tools/mcp/computer_http/transport.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/runtime.h"
#include "lib/runtime/test_support.h"
#include "src/agent/tools/mcp/computer_http/probe_clock_test_util.h"
#include "src/agent/tool_media/store.h"
#include "src/config/testing/scoped_env.h"
#include "src/sandbox/proc_test_util.h"
#include "tests/support/fake_desktop_host/fake_desktop_host.h"

namespace tolvo::agent::tools::mcp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fake_host::FakeDesktopHost;
using json::OrderedJson;
using namespace std::chrono_literals;

// Binding to port 0 lets the system pick a free loopback port. The acceptor closes on return, so
// nothing listens on that number any more and a connection to it is refused at once instead of
// timing out.
uint16_t refused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Each call picks its port anew, so two calls may or may not give the same URL. A test that needs
// two distinct endpoints must also vary the token.
std::string dead_url() { return "http://127.0.0.1:" + std::to_string(refused_port()) + "/mcp"; }

// One app with one window and one element, so a fingerprint of window 7 has the title "Notes" and
// an element count of 1. Two entries matter to single tests: the "unsupported" policy mode makes
// tolvo/checkPolicy fail, and the click effect "never_settles" keeps the window changing for the
// stability wait.
fake_host::Json notes_world() {
  return fake_host::Json::parse(R"({
    "apps": [{"pid": 501, "name": "Notes", "bundle_id": "com.example.notes", "active": true}],
    "windows": [{"pid": 501, "window_id": 7, "title": "Notes", "screenshot": {"width": 8, "height": 6},
                 "elements": [{"role": "AXButton", "label": "Save"}]}],
    "policy": {"mode": "unsupported"},
    "actions": {"click": {"effect": "never_settles"}, "type_text": {"effect_from_probe": 2}}
  })");
}

using computer_http::ProbeClock;

// Gives each test a two-thread runtime and an empty home folder. Hosts and transports are locals
// of the test bodies, so they are gone before the runtime whose executor the transports use.
class ComputerTransport : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes running at the same time apart. The
  // path can still hold files left by an earlier process with the same id, so it is emptied before
  // use.
  ComputerTransport()
      : rt_(runtime::testing::make_runtime(2)),
        home_(fs::temp_directory_path() / ("computer_transport_" + std::to_string(::getpid()))) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    agent::tool_media::set_store_home(home_.native());
  }
  ~ComputerTransport() override { fs::remove_all(home_); }

  // The host's settings with this test's home folder and `vars`.
  config::Settings settings(config::Environment::Vars vars = {}) const {
    // emplace does not overwrite, so a HOME passed in `vars` wins over the test's folder.
    vars.emplace("HOME", home_.string());
    return config::Settings::load(std::make_shared<const config::Environment>(std::move(vars)));
  }

  // The endpoint is read during this call, so the state file must already be written, by
  // write_state or by a host given its path, if the transport is to start with one.
  std::shared_ptr<ComputerHttpMcpTransport> discover(std::shared_ptr<runtime::Clock> clock = nullptr) const {
    return ComputerHttpMcpTransport::discover(rt_->executor(), settings(), std::move(clock));
  }

  // Must match the place where discover() looks under the home folder; the discovery test compares
  // it with state_path().
  fs::path state_file() const { return home_ / ".tolvo/computer-mcp.json"; }

  void write_state(const std::string& url, const std::string& token) const {
    // The fixture creates just the home folder, and an ofstream does not create missing parents.
    fs::create_directories(state_file().parent_path());
    // Opening truncates the file, so a second call replaces the first endpoint. The temporary
    // stream closes at the end of the statement, which puts the whole text in the file before the
    // caller goes on.
    std::ofstream(state_file()) << OrderedJson{{"url", url}, {"token", token}}.dump();
  }

  // Blocks the test's thread until the coroutine ends, so the reference to the transport stays
  // valid throughout.
  Result<OrderedJson> rpc(const ComputerHttpMcpTransport& t, std::string method,
                          OrderedJson params = OrderedJson::object()) {
    return rt_->block_on(t.rpc(std::move(method), std::move(params)));
  }

  std::unique_ptr<runtime::Runtime> rt_;
  fs::path home_;
};

// Acceptance by the host stands for the token check, since a request with a wrong token gets a 401
// and is not recorded.
TEST_F(ComputerTransport, RequestsCarryRisingIdsTheTokenAndNoHandshake) {
  FakeDesktopHost host(notes_world(), state_file().string());
  auto t = discover();
  ASSERT_EQ(t->current_endpoint(), (BridgeEndpoint{host.url(), host.token()}));
  ASSERT_TRUE(rpc(*t, "tools/list").has_value());
  Result<OrderedJson> got = rt_->block_on(t->attempt_call("list_apps", OrderedJson::object()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ((*got)["structuredContent"]["apps"][0]["pid"], 501);
  const std::vector<fake_host::Call> calls = host.calls();
  // Two requests made, two recorded: a handshake would show up as a third.
  ASSERT_EQ(calls.size(), 2u);
  // The whole body is compared as text, which also pins the member order, ids that start at 1 and
  // an empty params object that is sent, not left out.
  EXPECT_EQ(calls[0].raw, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  EXPECT_EQ(calls[1].raw, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_apps","arguments":{}}})");
}

// The variables count as a pair. With the URL set but the token unset or blank, the URL is not
// combined with the file's token; both values come from the file.
TEST_F(ComputerTransport, DiscoveryPrefersCompleteVariablesAndKeepsTheStateFile) {
  write_state("http://file/mcp", "file-token");
  // An absent optional leaves the variable unset, which is a different case from one set to
  // blanks.
  struct Case {
    const char* name;
    std::optional<std::string> url, token;
    std::optional<BridgeEndpoint> want;
  };
  const Case cases[] = {
      {"both variables", " http://env/mcp ", " env-token ", BridgeEndpoint{"http://env/mcp", "env-token"}},
      {"token unset", "http://env/mcp", std::nullopt, BridgeEndpoint{"http://file/mcp", "file-token"}},
      {"token blank", "http://env/mcp", "  ", BridgeEndpoint{"http://file/mcp", "file-token"}},
      {"neither", std::nullopt, std::nullopt, BridgeEndpoint{"http://file/mcp", "file-token"}},
  };
  for (const Case& c : cases) {
    config::Environment::Vars vars;
    if (c.url) vars.emplace("COMPUTER_MCP_URL", *c.url);
    if (c.token) vars.emplace("COMPUTER_MCP_TOKEN", *c.token);
    auto t = ComputerHttpMcpTransport::discover(rt_->executor(), settings(std::move(vars)));
    EXPECT_EQ(t->current_endpoint(), c.want) << c.name;
    // Kept even where the variables won, because a later connection failure or 401 has to re-read
    // this file.
    EXPECT_EQ(t->state_path(), state_file()) << c.name;
  }

  // An empty home folder has no state file: only the variables can name the host.
  config::Settings homeless = settings();
  // Cleared after loading, because settings() supplies HOME. The state file written above still
  // exists, so a path here would mean that the empty folder was ignored.
  homeless.dirs.home = "";
  EXPECT_EQ(ComputerHttpMcpTransport::discover(rt_->executor(), homeless)->state_path(), std::nullopt);
  homeless.computer.host = config::LocalHost{"http://env/mcp", "env-token"};
  auto given = ComputerHttpMcpTransport::discover(rt_->executor(), homeless);
  EXPECT_EQ(given->current_endpoint(), (BridgeEndpoint{"http://env/mcp", "env-token"}));
  EXPECT_EQ(given->state_path(), std::nullopt);

  struct File {
    const char* text;
    bool endpoint;
  };
  // In order: a token blank after trimming, a missing token, an array in place of an object, and
  // text that is not JSON all give none. The last row shows that surrounding spaces and an extra
  // member do no harm.
  const File files[] = {{R"({"url":"u","token":"   "})", false}, {R"({"url":"u"})", false},
                        {R"(["u","t"])", false},                 {"not json", false},
                        {R"({"url":" u ","token":" t ","pid":1})", true}};
  for (const File& f : files) {
    std::ofstream(state_file()) << f.text;
    EXPECT_EQ(computer_http::endpoint_from_state_file(state_file()).has_value(), f.endpoint) << f.text;
  }
  EXPECT_EQ(computer_http::endpoint_from_state_file(home_ / "missing.json"), std::nullopt);
}

TEST_F(ComputerTransport, WithoutAnyEndpointNothingIsSent) {
  auto none = ComputerHttpMcpTransport::with_endpoint(rt_->executor(), std::nullopt, std::nullopt);
  // With neither an endpoint nor a path to re-read, the call ends with a text, not an exception.
  Result<OrderedJson> got = rpc(*none, "tools/list");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), kHostDownText);
  // A state-file path whose file is missing: the same.
  auto missing = ComputerHttpMcpTransport::with_endpoint(rt_->executor(), std::nullopt, state_file());
  got = rpc(*missing, "tools/list");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), kHostDownText);
}

TEST_F(ComputerTransport, StaleVariablesSwitchToTheStateFileForGood) {
  FakeDesktopHost host(notes_world(), state_file().string());
  auto t = ComputerHttpMcpTransport::discover(rt_->executor(),
                                              settings({{"COMPUTER_MCP_URL", dead_url()}, {"COMPUTER_MCP_TOKEN", "old"}}));
  // The variables win at first although the file already names the running host.
  EXPECT_EQ(t->current_endpoint()->token, "old");
  // Request id 1 is spent on the refused port. The file is then re-read, its endpoint is new, and
  // the retry reaches the host with id 2.
  ASSERT_TRUE(rpc(*t, "tools/list").has_value());
  EXPECT_EQ(t->current_endpoint(), (BridgeEndpoint{host.url(), host.token()}));
  // The retry took the next id; from now on the file's endpoint is used.
  ASSERT_TRUE(rpc(*t, "tools/list").has_value());
  const std::vector<fake_host::Call> calls = host.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(OrderedJson::parse(calls[0].raw)["id"], 2);
  EXPECT_EQ(OrderedJson::parse(calls[1].raw)["id"], 3);
}

// The host gets no state-file path, so the test alone decides what the file says. Whether the
// re-read finds a new endpoint decides the text: the 401's own text if not, the host-down text if
// the retry there fails as well.
TEST_F(ComputerTransport, UnauthorizedRereadsTheFileOnce) {
  FakeDesktopHost host(notes_world());
  // The file names the same stale token: the 401 text stands.
  write_state(host.url(), "wrong");
  auto t = discover();
  Result<OrderedJson> got = rpc(*t, "tools/list");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), kUnauthorizedText);

  // The file changed but its endpoint answers 401 too: the host-down text.
  auto changing = ComputerHttpMcpTransport::with_endpoint(rt_->executor(), BridgeEndpoint{host.url(), "wrong"},
                                                          state_file());
  // The URL is unchanged; a different token is enough to make the endpoint count as new and earn
  // the retry.
  write_state(host.url(), "also wrong");
  got = rpc(*changing, "tools/list");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), kHostDownText);

  // The file changed to the right token: the retry succeeds.
  auto cured = ComputerHttpMcpTransport::with_endpoint(rt_->executor(), BridgeEndpoint{host.url(), "wrong"},
                                                       state_file());
  write_state(host.url(), host.token());
  EXPECT_TRUE(rpc(*cured, "tools/list").has_value());
  EXPECT_EQ(host.calls().size(), 1u);  // the 401s were never recorded
}

TEST_F(ComputerTransport, RepliesMapToTheirTexts) {
  // The host uses up these faults one per "zoom" call, in order, so the rows of `cases` must stay
  // in the same order as this list.
  fake_host::Json world = notes_world();
  world["faults"] = fake_host::Json::parse(R"([
    {"tool": "zoom", "status": 500}, {"tool": "zoom", "status": 404}, {"tool": "zoom", "non_json": true},
    {"tool": "zoom", "error_and_result": true}, {"tool": "zoom", "array": true},
    {"tool": "zoom", "null_result": true}])");
  FakeDesktopHost host(world, state_file().string());
  auto t = discover();
  struct Case {
    std::optional<std::string> error;  // none: success
    const char* result;
  };
  // When a reply holds both an error and a result, the error wins. An array reply counts as having
  // no result, whereas a result that is present but null is a success with the value null.
  const Case cases[] = {
      {"computer MCP HTTP 500 Internal Server Error", ""},
      {"computer MCP HTTP 404 Not Found", ""},
      {"computer MCP invalid JSON: syntax error at byte 2", ""},
      {"MCP error", ""},
      {std::string(kMissingResultText), ""},
      {std::nullopt, "null"},
  };
  for (const Case& c : cases) {
    Result<OrderedJson> got = rt_->block_on(t->attempt_call("zoom", OrderedJson::object()));
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << *c.error;
      EXPECT_EQ(got.error().message(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(json::dump(*got), c.result);
    }
  }
  EXPECT_EQ(host.calls().size(), 6u);  // none of them retried

  OrderedJson check = OrderedJson::object();
  check["name"] = "click";
  check["arguments"] = OrderedJson::object();
  // The policy mode of notes_world() makes the host refuse this method, so the failure comes from
  // a JSON-RPC error and not from an HTTP status.
  Result<OrderedJson> policy = rpc(*t, "tolvo/checkPolicy", check);
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error().message(), "Method not supported");
}

TEST_F(ComputerTransport, AHostThatMovedIsFoundAgainAndItsSessionsForgotten) {
  fake_host::Json world = notes_world();
  world["faults"] = fake_host::Json::parse(R"([{"tool": "list_windows", "restart": true}])");
  FakeDesktopHost host(world, state_file().string());
  auto t = discover();
  // Marked by hand, with no real session behind it, so that the test can see when the set is
  // emptied.
  t->state().mark_session_started("tolvo-computer");
  const std::string old_url = host.url();
  // The host restarts instead of answering: that request's failure stands.
  EXPECT_FALSE(rt_->block_on(t->attempt_call("list_windows", OrderedJson::object())).has_value());
  ASSERT_NE(host.url(), old_url);
  // The lost reply came after a connection had been made, so it is no endpoint failure: the file
  // is not re-read and the sessions stay. They are emptied when a new endpoint is stored, which
  // the next call brings about.
  EXPECT_TRUE(t->state().session_started("tolvo-computer"));
  // The next one finds the old port closed, re-reads the file and retries there.
  Result<OrderedJson> got = rt_->block_on(t->attempt_call("list_windows", OrderedJson::object()));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(t->current_endpoint(), (BridgeEndpoint{host.url(), host.token()}));
  EXPECT_FALSE(t->state().session_started("tolvo-computer"));
}

TEST_F(ComputerTransport, HostDownAfterOneReread) {
  write_state(dead_url(), "t");
  auto t = discover();
  // The file still names the endpoint that just failed, so the re-read yields nothing new and
  // there is no retry.
  Result<OrderedJson> got = rpc(*t, "tools/list");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), kHostDownText);
  // The file names another dead endpoint: one retry there, then the same text.
  write_state(dead_url(), "t2");
  // The token differs from the first, so the endpoint is new even if the system hands out the same
  // port again.
  got = rpc(*t, "tools/list");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), kHostDownText);
  // The re-read endpoint is stored before the retry, so it stays in use although the retry failed
  // too.
  EXPECT_EQ(t->current_endpoint()->token, "t2");
}

TEST_F(ComputerTransport, ProxyVariablesAreNeverUsed) {
  FakeDesktopHost host(notes_world(), state_file().string());
  // Nothing listens at this address, so a request sent through the proxy would fail, and success
  // below means the host was reached directly.
  const std::string dead = "http://127.0.0.1:" + std::to_string(refused_port());
  // The HTTP library reads these from the process environment.
  config::testing::ScopedEnv lower("http_proxy", dead), upper("HTTP_PROXY", dead);
  auto t = discover();
  Result<OrderedJson> got = rpc(*t, "tools/list");
  ASSERT_TRUE(got.has_value()) << got.error().message();
}

TEST_F(ComputerTransport, AppRowsAreCachedForTheirMaximumAge) {
  fake_host::Json world = notes_world();
  // Two of the six rows survive. Dropped are the app that is not running, the pid written as a
  // float, the pid 9223372036854775808, which is one past the largest int64_t, and the entry that
  // is no object. Pid 12 stays, its numeric name read as empty and its non-boolean "active" as
  // false.
  world["apps"] = fake_host::Json::parse(R"([
    {"pid": 501, "name": "Notes", "bundle_id": "com.example.notes", "active": true},
    {"pid": 77, "name": "Gone", "running": false},
    {"pid": 5.0, "name": "Float pid"},
    {"pid": 9223372036854775808, "name": "Too large"},
    {"pid": 12, "name": 5, "active": "yes"},
    "not an app"])");
  world["faults"] = fake_host::Json::parse(R"([{"tool": "list_apps", "status": 500, "times": 1}])");
  // Held by pointer so that the test can shut the host down halfway.
  auto host = std::make_unique<FakeDesktopHost>(world, state_file().string());
  // The held clock moves just when the test advances it, which makes the ages below exact.
  auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
  auto t = discover(clock);
  using computer_apps::AppRow;
  auto rows = [&](std::chrono::milliseconds max_age) { return rt_->block_on(t->app_rows(max_age)); };

  Result<std::vector<AppRow>> failed = rows(5000ms);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "computer MCP HTTP 500 Internal Server Error");
  const std::vector<AppRow> want = {{501, "com.example.notes", "Notes", true}, {12, "", "", false}};
  // The failure before was not cached, so this asks the host again: the second "list_apps" call.
  EXPECT_EQ(rows(5000ms), want);
  clock->advance(5s);
  EXPECT_EQ(rows(5000ms), want);  // exactly the maximum age: still cached
  // Still the failed call and the first good one; the rows at exactly 5 s came from the cache.
  EXPECT_EQ(host->tool_calls("list_apps").size(), 2u);
  clock->advance(1ms);
  EXPECT_EQ(rows(0ms), want);  // a forced fresh listing
  EXPECT_EQ(host->tool_calls("list_apps").size(), 3u);

  // A failed listing leaves the cached rows in place.
  host.reset();
  // Without this step the rows fetched above would be 0 ms old, which is within a maximum age of 0
  // ms, and the cache would answer in place of the stopped host.
  clock->advance(1ms);
  Result<std::vector<AppRow>> down = rows(0ms);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), kHostDownText);
  // The host is gone, so these rows can come from nowhere but the cache.
  EXPECT_EQ(rows(std::chrono::hours(1)), want);
}

// --- Fingerprints and stability waits ---

using computer_http::targeting::WindowFingerprint;
// The window id is text here although the world file has the number 7; the host accepts either
// form.
const WindowKey kNotes{501, "7"};

TEST_F(ComputerTransport, FingerprintStoreAgesAndEvicts) {
  auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
  auto t = ComputerHttpMcpTransport::with_endpoint(rt_->executor(), std::nullopt, std::nullopt, clock);
  const WindowFingerprint f{"Notes", "", 1, 1};
  t->store_fingerprint(kNotes, f);
  clock->advance(5s);
  EXPECT_EQ(t->stored_fingerprint(kNotes), f);
  // At exactly 5 s the fingerprint was still valid; one nanosecond more puts it past
  // kFingerprintMaxAge.
  clock->advance(1ns);
  EXPECT_EQ(t->stored_fingerprint(kNotes), std::nullopt);
  t->store_fingerprint(kNotes, f);
  t->forget_fingerprint(kNotes);
  EXPECT_EQ(t->stored_fingerprint(kNotes), std::nullopt);

  // One more than the store holds: the 33rd entry pushes out the first, and the second stays.
  for (int64_t pid = 1; pid <= 33; ++pid) {
    t->store_fingerprint({pid, "w"}, f);
    // Distinct times make it clear which entry is the oldest. The loop adds up to 33 ms, far below
    // the 5 s limit, so entry 1 can be missing through eviction and not through age.
    clock->advance(1ms);
  }
  EXPECT_EQ(t->stored_fingerprint({1, "w"}), std::nullopt);  // stored longest ago
  EXPECT_EQ(t->stored_fingerprint({2, "w"}), f);
  EXPECT_EQ(t->stored_fingerprint({33, "w"}), f);
}

TEST_F(ComputerTransport, FetchedFingerprintsFollowTheWindow) {
  FakeDesktopHost host(notes_world(), state_file().string());
  auto t = discover();
  std::optional<WindowFingerprint> a = rt_->block_on(t->fetch_fingerprint(kNotes));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->title, "Notes");
  EXPECT_EQ(a->element_count, 1u);
  EXPECT_EQ(rt_->block_on(t->fetch_fingerprint(kNotes)), a);
  EXPECT_EQ(t->stored_fingerprint(kNotes), std::nullopt);  // fetching stores nothing
  EXPECT_EQ(rt_->block_on(t->fetch_fingerprint({501, "99"})), std::nullopt);  // an isError reply
  const fake_host::Call probe = host.calls().back();
  // Comparing from "params" on leaves the request id out. The window id goes out as a string, and
  // the screenshot is declined.
  EXPECT_EQ(probe.raw.substr(probe.raw.find("\"params\"")),
            R"("params":{"name":"get_window_state","arguments":{"pid":501,"window_id":"99","include_screenshot":false}}})");
}

TEST_F(ComputerTransport, AProbePastItsLimitGivesNothingAndLeavesNoTransfer) {
  fake_host::Json world = notes_world();
  // The reply is held back for 30 s, so it cannot arrive before the 300 ms limit is reached.
  world["faults"] = fake_host::Json::parse(R"([{"tool": "get_window_state", "delay_ms": 30000}])");
  FakeDesktopHost host(world, state_file().string());
  auto clock = std::make_shared<runtime::ManualClock>(runtime::ManualClock::Mode::kHeld);
  auto t = ComputerHttpMcpTransport::discover(rt_->executor(), settings({{"TOLVO_COMPUTER_EFFECT_TIMEOUT_MS", "300"}}),
                                              clock);
  // Spawned with a future and not run through block_on, because this thread has to move the clock
  // while the probe waits.
  std::future<std::optional<WindowFingerprint>> probe =
      asio::co_spawn(rt_->executor(), t->fetch_fingerprint(kNotes), asio::use_future);
  ASSERT_TRUE(host.wait_calls(1, 10s));  // the request is with the host
  // The limit must be waiting on the clock before the clock moves. A sleep begun after the advance
  // would end at a time this test never reaches, and get() would hang.
  clock->wait_for_sleepers(1);
  EXPECT_EQ(clock->sleeps().back(), 300ms);
  clock->advance(300ms);
  EXPECT_EQ(probe.get(), std::nullopt);
  // The abandoned transfer ends on the client's own thread, after the probe.
  EXPECT_TRUE(sandbox::testing::eventually([&] { return t->http_client()->active_transfers() == 0; }));
}

TEST_F(ComputerTransport, StabilityWaits) {
  FakeDesktopHost host(notes_world(), state_file().string());
  auto clock = std::make_shared<ProbeClock>();
  auto t = discover(clock);
  auto poll = [&](WindowKey key, std::chrono::milliseconds budget) {
    return rt_->block_on(t->poll_until_stable(std::move(key), budget));
  };

  // A quiet window settles on the second probe and leaves its fingerprint.
  StabilityOutcome quiet = poll(kNotes, 3000ms);
  // With nothing stored, the probe at 0 ms has nothing to agree with. The one at 250 ms matches
  // it, hence two samples and 0.25 s.
  EXPECT_TRUE(quiet.settled);
  EXPECT_EQ(quiet.samples, 2u);
  EXPECT_DOUBLE_EQ(quiet.waited_seconds, 0.25);
  ASSERT_TRUE(t->stored_fingerprint(kNotes).has_value());
  // Unchanged since: one probe, compared with the stored fingerprint.
  EXPECT_EQ(poll(kNotes, 3000ms).samples, 1u);
  // A budget below the 250 ms interval leaves room for one probe, which is enough when a stored
  // fingerprint matches it.
  EXPECT_TRUE(poll(kNotes, 50ms).settled);
  t->forget_fingerprint(kNotes);
  // The same budget without a stored fingerprint: the single probe has no partner, so the wait
  // ends unsettled.
  StabilityOutcome once = poll(kNotes, 50ms);
  EXPECT_FALSE(once.settled);
  EXPECT_EQ(once.samples, 1u);

  // A window that never settles uses the budget: probes at 0, 250, 500, 750 ms.
  Result<OrderedJson> clicked = rt_->block_on(t->attempt_call("click", OrderedJson{{"pid", 501}, {"window_id", 7}}));
  ASSERT_TRUE(clicked.has_value());
  EXPECT_FALSE((*clicked)["isError"].get<bool>());
  StabilityOutcome busy = poll(kNotes, 1000ms);
  EXPECT_FALSE(busy.settled);
  EXPECT_EQ(busy.samples, 4u);
  // The next probe would fall at 1000 ms, where the budget is already used up, so the wait ends at
  // 0.75 s and not at 1 s.
  EXPECT_DOUBLE_EQ(busy.waited_seconds, 0.75);

  // The host down: every probe fails, nothing is stored.
  auto down = ComputerHttpMcpTransport::with_endpoint(rt_->executor(), std::nullopt, std::nullopt, clock);
  StabilityOutcome gone = rt_->block_on(down->poll_until_stable(kNotes, 1000ms));
  EXPECT_FALSE(gone.settled);
  // Failed probes count as samples, but two failures in a row do not count as two fingerprints
  // that agree.
  EXPECT_EQ(gone.samples, 4u);
  EXPECT_EQ(down->stored_fingerprint(kNotes), std::nullopt);
}

TEST_F(ComputerTransport, PlainListingAndCallThroughTheMcpNames) {
  FakeDesktopHost host(notes_world(), state_file().string());
  auto t = discover();
  Result<std::vector<McpToolInfo>> tools = rt_->block_on(t->list_tools());
  ASSERT_TRUE(tools.has_value()) << tools.error().message();
  ASSERT_FALSE(tools->empty());
  EXPECT_EQ(tools->front().name, "computer_list_apps");
  // The prefix is dropped on the way: the host records the call as "get_window_state". Window 99
  // does not exist, and the host's error reply comes back as a value with the flag set, because
  // the exchange itself succeeded.
  Result<std::pair<std::string, bool>> called =
      rt_->block_on(t->call_tool("computer_get_window_state", OrderedJson{{"pid", 501}, {"window_id", 99}}));
  ASSERT_TRUE(called.has_value());
  EXPECT_TRUE(called->second);
  EXPECT_EQ(host.tool_calls("get_window_state").size(), 1u);
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp
