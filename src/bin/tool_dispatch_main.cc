// The dispatch_subagents mode of tolvo-tool (tool_dispatch_main.h).
//
//   tolvo-tool --root DIR dispatch_subagents
//       '{"agents":[{"name":"explore","title":"Look","prompt":"List the files"}]}'
//
// The parent is session TOLVO_TOOL_SESSION_ID ("tool-session") with the
// assistant message "tool-message" and user TOLVO_TOOL_USER_ID ("tool-user").
// Standard output gets the call's text only; log lines go to standard error
// at the TOLVO_LOG level (info when unset).
#include "src/bin/tool_dispatch_main.h"

#include <csignal>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include "lib/json/strict.h"
#include "lib/runtime/notify.h"
#include "lib/runtime/task.h"
#include "src/agent/subagents/child_run.h"
#include "src/agent/subagents/dispatch.h"
#include "src/agent/tools/gate.h"
#include "src/config/env.h"
#include "src/manager/active_aborts.h"
#include "src/manager/llm_key.h"
#include "src/runner/llm_client.h"
#include "src/runner/model.h"

namespace tolvo::bin {
namespace {

namespace asio = boost::asio;
namespace subagents = agent::subagents;

constexpr const char* kDefaultSession = "tool-session";
constexpr const char* kParentMessage = "tool-message";
constexpr const char* kDefaultUser = "tool-user";
constexpr int kStopped = 130;
// How long a stopped call's children may take to finalise.
constexpr std::chrono::seconds kFinaliseWait{60};

// The children that entered and left the runner, so that a stopped call can
// wait for those that outlive it.
struct ChildCount {
  std::mutex mu;
  std::condition_variable changed;
  size_t started = 0;   // guarded by mu
  size_t finished = 0;  // guarded by mu
};

asio::awaitable<subagents::SubagentResult> counted(subagents::ChildRunner inner, std::shared_ptr<ChildCount> count,
                                                   subagents::ChildInputs in) {
  {
    std::lock_guard lock(count->mu);
    ++count->started;
  }
  struct Leave {
    std::shared_ptr<ChildCount> count;
    ~Leave() {
      {
        std::lock_guard lock(count->mu);
        ++count->finished;
      }
      count->changed.notify_all();
    }
  } leave{count};
  co_return co_await inner(std::move(in));
}

// The parent's run: the one tool call, once registered for stop.
asio::awaitable<llm::ToolOutput> parent_run(std::shared_ptr<llm::Tool> tool, std::string arguments,
                                            std::shared_ptr<runtime::Notify> registered) {
  co_await registered->wait();
  llm::RunContext run;
  llm::ToolContext ctx{run, "call_1"};
  co_return co_await tool->call(ctx, std::move(arguments));
}

size_t listed_agents(const std::string& arguments) {
  const Result<nlohmann::json> args = json::parse(arguments);
  if (!args || !args->is_object() || !args->contains("agents") || !(*args)["agents"].is_array()) return 0;
  return (*args)["agents"].size();
}

std::string env_or(const config::Environment& env, const char* name, const char* fallback) {
  std::optional<std::string> v = env.utf8(name);
  return v && !v->empty() ? *v : std::string(fallback);
}

std::string output_text(const llm::ToolOutput& out) {
  std::string text;
  for (const llm::ContentPart& part : out.content) {
    if (const auto* t = std::get_if<llm::TextPart>(&part)) text += t->text;
  }
  return text;
}

}  // namespace

asio::awaitable<Result<llm::ToolOutput>> call_as_session_run(std::shared_ptr<manager::ActiveRunAborts> aborts,
                                                             std::string session, std::shared_ptr<llm::Tool> tool,
                                                             std::string arguments) {
  auto registered = std::make_shared<runtime::Notify>();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  runtime::TaskHandle<llm::ToolOutput> run =
      runtime::spawn(ex, parent_run(std::move(tool), std::move(arguments), registered));
  std::string register_id = session;
  co_await aborts->register_run(std::move(register_id), run.abort_handle());
  registered->notify_one();
  Result<llm::ToolOutput> out = co_await run.join();
  co_await aborts->clear(std::move(session));
  co_return out;
}

int dispatch_tool_main(runtime::Runtime& rt, const config::Settings& settings,
                       std::shared_ptr<manager::WorkspaceManagerClient> client, const std::filesystem::path& root,
                       sandbox::Sandbox sandbox, std::string arguments) {
  Result<llm::Client> llm_client = runner::agent_runner::build_litellm_completions_client(
      "agent", rt.executor(), [] { return llm_key::current(); }, settings);
  if (!llm_client) {
    std::fprintf(stderr, "%s\n", llm_client.error().chain().c_str());
    return 2;
  }
  const std::string session = env_or(*settings.environment, "TOLVO_TOOL_SESSION_ID", kDefaultSession);
  auto aborts = std::make_shared<manager::ActiveRunAborts>();
  Config config;
  config.settings = settings;

  auto ctx = std::make_shared<subagents::ChildContext>();
  ctx->client = client;
  ctx->run_owner_id = env_or(*settings.environment, "TOLVO_TOOL_USER_ID", kDefaultUser);
  ctx->run_model_name = env_or(*settings.environment, "TOLVO_TOOL_MODEL", std::string(runner::kDefaultModel).c_str());
  ctx->model = agent::tool_media::VisionExpandingModel::with_vision_support(
      std::make_shared<const llm::Client>(std::move(*llm_client)), true);
  ctx->config = std::make_shared<const Config>(config);
  ctx->sandbox = std::move(sandbox);
  ctx->working_root = root;
  ctx->display_dir = root;
  ctx->aborts = aborts;
  ctx->workers = rt.executor();

  auto count = std::make_shared<ChildCount>();
  subagents::ChildRunner runner = [inner = subagents::child_runner(ctx), count](subagents::ChildInputs in) {
    return counted(inner, count, std::move(in));
  };
  subagents::DispatchSubagentsTool dispatch(subagents::DispatchLimits::from_config(config), session, kParentMessage,
                                            rt.executor(), std::move(runner));
  agent::tools::ToolGate gate;
  auto tool = std::make_shared<agent::tools::Gated<subagents::DispatchSubagentsTool>>(std::move(dispatch), gate);

  // A signal stops the session as a `stop` line would. The set is made
  // before the run starts, so a signal that comes before the run is
  // registered is held, not fatal, and is taken once the wait begins.
  asio::signal_set signals(rt.executor(), SIGINT, SIGTERM);

  // The stand-in parent run, registered as a run of the session is.
  const size_t listed = listed_agents(arguments);
  auto registered = std::make_shared<runtime::Notify>();
  runtime::TaskHandle<llm::ToolOutput> parent =
      runtime::spawn(rt.executor(), parent_run(tool, std::move(arguments), registered));
  rt.block_on(aborts->register_run(session, parent.abort_handle()));
  registered->notify_one();

  signals.async_wait([aborts, session, ex = rt.executor()](const boost::system::error_code& ec, int) {
    if (ec) return;
    std::fputs("stopping\n", stderr);
    asio::co_spawn(ex, aborts->abort(session), asio::detached);
  });

  Result<llm::ToolOutput> out = rt.block_on(parent.join());
  signals.cancel();
  if (out) {
    const std::string text = output_text(*out);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return out->is_error ? 1 : 0;
  }
  // Stopped: the children finalise their messages after the call has ended.
  std::unique_lock lock(count->mu);
  count->changed.wait_for(lock, kFinaliseWait,
                          [&] { return count->started >= listed && count->finished >= count->started; });
  std::fputs("stopped\n", stderr);
  return kStopped;
}

}  // namespace tolvo::bin
