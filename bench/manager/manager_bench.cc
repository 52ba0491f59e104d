// Latency of the workspace manager client against the generated stub, both
// on the same in-process fake over loopback, each with its own channel of
// the same settings and the same metadata on every call. The stub is driven
// through its callback API, as the client drives gRPC, with the calling
// thread waiting for the callback.
//
//   manager_bench [--small N] [--large M]
//
// Two phases in one run: N sequential ListChannels calls (an empty request
// with provenance, an empty answer: the cost of the call path itself), then
// M WebFetch calls with 16 MiB answers, 16 in flight. Each side runs once
// as warm-up first; the small calls alternate between the sides in five
// rounds and each side keeps its best round. Reported per phase and side:
// mean, median and p99 latency, the process's CPU time per call, client /
// stub for each, and the CPU per call of the client's own threads; over the target (1.1 on the median) the bench prints MISSED
// and exits 1.
#include <absl/synchronization/mutex.h>
#include <grpcpp/client_context.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "lib/runtime/task.h"
#include "lib/runtime/runtime.h"
#include "proto/service.h"
#include "src/manager/channel.h"
#include "src/manager/client.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace {

namespace asio = boost::asio;
using namespace tolvo;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

constexpr double kTarget = 1.1;
constexpr int kInFlight = 16;
constexpr int kRounds = 5;
constexpr size_t kLargeBytes = 16u << 20;
constexpr std::string_view kToken = "bench-token";

struct Stats {
  double mean = 0, median = 0, p99 = 0;
};

Stats stats_of(std::vector<double> us) {
  Stats s;
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  s.mean = sum / us.size();
  s.median = us[us.size() / 2];
  s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return s;
}

void add_metadata(grpc::ClientContext& ctx, bool provenance) {
  ctx.AddMetadata("authorization", std::string(kToken));
  if (provenance) {
    ctx.AddMetadata("x-session-id", "s1");
    ctx.AddMetadata("x-assistant-message-id", "m1");
  }
}

// One call of the generated stub's callback API, waited for by this thread.
template <class Request, class Response, class Start>
grpc::Status stub_call(bool provenance, const Request& req, Response& resp, Start start) {
  grpc::ClientContext ctx;
  add_metadata(ctx, provenance);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
  start(&ctx, &req, &resp, [&](grpc::Status s) {
    std::lock_guard lock(mu);
    status = std::move(s);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return status;
}

// The generated stub: `n` ListChannels one after the other.
std::vector<double> stub_small(proto::WorkspaceManager::Stub& stub, int n) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    proto::ListChannelsRequest req;
    proto::Channels resp;
    grpc::Status s = stub_call(true, req, resp, [&](auto... args) {
      stub.async()->ListChannels(args...);
    });
    if (!s.ok()) std::abort();
    us.push_back(Micros(Clock::now() - start).count());
  }
  return us;
}

// The generated stub: `n` WebFetch calls, kInFlight threads taking turns.
std::vector<double> stub_large(proto::WorkspaceManager::Stub& stub, int n) {
  std::atomic<int> next{0};
  std::vector<std::vector<double>> per(kInFlight);
  std::vector<std::thread> threads;
  for (int t = 0; t < kInFlight; ++t) {
    threads.emplace_back([&, t] {
      while (next++ < n) {
        auto start = Clock::now();
        proto::WebFetchRequest req;
        req.set_session_id("s1");
        req.set_url("https://a.test");
        proto::WebFetchResponse resp;
        grpc::Status s = stub_call(false, req, resp, [&](auto... args) {
          stub.async()->WebFetch(args...);
        });
        if (!s.ok() || resp.markdown().size() != kLargeBytes) std::abort();
        per[t].push_back(Micros(Clock::now() - start).count());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<double> us;
  for (auto& v : per) us.insert(us.end(), v.begin(), v.end());
  return us;
}

asio::awaitable<std::vector<double>> client_small_task(manager::WorkspaceManagerClient& c, int n) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto r = co_await c.list_channels("s1", "m1");
    if (!r) std::abort();
    us.push_back(Micros(Clock::now() - start).count());
  }
  co_return us;
}

asio::awaitable<void> client_large_worker(manager::WorkspaceManagerClient& c, std::atomic<int>& next,
                                          int n, std::vector<double>& us) {
  while (next++ < n) {
    auto start = Clock::now();
    auto r = co_await c.webfetch("s1", "https://a.test");
    if (!r || r->markdown().size() != kLargeBytes) std::abort();
    us.push_back(Micros(Clock::now() - start).count());
  }
}

asio::awaitable<std::vector<double>> client_large(manager::WorkspaceManagerClient& c,
                                                  runtime::Runtime& rt, int n) {
  std::atomic<int> next{0};
  std::vector<std::vector<double>> per(kInFlight);
  std::vector<runtime::TaskHandle<void>> handles;
  for (int t = 0; t < kInFlight; ++t) {
    handles.push_back(runtime::spawn(rt.executor(), client_large_worker(c, next, n, per[t])));
  }
  for (auto& h : handles) {
    auto joined = co_await h.join();
    if (!joined) std::abort();
  }
  std::vector<double> us;
  for (auto& v : per) us.insert(us.end(), v.begin(), v.end());
  co_return us;
}

// The sequential calls from a task on the workers, as the host makes them
// (a call from the main task resumes on the main thread instead).
asio::awaitable<std::vector<double>> client_small(manager::WorkspaceManagerClient& c, runtime::Runtime& rt,
                                                  int n) {
  auto handle = runtime::spawn(rt.executor(), client_small_task(c, n));
  auto joined = co_await handle.join();
  if (!joined) std::abort();
  co_return std::move(*joined);
}

// CPU time of the whole process so far (client, fake and gRPC threads).
double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(u.ru_utime) + us(u.ru_stime);
}

// CPU time so far of this process's threads named `a` or `b` (the
// scheduler's counters): the client's own threads, apart from the fake's and
// the stub's, which share gRPC's thread pools.
double threads_cpu_us(std::string_view a, std::string_view b) {
  double ns_total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::ifstream stat(task.path() / "schedstat");
    std::string name;
    double ns = 0;
    if (std::getline(comm, name) && stat >> ns && (name == a || name.starts_with(b))) ns_total += ns;
  }
  return ns_total / 1e3;
}

