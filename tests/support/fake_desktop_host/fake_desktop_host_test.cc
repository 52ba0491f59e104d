/*
 * Drives the fake desktop host over real HTTP, in process for scripted windows, policy, faults and
 * restart, and as a child process for the command line, state file and record. Poster blocks for
 * each answer, so a test's steps reach the host in the order written. That order matters: each
 * get_window_state uses up a snapshot id and counts as a probe, and a scripted fault is used up by
 * a matching call, so an added call shifts later expectations.
 */
#include "tests/support/fake_desktop_host/fake_desktop_host.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/crypto/crypto.h"
#include "lib/http/client.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/test_support.h"
#include "tests/support/live_process.h"
#include "tests/support/run_process.h"

namespace tolvo::fake_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, which Json::parse then rejects with an
// exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Posts JSON-RPC requests to a host and reads the answers.
class Poster {
 public:
  Poster() : rt_(runtime::testing::make_runtime(2)), client_(*http::Client::create(rt_->executor(), {})) {}

  Result<http::FullResponse> try_post(const std::string& url, const std::string& token, const Json& body) {
    http::Request r;
    r.method = "POST";
    r.url = url;
    // An empty token sends no Authorization header at all, so a test can tell a missing token from
    // a wrong one.
    if (!token.empty()) r.headers.push_back({"Authorization", "Bearer " + token});
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = body.dump();
    return rt_->block_on(client_->fetch(std::move(r), size_t{1} << 24));
  }

  http::FullResponse post(const std::string& url, const std::string& token, const Json& body) {
    // A transport failure is recorded as a test failure and comes back as a default response; use
    // try_post where the failure is expected.
    Result<http::FullResponse> got = try_post(url, token, body);
    EXPECT_TRUE(got.has_value()) << got.error().chain();
    return got ? *got : http::FullResponse{};
  }

  // The result of one tool call (null when the answer had none).
  Json call(const FakeDesktopHost& host, const std::string& tool, Json args) {
    Json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                 {"params", {{"name", tool}, {"arguments", std::move(args)}}}};
    // Asks the host for its url and token on each call, so this keeps working after a restart has
    // changed both.
    http::FullResponse r = post(host.url(), host.token(), body);
    // With exceptions off, a body that is not JSON parses to a discarded value; that and an array
    // both fail is_object and give null. Reading isError from null as a bool throws, so a lost
    // answer cannot pass as a success.
    Json answer = Json::parse(r.body, nullptr, false);
    return answer.is_object() ? answer.value("result", Json()) : Json();
  }

 private:
  // Declared before client_, which is built on its executor, and therefore destroyed after it.
  std::unique_ptr<runtime::Runtime> rt_;
  std::shared_ptr<http::Client> client_;
};

Json window_world() {
  return Json::parse(R"({
    "windows": [{"pid": 501, "window_id": 7, "title": "Notes", "screenshot": {"width": 30, "height": 20},
                 "elements": [{"role": "AXButton", "label": "Save"}]}],
    "actions": {"click": {"effect_from_probe": 2}, "scroll": {"effect": "never_settles"},
                "press_key": {"effect": "none"}, "type_text": {"delivery_failure": true},
                "right_click": {"refuse": "window_not_found"}}
  })");
}

const Json kWindow = {{"pid", 501}, {"window_id", 7}};

// Counts as a probe like any get_window_state: it takes the next snapshot id and brings a delayed
// effect closer.
Json state(Poster& p, const FakeDesktopHost& host) {
  Json args = kWindow;
  args["include_screenshot"] = false;
  return p.call(host, "get_window_state", args)["structuredContent"];
}

// A snapshot's elements without their tokens, which change with every snapshot.
Json untokened(Json structured) {
  Json elements = structured["elements"];
  for (Json& e : elements) e.erase("element_token");
  return elements;
}

