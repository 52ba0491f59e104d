#include "src/agent/tools/mcp/stdio.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lib/runtime/join.h"
#include "lib/runtime/runtime.h"
#include "lib/runtime/test_support.h"
#include "src/sandbox/env.h"
#include "src/sandbox/proc_test_util.h"
#include "src/telemetry/capture.h"

namespace tolvo::agent::tools::mcp {
namespace {

namespace asio = boost::asio;
using json::OrderedJson;
using namespace std::chrono_literals;

// A server written in sh: each test scripts its own.
class StdioTransport : public ::testing::Test {
 protected:
  StdioTransport() : rt_(runtime::testing::make_runtime(2)) { ::signal(SIGPIPE, SIG_IGN); }

  Result<StdioMcpTransport> start(const std::string& script, std::chrono::milliseconds timeout = 10s,
                                  std::map<std::string, std::string> env = {}) {
    return StdioMcpTransport::connect(rt_->executor(), "sh", {"-c", script}, env, host_, timeout);
  }

  // The host's environment the servers start from.
  config::Environment host_{{"PATH", "/usr/bin:/bin"}};

  template <class T>
  T run(asio::awaitable<T> task) {
    return rt_->block_on(std::move(task));
  }

  std::unique_ptr<runtime::Runtime> rt_;
};

// Answers every request with the line it read, under the request's id.
constexpr const char* kMirror = R"(
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -n 's/^{"jsonrpc":"2.0","id":\([0-9]*\),.*/\1/p')
  [ -n "$id" ] && printf '{"jsonrpc":"2.0","id":%s,"result":{"seen":%s}}\n' "$id" "$line"
done)";

// A reader aborted before it first runs still closes the server's output it
// was handed: the pipe's write end sees no reader left.
TEST(StdioReader, AbortedBeforeItStartsClosesTheOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd write_end(fds[1]);
  asio::io_context ctx;
  stdio::spawn_reader(ctx.get_executor(), UniqueFd(fds[0]), {}, std::make_shared<stdio::Pending>(),
                      std::make_shared<std::atomic<bool>>(false))
      .abort();
  ctx.run();
  pollfd p{write_end.get(), POLLOUT, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLERR);
}

TEST_F(StdioTransport, HandshakeIsTheFirstRequestThenIdsCount) {
  auto t = start(kMirror);
  ASSERT_TRUE(t) << t.error().message();
  auto init = run(t->initialize());
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_EQ(json::dump((*init)["seen"]),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
            R"("capabilities":{"extensions":{"io.modelcontextprotocol/skills":{}}},)"
            R"("clientInfo":{"name":"tolvo-harness","version":"0.1.0"}}})");
  auto next = run(t->send_request("tools/list", OrderedJson::object()));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(json::dump((*next)["seen"]), R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  // A result without content comes back whole.
  auto call = run(t->call_tool("echo", OrderedJson::parse(R"({"message":"hi"})")));
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->first, R"({"seen":{"jsonrpc":"2.0","id":3,"method":"tools/call",)"
                         R"("params":{"name":"echo","arguments":{"message":"hi"}}}})");
  EXPECT_FALSE(call->second);
}

TEST_F(StdioTransport, ResponsesAndLinesAreReadByTheRules) {
  const struct {
    const char* output;  // printed after the request is read
    const char* result;  // nullptr: want the error
    const char* error;
  } cases[] = {
      {R"({"id":1,"result":null}\n)", "null", nullptr},
      {R"({"id":1,"result":{"b":1,"a":2}})", R"({"b":1,"a":2})", nullptr},  // last line without a line feed
      {R"(\n   \nhello\n[1]\n{"id":1,"result":0} {"id":1,"result":1}\n{"id":1,"result":2}\n)", "2", nullptr},
      {R"({"id":1,"result":"\377"}\n)", "\"\xEF\xBF\xBD\"", nullptr},
      {R"({"id":1,"error":null,"result":1}\n)", nullptr, "MCP error"},
      {R"({"id":1,"error":{"message":5}}\n)", nullptr, "MCP error"},
      {R"({"id":1,"error":{"code":1,"message":"boom"}}\n)", nullptr, "boom"},
      {R"({"id":1}\n)", nullptr, "MCP stdio 'm' response missing result"},
      {R"({"id":"1","result":1}\n{"id":1.0,"result":1}\n)", nullptr, "MCP stdio request 'm' timed out"},
      {"", nullptr, "MCP stdio server closed before responding"},
  };
  for (const auto& c : cases) {
    const std::string script =
        std::string("read -r req; printf '%b' '") + c.output + "'; [ -z \"$HOLD\" ] || sleep 5";
    // Only the unanswered request waits out its (short) time-out; the server then holds on.
    const bool times_out = c.error != nullptr && std::strstr(c.error, "timed out") != nullptr;
    auto t = start(script, times_out ? 300ms : 10s, {{"HOLD", times_out ? "1" : ""}});
    ASSERT_TRUE(t);
    auto got = run(t->send_request("m", OrderedJson::object()));
    if (c.result != nullptr) {
      ASSERT_TRUE(got) << c.output << ": " << got.error().message();
      EXPECT_EQ(json::dump(*got), c.result) << c.output;
    } else {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().message(), c.error) << c.output;
    }
  }
}

