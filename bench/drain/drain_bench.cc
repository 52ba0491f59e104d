// Ping to claim: the latency of a session is the time from its start until
// the fake workspace manager sees UpdateMessageStatus(processing) for its
// one queued message. One side pings the session through the warm-session
// registry; the other spawns the same RPC chain (queue read, conflict read,
// session and messages, the claim) straight from the client. Both are issued
// one by one from the main thread, interleaved (each session of one side
// beside one of the other, which goes first alternating), each returning
// once its work has started, after a warm-up round of both. Both sides must
// claim every one of their messages exactly once. Prints p50 and p99 of both
// and their ratio.
//
//   build/dev/bench/drain/drain_bench [sessions]   (default 1000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/runtime/runtime.h"
#include "lib/runtime/task.h"
#include "src/drain/claim.h"
#include "src/drain/drain_loop.h"
#include "src/drain/load_session.h"
#include "src/telemetry/log.h"
#include "src/telemetry/pipeline.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace {

using namespace tolvo;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

struct Claims {
  std::mutex mu;
  std::map<std::string, Clock::time_point> seen;  // by session id, first "processing"
  std::atomic<size_t> count{0};
};

void seed(test_support::FakeWorkspaceManager& fake, int sessions, const std::string& prefix) {
  fake.with_state([&](test_support::FakeState& st) {
    for (int i = 0; i < sessions; ++i) {
      const std::string id = prefix + std::to_string(i);
      auto& s = st.sessions[id];
      s.session.set_id(id);
      test_support::FakeMessage m;
      m.message.set_id("u-" + id);
      m.message.set_role("user");
      m.message.set_content("hello");
      m.status = "queued";
      s.messages.push_back(m);
    }
    return 0;
  });
}

// Records the first "processing" of each session, then updates the status as
// the built-in handler does.
void watch_claims(test_support::FakeWorkspaceManager& fake, Claims& claims) {
  fake.on_typed<proto::UpdateMessageStatusRequest, proto::UpdateMessageStatusResponse>(
      "UpdateMessageStatus", [&claims](const auto& req, auto& resp, test_support::FakeState& st) {
        if (req.status() == "processing") {
          std::lock_guard lock(claims.mu);
          if (claims.seen.emplace(req.session_id(), Clock::now()).second) ++claims.count;
        }
        if (auto* m = st.find_message(req.session_id(), req.message_id())) m->status = req.status();
        resp.set_ok(true);
        return grpc::Status::OK;
      });
}

void wait_for(const Claims& claims, size_t n) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (claims.count.load() < n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<double> latencies_ms(Claims& claims, const std::map<std::string, Clock::time_point>& started) {
  std::vector<double> out;
  std::lock_guard lock(claims.mu);
  for (const auto& [id, t0] : started) {
    auto it = claims.seen.find(id);
    if (it != claims.seen.end()) out.push_back(std::chrono::duration<double, std::milli>(it->second - t0).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

double pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The loop's calls up to the claim, straight from the client.
asio::awaitable<void> bare_chain(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string id) {
  auto pending = co_await client->get_pending_messages(id);
  auto conflicts = co_await client->get_session_last_file_conflicts(id);
  auto loaded = co_await drain::session_drain::load_session(*client, id);
  Status claimed = co_await drain::session_drain::mark_user_message_status(*client, id, "u-" + id, "processing");
  (void)pending, (void)conflicts, (void)loaded, (void)claimed;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
  telemetry::Pipeline quiet;
  quiet.filter = *telemetry::Filter::parse("error");
  telemetry::install(std::move(quiet));
  auto fake = test_support::FakeWorkspaceManager::start();
  if (!fake) return 1;
  const int warm = std::max(1, sessions / 10);
  seed(*fake, sessions, "ping-");
  seed(*fake, sessions, "bare-");
  seed(*fake, warm, "warm-ping-");
  seed(*fake, warm, "warm-bare-");
  Claims claims;
  watch_claims(*fake, claims);
  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token({}, fake->address(), "tok");
  if (!client) return 1;
  auto rt = runtime::Runtime::create({});
  if (!rt) return 1;
  (void)(*rt)->block_on((*client)->get_model_config());  // connect first

  auto runner = std::make_shared<runner::AgentRunner>(*client, Config{});
  drain::session_drain::DrainOptions options;
  options.runner = runner;
  options.client = *client;
  drain::WarmSessionRegistry registry((*rt)->executor(), runner->active_aborts(),
                                      runner->config().settings.dirs.workspace_root,
                                        drain::session_drain::make_drain_fn(std::move(options)));

  std::map<std::string, Clock::time_point> ping_started, bare_started;
  std::vector<runtime::TaskHandle<void>> chains;
  // Starts session `i` of both sides, `prefix` + "ping-" / "bare-".
  const auto start_pair = [&](const std::string& prefix, int i) {
    const std::string ping_id = prefix + "ping-" + std::to_string(i), bare_id = prefix + "bare-" + std::to_string(i);
    const auto ping = [&] {
      ping_started[ping_id] = Clock::now();
      (void)(*rt)->block_on(registry.ping(ping_id));
    };
    const auto bare = [&] {
      bare_started[bare_id] = Clock::now();
      chains.push_back(runtime::spawn((*rt)->executor(), bare_chain(*client, bare_id)));
    };
    if (i % 2) {
      bare();
      ping();
    } else {
      ping();
      bare();
    }
  };
  for (int i = 0; i < warm; ++i) start_pair("warm-", i);
  wait_for(claims, static_cast<size_t>(2 * warm));
  ping_started.clear();
  bare_started.clear();
  for (int i = 0; i < sessions; ++i) start_pair("", i);
  wait_for(claims, static_cast<size_t>(2 * (warm + sessions)));
  const auto drained = latencies_ms(claims, ping_started);
  const auto bare = latencies_ms(claims, bare_started);
  if (drained.size() != static_cast<size_t>(sessions) || bare.size() != static_cast<size_t>(sessions) ||
      claims.count.load() != static_cast<size_t>(2 * (warm + sessions))) {
    std::fprintf(stderr, "drain_bench: the sides claimed differently: drain %zu, bare %zu of %d each\n",
                 drained.size(), bare.size(), sessions);
    return 1;
  }
  std::printf("sessions %d a side, interleaved after %d warm-up pairs; each side claimed all %d\n", sessions, warm,
              sessions);
  std::printf("ping to claim      p50 %8.2f ms  p99 %8.2f ms\n", pct(drained, 0.5), pct(drained, 0.99));
  std::printf("bare client chain  p50 %8.2f ms  p99 %8.2f ms\n", pct(bare, 0.5), pct(bare, 0.99));
  if (pct(bare, 0.5) > 0) {
    std::printf("ratio              p50 %8.2f     p99 %8.2f\n", pct(drained, 0.5) / pct(bare, 0.5),
                pct(drained, 0.99) / pct(bare, 0.99));
  }
  (*rt)->shutdown();
  std::fflush(stdout);
  std::_Exit(0);  // gRPC's threads outlive main
}