TEST(FakeDesktopHost, SnapshotsRiseAndEffectsShowAsScripted) {
  FakeDesktopHost host(window_world());
  Poster p;
  Json args = kWindow;
  Json first = p.call(host, "get_window_state", args);
  EXPECT_EQ(first["structuredContent"]["snapshot_id"], "s00000001");
  EXPECT_EQ(first["structuredContent"]["elements"][0]["element_token"], "s00000001:0");
  ASSERT_EQ(first["content"].size(), 2u);
  const std::optional<std::string> png = crypto::base64_decode(first["content"][1]["data"].get<std::string>());
  ASSERT_TRUE(png.has_value());
  EXPECT_TRUE(png->starts_with("\x89PNG"));

  // click changes the window from the second probe after it.
  EXPECT_FALSE(p.call(host, "click", kWindow)["isError"].get<bool>());
  // These are snapshots 2, 3 and 4. With effect_from_probe 2, the first still has the one scripted
  // element and the second has two.
  EXPECT_EQ(state(p, host)["elements"].size(), 1u);
  EXPECT_EQ(state(p, host)["elements"].size(), 2u);
  EXPECT_EQ(state(p, host)["snapshot_id"], "s00000004");
  // press_key changes nothing; scroll makes every later probe differ.
  p.call(host, "press_key", kWindow);
  const Json before = untokened(state(p, host));
  EXPECT_EQ(untokened(state(p, host)), before);
  p.call(host, "scroll", kWindow);
  // never_settles makes probes differ from each other, so both sides are taken after the scroll,
  // as snapshots 7 and 8.
  const Json churned = untokened(state(p, host));
  EXPECT_NE(untokened(state(p, host)), churned);

  // A stale token is refused; the latest one is taken.
  Json stale = kWindow;
  stale["element_token"] = "s00000001:0";
  EXPECT_TRUE(p.call(host, "click", stale)["isError"].get<bool>());
  Json fresh = kWindow;
  // Eight snapshots have been taken by now, so this one gives the token s00000009:0. Another probe
  // before the click would make it stale.
  fresh["element_token"] = state(p, host)["snapshot_id"].get<std::string>() + ":0";
  EXPECT_FALSE(p.call(host, "click", fresh)["isError"].get<bool>());
}

TEST(FakeDesktopHost, DeliveryFailsUntilForegroundAndRefusalsStay) {
  FakeDesktopHost host(window_world());
  Poster p;
  Json failed = p.call(host, "type_text", kWindow);
  EXPECT_TRUE(failed["isError"].get<bool>());
  EXPECT_EQ(failed["structuredContent"]["escalation"]["target"], "foreground");
  Json foreground = kWindow;
  foreground["delivery_mode"] = "foreground";
  // delivery_mode helps this one call; the bring_to_front after it is what lets a plain type_text
  // through.
  EXPECT_FALSE(p.call(host, "type_text", foreground)["isError"].get<bool>());
  p.call(host, "bring_to_front", kWindow);
  EXPECT_FALSE(p.call(host, "type_text", kWindow)["isError"].get<bool>());
  // Follows bring_to_front on the same window, so it also checks that a scripted refusal, unlike a
  // delivery failure, is not lifted by it.
  Json refused = p.call(host, "right_click", kWindow);
  EXPECT_TRUE(refused["isError"].get<bool>());
  EXPECT_NE(refused.dump().find("window_not_found"), std::string::npos);
}

TEST(FakeDesktopHost, TokenPolicyAndFaults) {
  Json world = window_world();
  world["policy"] = {{"refuse", {{"click", "clicks are off"}}}};
  // Three faults match the same tool and give no times. The first with times left applies, so
  // successive zoom calls get status 500, then error beside result, then an array, and the fourth
  // gets the normal answer.
  world["faults"] = Json::parse(R"([{"method":"tools/call","tool":"zoom","status":500},
                                   {"method":"tools/call","tool":"zoom","error_and_result":true},
                                   {"method":"tools/call","tool":"zoom","array":true}])");
  FakeDesktopHost host(world);
  Poster p;
  const Json list = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}, {"params", Json::object()}};
  EXPECT_EQ(p.post(host.url(), "", list).status, 401);
  EXPECT_EQ(p.post(host.url(), "wrong", list).status, 401);
  EXPECT_TRUE(host.calls().empty());  // refused requests are not recorded
  EXPECT_GT(Json::parse(p.post(host.url(), host.token(), list).body)["result"]["tools"].size(), 20u);

  Json check = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tolvo/checkPolicy"},
                {"params", {{"name", "click"}, {"arguments", kWindow}}}};
  // Json is ordered_json, whose objects also compare by member order, so allowed has to come
  // before message in the answer.
  EXPECT_EQ(Json::parse(p.post(host.url(), host.token(), check).body)["result"],
            Json::parse(R"({"allowed":false,"message":"clicks are off"})"));

  Json zoom = {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"},
               {"params", {{"name", "zoom"}, {"arguments", Json::object()}}}};
  EXPECT_EQ(p.post(host.url(), host.token(), zoom).status, 500);
  Json both = Json::parse(p.post(host.url(), host.token(), zoom).body);
  // contains has to come first: indexing a non-const Json with an absent key inserts null, and
  // is_null would then hold for an answer with no error member.
  EXPECT_TRUE(both.contains("error") && both["error"].is_null() && both.contains("result"));
  EXPECT_TRUE(Json::parse(p.post(host.url(), host.token(), zoom).body).is_array());
  EXPECT_TRUE(Json::parse(p.post(host.url(), host.token(), zoom).body)["result"].is_object());  // faults used up
}

