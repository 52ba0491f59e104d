#include "src/host/stdin_agent.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "lib/bpe/o200k.h"
#include "lib/http/client.h"
#include "lib/runtime/blocking.h"
#include "lib/runtime/clock.h"
#include "lib/runtime/task.h"
#include "src/agent/checkpoint_flush.h"
#include "src/config/config.h"
#include "src/host/control_lines.h"
#include "src/host/first_threads.h"
#include "src/host/git_status_queue.h"
#include "src/host/lazy_calls.h"
#include "src/host/line_reader.h"
#include "src/host/shutdown_signals.h"
#include "src/manager/active_aborts.h"
#include "src/manager/client.h"
#include "src/drain/drain_loop.h"
#include "src/runner/agent_runner.h"
#include "src/manager/llm_key.h"
#include "src/drain/session_drain.h"
#include "src/manager/token.h"
#include "src/sandbox/group.h"
#include "src/sandbox/jail.h"
#include "src/session/session.h"
#include "src/telemetry/log.h"
#include "src/telemetry/stdout.h"
#include "src/tls/tls.h"

namespace tolvo::host {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tolvo::host::stdin_agent";

constexpr std::string_view kSignalLog = "received a shutdown signal; stopping runs and exiting";
constexpr std::string_view kStoppingRunsLog = "shutdown: stopped running turns";
constexpr std::string_view kRunsUnsettledLog = "shutdown: stopped turns still settling at the deadline";
constexpr std::string_view kForcedExitLog = "shutdown: exiting at once";
// Stopped turns settle within this after the signal; the rest of the
// shutdown budget is left for the checkpoint flush.
constexpr std::chrono::seconds kSettleBudget{6};
constexpr std::chrono::milliseconds kForcedFlush{500};

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
  }
  return "signal";
}

// A second signal, or the shutdown budget spent: what commands left running
// is killed and the process ends now.
void exit_now(ShutdownSignals::Force why) {
  log::warn(kTarget, kForcedExitLog,
            {{"reason", why == ShutdownSignals::Force::kSecondSignal ? "second signal" : "shutdown budget spent"}});
  sandbox::kill_all_groups();
  telemetry::flush_stdout(kForcedFlush);
  std::_Exit(0);
}

// What the first turn would otherwise find still to be done, done at start on
// the blocking pool: the command jail's probe, whose level is logged, beside
// start-up; the token table the history count needs (tens of ms) and, beside
// it, the crypto library's random generator that the first ids and hash keys
// draw from, the HTTP library's process-wide state that the first model
// client's build would initialise, the protocol's descriptors the first response's decoding needs,
// the built-in skills, prompt templates, tool schemas, model client and token
// cache keys the first run needs, the lazily
// bound calls of the libraries its first manager call goes through and the
// timer threads its first sleep and gRPC's first timer start, all awaited
// before the ready line, since a ping sent at once would otherwise wait for
// them in the middle of its first turn.
template <class Work>
asio::awaitable<void> warm_up(Work work) {
  co_await runtime::run_blocking(std::move(work));
}

drain::session_drain::DrainOptions drain_options(std::shared_ptr<runner::AgentRunner> runner,
                                                   std::shared_ptr<manager::WorkspaceManagerClient> client) {
  drain::session_drain::DrainOptions options;
  options.runner = std::move(runner);
  options.client = std::move(client);
  return options;
}

// The control lines acting on the process-wide services.
class Services : public ControlTarget {
 public:
  // The runner first: the registry shares the runner's abort registry.
  Services(asio::any_io_executor workers, std::shared_ptr<manager::WorkspaceManagerClient> client, Config config,
           std::shared_ptr<const runner::RunSeams> seams)
      : workers_(workers),
        client_(client),
        runner_(std::make_shared<runner::AgentRunner>(client, std::move(config), std::move(seams), workers)),
        registry_(workers, runner_->active_aborts(), runner_->config().settings.dirs.workspace_root,
                  drain::session_drain::make_drain_fn(drain_options(runner_, client))) {}

  asio::awaitable<bool> ping(std::string session_id) override { return registry_.ping(std::move(session_id)); }
  asio::awaitable<bool> stop(std::string session_id) override { return registry_.abort(std::move(session_id)); }
  // A full notification queue holds up the reading of control lines here,
  // and nothing else.
  void git_status(GitStatusRequest request) override {
    telemetry::wait_for_notification_room();
    git_status_.submit(std::move(request));
  }
  Result<std::uint64_t> set_llm_key(std::string key) override { return llm_key::set(key); }
  const std::shared_ptr<runner::AgentRunner>& runner() const { return runner_; }
  // Waits until every git status request started so far has written its line.
  asio::awaitable<void> finish_git_status(runtime::Clock& clock) { co_await git_status_.finish(clock); }

  // Stops every run as a stop line would, then waits until the stopped
  // turns have stored their partial text and settled their messages.
  asio::awaitable<void> stop_runs(runtime::Clock& clock, runtime::Clock::time_point deadline) {
    const size_t stopped = co_await registry_.stop_all();
    log::info(kTarget, kStoppingRunsLog, {{"stopped", stopped}});
    if (!co_await registry_.wait_turns_settled(clock, deadline)) log::warn(kTarget, kRunsUnsettledLog);
  }

  Result<std::uint64_t> set_workspace_token(std::string token) override {
    const manager::WorkspaceToken& t = client_->token();
    if (auto ok = t.set(token); !ok) return fail(std::move(ok.error()));
    return t.generation();
  }

 private:
  asio::any_io_executor workers_;
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::shared_ptr<runner::AgentRunner> runner_;
  drain::WarmSessionRegistry registry_;
  GitStatusQueue git_status_{workers_, GitStatusQueue::inspect_under(runner_->config().settings.dirs.workspace_root)};
};

}  // namespace

asio::awaitable<Status> run_stdin_agent(asio::any_io_executor workers, config::Settings settings,
                                        std::shared_ptr<const runner::RunSeams> seams) {
  const std::optional<std::string> token = settings.workspace_token;
  if (!token) co_return fail(kTokenRequired);

  const std::optional<std::string> addr = settings.workspace_rpc_addr;
  log::info(kTarget, "starting local agent (stdin mode)", {{"workspace_rpc_addr", addr.value_or("(none)")}});

  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(settings, addr, *token);
  if (!client) co_return fail(std::move(client.error()));
  (*client)->token().set_on_rejected(manager::notify_token_expired);
  // The channel lives until the process ends: drain tasks aborted at
  // shutdown may still have calls in gRPC's hands, and gRPC must not be torn
  // down under them. The process ends without destructors anyway.
  new std::shared_ptr<manager::WorkspaceManagerClient>(*client);

  runtime::spawn(workers, warm_up(sandbox::os::log_jail_level));
  std::filesystem::path workspace_root = settings.dirs.workspace_root;
  Config config;
  config.settings = std::move(settings);
  Services services(workers, *client, std::move(config), std::move(seams));
  auto reader = std::make_shared<LineReader>(STDIN_FILENO);
  std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock();
  // The first signal ends the reading as the end of input would, after the
  // line being handled; the runs are stopped below.
  auto on_signal = [reader](int signal) {
    log::warn(kTarget, kSignalLog, {{"signal", signal_name(signal)}});
    reader->interrupt();
    telemetry::release_waits();
  };
  ShutdownSignals signals(workers, clock, std::move(on_signal), exit_now);
  auto bind_first_turn_calls = [] { bind_lazy_calls(first_turn_libraries()); };
  runtime::TaskHandle<void> bound = runtime::spawn(workers, warm_up(std::move(bind_first_turn_calls)));
  runtime::TaskHandle<void> threads = runtime::spawn(workers, start_first_turn_threads());
  auto first_turn_parts = [runner = services.runner()] {
    tls::prepare_random();
    http::init_library();
    manager::WorkspaceManagerClient::prepare_decoding();
    runner->prepare_first_run();
    session::prepare_count_tokens();
  };
  runtime::TaskHandle<void> prepared = runtime::spawn(workers, warm_up(std::move(first_turn_parts)));
  co_await warm_up(bpe::warm_up);
  co_await prepared.join();
  co_await bound.join();
  co_await threads.join();
  log::info(kTarget, "local agent ready, listening on stdin for pings");
  co_await read_control_lines(*reader, services);
  if (signals.received()) co_await services.stop_runs(*clock, signals.received_at() + kSettleBudget);
  co_await services.finish_git_status(*clock);  // requests still running answer, or end, before the exit

  co_await agent::checkpoint_flush::flush_open_checkpoints_at(*client, std::move(workspace_root));
  log::info(kTarget, "local agent stdin closed, exiting");
  co_return Status{};
}

}  // namespace tolvo::host