TEST_F(StdioTransport, ServerRequestsAreAnsweredApart) {
  auto t = start(R"(read -r req
printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/x"}' '{"jsonrpc":"2.0","id":"a","method":"ping"}' \
  '{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
read -r a; read -r b; printf '{"id":1,"result":[%s,%s]}\n' "$a" "$b")");
  ASSERT_TRUE(t);
  auto got = run(t->send_request("m", OrderedJson::object()));
  ASSERT_TRUE(got) << got.error().message();
  std::set<std::string> replies;
  for (const auto& r : *got) replies.insert(json::dump(r));
  EXPECT_EQ(replies, (std::set<std::string>{
                         R"({"jsonrpc":"2.0","id":"a","result":{}})",
                         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})",
                     }));
}

// A server's requests past kMaxQueuedReplies waiting answers (a server that
// sends them in a loop and reads none of the answers), or with an id past
// kMaxRequestIdBytes, are dropped, and said so once; the transport still
// takes the answer to its own request.
TEST_F(StdioTransport, AServersOwnRequestsWaitInABoundedQueue) {
  struct Case {
    const char* name;
    const char* requests;  // sh lines that print the server's requests; $pad holds 900 bytes
  };
  const Case cases[] = {
      {"a flood", R"(i=0; while [ $i -lt 400 ]; do
printf '{"jsonrpc":"2.0","id":"%s%d","method":"ping"}\n' "$pad" $i; i=$((i+1)); done)"},
      {"a long id", R"(printf '{"jsonrpc":"2.0","id":"%s","method":"ping"}\n' "$pad$pad")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telemetry::LogCapture lines;
    auto t = start(std::string("read -r req; pad=$(head -c 900 /dev/zero | tr '\\0' a)\n") + c.requests +
                   "\nprintf '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"answered\"}\\n'; exec sleep 30");
    ASSERT_TRUE(t);
    auto got = run(t->send_request("m", OrderedJson::object()));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "answered");
    EXPECT_EQ(lines.grep("MCP stdio server request dropped").size(), 1u);
  }
}

TEST_F(StdioTransport, ConcurrentRequestsGetTheirOwnAnswers) {
  auto t = start(R"(read -r a; read -r b
ida=$(printf '%s' "$a" | sed -n 's/.*"id":\([0-9]*\),.*/\1/p'); idb=$(printf '%s' "$b" | sed -n 's/.*"id":\([0-9]*\),.*/\1/p')
printf '{"id":%s,"result":"second"}\n{"id":%s,"result":"first"}\n' "$idb" "$ida"; sleep 5)");
  ASSERT_TRUE(t);
  auto both = [](const StdioMcpTransport& tr) -> asio::awaitable<std::tuple<Result<OrderedJson>, Result<OrderedJson>>> {
    co_return co_await runtime::join_all(tr.send_request("a", OrderedJson::object()),
                                         tr.send_request("b", OrderedJson::object()));
  };
  auto [a, b] = run(both(*t));
  ASSERT_TRUE(a && b);
  // Whichever was written first is answered "first".
  EXPECT_NE(*a, *b);
}

TEST_F(StdioTransport, AnExitedServerFailsRequestsAndWritesWithoutEndingTheHost) {
  auto t = start("exit 0");
  ASSERT_TRUE(t);
  auto first = run(t->send_request("m", OrderedJson::object()));
  ASSERT_FALSE(first);
  // The request either saw the output end or the write fail.
  EXPECT_TRUE(first.error().message() == "MCP stdio server closed before responding" ||
              first.error().message().starts_with("MCP stdio write failed: "))
      << first.error().message();
  // The child is gone, so writes fail. The kernel may release the child's
  // input a moment after its output, so a write just after the output ended
  // can still reach the pipe.
  Status note;
  ASSERT_TRUE(sandbox::testing::eventually([&] {
    note = run(t->send_notification("n", OrderedJson::object()));
    return !note;
  }));
  EXPECT_EQ(note.error().message(), "MCP stdio write failed: Broken pipe");
}