TEST(FakeDesktopHost, RestartMovesToANewPortAndTokenAndRewritesTheStateFile) {
  const fs::path dir = fs::temp_directory_path() / ("fake_desktop_host_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Json world = window_world();
  world["faults"] = Json::parse(R"([{"method":"tools/call","tool":"list_apps","restart":true}])");
  // The test creates neither dir nor .tolvo, so the read below works only if the host makes the
  // directories.
  FakeDesktopHost host(world, (dir / ".tolvo/computer-mcp.json").string());
  const std::string old_url = host.url(), old_token = host.token();
  EXPECT_EQ(Json::parse(read_file(dir / ".tolvo/computer-mcp.json")),
            (Json{{"url", old_url}, {"token", old_token}}));
  Poster p;
  Json list = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
               {"params", {{"name", "list_apps"}, {"arguments", Json::object()}}}};
  // The checks after this do not wait, so the new url, token and state file must be in place by
  // the time the client sees the hang-up.
  EXPECT_FALSE(p.try_post(old_url, old_token, list).has_value());  // hung up
  EXPECT_NE(host.url(), old_url);
  EXPECT_NE(host.token(), old_token);
  EXPECT_EQ(Json::parse(read_file(dir / ".tolvo/computer-mcp.json")),
            (Json{{"url", host.url()}, {"token", host.token()}}));
  EXPECT_FALSE(p.call(host, "list_apps", Json::object())["isError"].get<bool>());
  fs::remove_all(dir);
}

TEST(FakeDesktopHostProcess, BadWorldFilesExitOneAndNameTheFile) {
  const fs::path dir = fs::temp_directory_path() / ("fake_desktop_world_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::string name;
    std::string content;  // empty: no file
    std::string reason;
  };
  const Case cases[] = {
      {"missing.json", "", "cannot be read"},
      {"text.json", "not json", "not JSON"},
      {"pid.json", R"({"windows":[{"pid":"x","window_id":1}]})", "windows[0] needs an integer pid"},
      {"shot.json", R"({"windows":[{"pid":1,"window_id":1,"screenshot":{"width":0,"height":2}}]})",
       "windows[0].screenshot needs a positive width and height"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / c.name;
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the process starts.
    if (!c.content.empty()) std::ofstream(file) << c.content;
    test_support::ProcessSpec spec;
    spec.program = TOLVO_FAKE_DESKTOP_HOST;
    spec.args = {"--world", file.string()};
    test_support::ProcessResult got = test_support::run_process(spec);
    EXPECT_EQ(got.exit_status, 1) << c.name;
    EXPECT_EQ(got.err, "fake-desktop-host: " + file.string() + ": " + c.reason + "\n") << c.name;
  }
  fs::remove_all(dir);
}

TEST(FakeDesktopHostProcess, ServesTheNotesWorldAndRecordsCalls) {
  const fs::path dir = fs::temp_directory_path() / ("fake_desktop_proc_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path state_file = dir / ".tolvo/computer-mcp.json";
  test_support::ProcessSpec spec;
  spec.program = TOLVO_FAKE_DESKTOP_HOST;
  spec.args = {"--world", std::string(TOLVO_WORLDS_DIR) + "/notes.json", "--state-file", state_file.string(),
               "--record", (dir / "calls.jsonl").string()};
  auto host = test_support::LiveProcess::start(spec);
  ASSERT_NE(host, nullptr);
  // main prints this line after constructing the host, and the constructor writes the state file,
  // so the file can be read once the line has arrived.
  std::optional<std::string> url = host->wait_for_line("listening ", 10s);
  ASSERT_TRUE(url.has_value()) << host->err();
  const Json endpoint = Json::parse(read_file(state_file));
  EXPECT_EQ(endpoint["url"], *url);
  Poster p;
  Json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
               {"params", {{"name", "get_window_state"}, {"arguments", {{"pid", 501}, {"window_id", 7}}}}}};
  Json answer = Json::parse(p.post(*url, endpoint["token"], call).body);
  EXPECT_EQ(answer["result"]["structuredContent"]["elements"].size(), 5u);
  const std::string png = *crypto::base64_decode(answer["result"]["content"][1]["data"].get<std::string>());
  // The IHDR's width and height, big-endian at bytes 16 and 20.
  auto be32 = [&](size_t at) {
    // Each byte goes through uint8_t because char may be signed, and 0xD0 would otherwise widen to
    // 0xFFFFFFD0. The width 3024 is stored as 00 00 0B D0: 11 * 256 + 208.
    return (static_cast<uint32_t>(static_cast<uint8_t>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(png[at + 2])) << 8) | static_cast<uint8_t>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 3024u);
  EXPECT_EQ(be32(20), 1964u);
  host->kill(SIGTERM);
  EXPECT_EQ(host->wait_exit(10s), 0);
  // Parses the whole file as one value, which works only while the record holds a single line; a
  // second recorded request would make the parse throw.
  const Json recorded = Json::parse(read_file(dir / "calls.jsonl"));
  EXPECT_EQ(recorded["method"], "tools/call");
  EXPECT_EQ(recorded["params"]["arguments"], (Json{{"pid", 501}, {"window_id", 7}}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvo::fake_host