double client_threads_cpu_us() { return threads_cpu_us("rt-worker", "rpc-"); }

bool report(const char* phase, const Stats& client, const Stats& stub, double client_cpu,
            double stub_cpu, double client_threads_cpu) {
  const double median_ratio = client.median / stub.median;
  const double mean_ratio = client.mean / stub.mean;
  std::printf("%s\n", phase);
  std::printf("  client  mean %10.1f us  median %10.1f us  p99 %10.1f us\n", client.mean,
              client.median, client.p99);
  std::printf("  stub    mean %10.1f us  median %10.1f us  p99 %10.1f us\n", stub.mean,
              stub.median, stub.p99);
  std::printf("  process CPU per call: client %.1f us, stub %.1f us (%.3f)\n", client_cpu,
              stub_cpu, client_cpu / stub_cpu);
  std::printf("  CPU per call of the client's own threads (workers, rpc-*): %.1f us\n", client_threads_cpu);
  const bool met = median_ratio <= kTarget;
  std::printf("  client/stub  median %.3f  mean %.3f  (target %.1f on the median)%s\n",
              median_ratio, mean_ratio, kTarget, met ? "" : "  MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  // As the host's main does: Debian's abseil tracks the lock order of every
  // mutex gRPC takes, on both sides, unless told not to.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  int small = 20000, large = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    if (arg == "--small") small = std::atoi(argv[i + 1]);
    if (arg == "--large") large = std::atoi(argv[i + 1]);
  }
  auto fake = test_support::FakeWorkspaceManager::start();
  if (!fake) return 2;
  proto::WebFetchResponse page;
  page.set_url("https://a.test");
  page.set_markdown(std::string(kLargeBytes, 'x'));
  fake->set_replies("WebFetch", std::vector<proto::WebFetchResponse>{page});

  auto endpoint = manager::client::build_endpoint(fake->address(), {});
  auto stub_channel = manager::client::make_channel(*endpoint, {});
  auto client_channel = manager::client::make_channel(*endpoint, {});
  auto token = manager::WorkspaceToken::shared(kToken);
  if (!endpoint || !stub_channel || !client_channel || !token) return 2;
  auto stub = proto::WorkspaceManager::NewStub(*stub_channel);
  manager::WorkspaceManagerClient client(*client_channel, *token);
  auto rt = runtime::Runtime::create({.worker_threads = 4, .blocking_threads = 1});
  if (!rt) return 2;

  // Warm-up: connections up, allocators and code paths warm.
  stub_small(*stub, small / 10);
  (*rt)->block_on(client_small(client, **rt, small / 10));

  // Sides alternate in rounds, so load on the machine falls on both alike;
  // each side keeps its best round.
  Stats small_stub{1e18, 1e18, 1e18}, small_client{1e18, 1e18, 1e18};
  double small_stub_cpu = 1e18, small_client_cpu = 1e18, small_threads_cpu = 1e18;
  for (int round = 0; round < kRounds; ++round) {
    double cpu = cpu_us();
    Stats st = stats_of(stub_small(*stub, small / kRounds));
    small_stub_cpu = std::min(small_stub_cpu, (cpu_us() - cpu) / (small / kRounds));
    cpu = cpu_us();
    double threads = client_threads_cpu_us();
    Stats cl = stats_of((*rt)->block_on(client_small(client, **rt, small / kRounds)));
    small_client_cpu = std::min(small_client_cpu, (cpu_us() - cpu) / (small / kRounds));
    small_threads_cpu = std::min(small_threads_cpu, (client_threads_cpu_us() - threads) / (small / kRounds));
    if (st.median < small_stub.median) small_stub = st;
    if (cl.median < small_client.median) small_client = cl;
  }

  stub_large(*stub, kInFlight);
  (*rt)->block_on(client_large(client, **rt, kInFlight));
  double cpu = cpu_us();
  Stats large_stub = stats_of(stub_large(*stub, large));
  const double large_stub_cpu = (cpu_us() - cpu) / large;
  cpu = cpu_us();
  const double threads = client_threads_cpu_us();
  Stats large_client = stats_of((*rt)->block_on(client_large(client, **rt, large)));
  const double large_client_cpu = (cpu_us() - cpu) / large;
  const double large_threads_cpu = (client_threads_cpu_us() - threads) / large;

  char small_title[96], large_title[96];
  std::snprintf(small_title, sizeof small_title, "ListChannels, %d sequential calls", small);
  std::snprintf(large_title, sizeof large_title, "WebFetch, %d calls of 16 MiB, %d in flight",
                large, kInFlight);
  bool met = report(small_title, small_client, small_stub, small_client_cpu, small_stub_cpu, small_threads_cpu);
  met = report(large_title, large_client, large_stub, large_client_cpu, large_stub_cpu, large_threads_cpu) && met;
  return met ? 0 : 1;
}