TEST_F(StdioTransport, AfterTheOutputEndsRequestsFailAtOnceAndNotificationsAreStillWritten) {
  // The server closes its output and goes on reading its input.
  auto t = start(R"(exec >&-; while read -r line; do :; done)");
  ASSERT_TRUE(t);
  for (int i = 0; i < 2; ++i) {
    auto got = run(t->send_request("m", OrderedJson::object()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "MCP stdio server closed before responding");
  }
  EXPECT_TRUE(run(t->send_notification("n", OrderedJson::object())));
}

TEST_F(StdioTransport, OversizedLinesAreSkipped) {
  telemetry::LogCapture lines;
  const std::size_t fill = stdio::kMaxLineBytes - std::string_view(R"({"id":1,"result":""})").size() - 1;
  // A line of kMaxLineBytes - 1 bytes and its line feed is read.
  const std::string print = "read -r req; printf '{\"id\":1,\"result\":\"'; head -c " + std::to_string(fill) +
                            " /dev/zero | tr '\\0' x; printf '\"}\\n'";
  // 32 MiB through a pipe and the parser takes seconds under the sanitizers.
  auto fits = start(print, 60s);
  ASSERT_TRUE(fits);
  auto got = run(fits->send_request("m", OrderedJson::object()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->get_ref<const std::string&>().size(), fill);
  // One byte more reaches the cap before the line feed: skipped, the next line read.
  auto over = start("read -r req; head -c " + std::to_string(stdio::kMaxLineBytes) +
                    " /dev/zero | tr '\\0' x; printf '\\n{\"id\":1,\"result\":3}\\n'",
                    60s);
  ASSERT_TRUE(over);
  got = run(over->send_request("m", OrderedJson::object()));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 3);
  EXPECT_EQ(lines.grep("MCP stdio server sent an oversized line; skipped").size(), 1u);
}

TEST_F(StdioTransport, ChildEnvironmentIsClearedAndComposed) {
  host_ = config::Environment{
      {"PATH", "/usr/bin:/bin"}, {"HOME", "/home/h"}, {"LANG", "C.UTF-8"}, {"TOLVO_TEST_OUTSIDE", "x"}};
  auto env = stdio::child_environment(host_, {});
  EXPECT_EQ(env.at("HOME"), "/home/h");
  EXPECT_EQ(env.at("LANG"), "C.UTF-8");
  EXPECT_FALSE(env.contains("TOLVO_TEST_OUTSIDE"));
  EXPECT_FALSE(env.contains("LC_ALL"));
  EXPECT_EQ(env.at("PATH"), sandbox::env::child_search_path(host_));
  env = stdio::child_environment(host_, {{"PATH", "/only"}, {"HOME", "/other"}, {"K", "${V}"}});
  EXPECT_EQ(env.at("PATH"), "/only");
  EXPECT_EQ(env.at("HOME"), "/other");
  EXPECT_EQ(env.at("K"), "${V}");

  // The child sees exactly that, and its command is found on its own PATH.
  auto t = start(R"sh(read -r r; printf '{"id":1,"result":"%s"}\n' "$(env | grep -c TOLVO_TEST_OUTSIDE)")sh");
  ASSERT_TRUE(t);
  EXPECT_EQ(run(t->send_request("m", OrderedJson::object())).value(), "0");
}

// A server that stops reading its input, sent a request larger than the
// pipe holds: the write ends at the time-out, the request and one waiting
// behind it fail, the child ends, and the next request starts the server
// again (here one that answers) with the handshake first.
TEST_F(StdioTransport, AServerThatStopsReadingIsClosedAndTheNextRequestStartsItAgain) {
  const std::string mark = ::testing::TempDir() + "stdio-stops-reading-" + std::to_string(::getpid());
  std::remove(mark.c_str());
  auto t = start("if [ -e '" + mark + "' ]; then\n" + kMirror + "\nelse : > '" + mark + "'; exec sleep 60; fi", 500ms);
  ASSERT_TRUE(t);
  const std::int32_t first = t->pgid();
  OrderedJson big = OrderedJson::object();
  big["fill"] = std::string(4 << 20, 'x');
  auto both = [&](const StdioMcpTransport& tr) -> asio::awaitable<std::tuple<Result<OrderedJson>, Result<OrderedJson>>> {
    co_return co_await runtime::join_all(tr.send_request("big", big), tr.send_request("small", OrderedJson::object()));
  };
  auto [stuck, behind] = run(both(*t));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(),
            "MCP stdio server did not read its input within 500 ms: MCP stdio write timed out; connection closed");
  EXPECT_FALSE(behind);
  EXPECT_TRUE(sandbox::testing::eventually([&] { return ::kill(-first, 0) == -1 && errno == ESRCH; }, 5s));

  auto again = run(t->send_request("m", OrderedJson::object()));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)["seen"]["method"], "m");
  EXPECT_NE(t->pgid(), first);
  std::remove(mark.c_str());
}

TEST_F(StdioTransport, AMissingCommandFailsToSpawn) {
  auto t = StdioMcpTransport::connect(rt_->executor(), "tolvo-no-such-server", {}, {}, host_, 1s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "failed to spawn MCP server 'tolvo-no-such-server': No such file or directory");
}

TEST_F(StdioTransport, ReleaseEndsTheWholeGroup) {
  std::int32_t pgid = -1;
  {
    auto t = start(R"(sleep 1000 & read -r r; printf '{"id":1,"result":1}\n'; wait)");
    ASSERT_TRUE(t);
    ASSERT_TRUE(run(t->send_request("m", OrderedJson::object())));
    pgid = t->pgid();
    ASSERT_EQ(::kill(-pgid, 0), 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + 2500ms;
  while (::kill(-pgid, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    run(runtime::testing::sleep_for(10ms));
  }
  EXPECT_EQ(::kill(-pgid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp
