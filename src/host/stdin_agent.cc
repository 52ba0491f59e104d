#include "src/host/stdin_agent.h"

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/utf8.h"
#include "lib/runtime/task.h"
#include "src/agent/checkpoint_flush.h"
#include "src/config/env.h"
#include "src/host/control_lines.h"
#include "src/manager/active_aborts.h"
#include "src/manager/client.h"
#include "src/manager/drain_loop.h"
#include "src/runner/agent_runner.h"
#include "src/manager/llm_key.h"
#include "src/manager/session_drain.h"
#include "src/manager/token.h"
#include "src/telemetry/log.h"

namespace tolvo::host {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tolvo::host::stdin_agent";

manager::session_drain::DrainOptions drain_options(std::shared_ptr<runner::AgentRunner> runner,
                                                   std::shared_ptr<manager::WorkspaceManagerClient> client) {
  manager::session_drain::DrainOptions options;
  options.runner = std::move(runner);
  options.client = std::move(client);
  return options;
}

// The control lines acting on the process-wide services.
class Services : public ControlTarget {
 public:
  // The runner first: the registry shares the runner's abort registry.
  Services(asio::any_io_executor workers, std::shared_ptr<manager::WorkspaceManagerClient> client,
           std::shared_ptr<const runner::RunSeams> seams)
      : workers_(workers),
        client_(client),
        runner_(std::make_shared<runner::AgentRunner>(client, Config{}, std::move(seams), workers)),
        registry_(workers, runner_->active_aborts(),
                  manager::session_drain::make_drain_fn(drain_options(runner_, client))) {}

  asio::awaitable<bool> ping(std::string session_id) override { return registry_.ping(std::move(session_id)); }
  asio::awaitable<bool> stop(std::string session_id) override { return registry_.abort(std::move(session_id)); }
  void git_status(GitStatusRequest request) override {
    std::erase_if(git_status_tasks_, [](const runtime::TaskHandle<void>& t) { return t.is_finished(); });
    git_status_tasks_.push_back(runtime::spawn(workers_, run_git_status(std::move(request))));
  }
  Result<std::uint64_t> set_llm_key(std::string key) override { return llm_key::set(key); }
  // Waits until every git status request started so far has written its line.
  asio::awaitable<void> finish_git_status() {
    for (runtime::TaskHandle<void>& t : git_status_tasks_) (void)co_await t.join();
    git_status_tasks_.clear();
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
  manager::WarmSessionRegistry registry_;
  // Touched only by the main task, which reads the control lines.
  std::vector<runtime::TaskHandle<void>> git_status_tasks_;
};

}  // namespace

asio::awaitable<Status> run_stdin_agent(asio::any_io_executor workers, std::shared_ptr<const runner::RunSeams> seams) {
  const auto token = config::env::read_utf8("WORKSPACE_TOKEN");
  if (!token) co_return fail(kTokenRequired);

  std::optional<std::string> addr;
  if (auto v = config::env::read_utf8("WORKSPACE_RPC_ADDR"); v && !utf8::trim(*v).empty()) addr = *v;
  log::info(kTarget, "starting local agent (stdin mode)", {{"workspace_rpc_addr", addr.value_or("(none)")}});

  auto client = manager::WorkspaceManagerClient::connect_lazy_with_token(addr, *token);
  if (!client) co_return fail(std::move(client.error()));
  (*client)->token().set_on_rejected(manager::notify_token_expired);
  // The channel lives until the process ends: drain tasks aborted at
  // shutdown may still have calls in gRPC's hands, and gRPC must not be torn
  // down under them. The process ends without destructors anyway.
  new std::shared_ptr<manager::WorkspaceManagerClient>(*client);

  Services services(workers, *client, std::move(seams));
  log::info(kTarget, "local agent ready, listening on stdin for pings");
  co_await read_control_lines(std::cin, services);
  co_await services.finish_git_status();  // requests still running answer before the exit

  co_await agent::checkpoint_flush::flush_open_checkpoints_on_shutdown(*client);
  log::info(kTarget, "local agent stdin closed, exiting");
  co_return Status{};
}

}  // namespace tolvo::host
