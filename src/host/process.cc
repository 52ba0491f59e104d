// The host process's start-up order, main task and exit status.
#include "src/host/process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <signal.h>
#include <sys/prctl.h>

#include <boost/asio/awaitable.hpp>

#include "lib/runtime/runtime.h"
#include "src/agent/tool_media/store.h"
#include "src/config/dotenv.h"
#include "src/config/environment.h"
#include "src/config/settings.h"
#include "src/git_project_fs/git_cmd.h"
#include "src/host/stdin_agent.h"
#include "src/manager/llm_key.h"
#include "src/sandbox/group.h"
#include "src/sandbox/jail.h"
#include "src/sandbox/limits.h"
#include "src/telemetry/grpc_log.h"
#include "src/telemetry/init.h"
#include "src/telemetry/log.h"
#include "src/telemetry/stdout.h"
#include "src/tls/tls.h"

namespace tolvo::host {
namespace {

constexpr std::string_view kTarget = "tolvo::main";
constexpr std::chrono::seconds kToolMediaTtl{3600};
constexpr std::string_view kMainTaskFailed = "main task failed";
// How long the exit waits for queued output lines: a parent that stopped
// reading must not hold it.
constexpr std::chrono::seconds kExitFlush{2};

// The main task, on the main thread: the start-up sweep, then the control loop.
boost::asio::awaitable<Status> run(boost::asio::any_io_executor workers, config::Settings settings,
                                   std::shared_ptr<const runner::RunSeams> seams) {
  agent::tool_media::set_store_home(settings.dirs.home);
  if (const size_t removed = agent::tool_media::purge_expired_tool_media(kToolMediaTtl); removed > 0) {
    log::info(kTarget, "tool-media TTL sweep removed orphan screenshots", {{"removed", removed}});
  }
  Status result = co_await run_stdin_agent(std::move(workers), std::move(settings), std::move(seams));
  // The control loop starts the jail's probe off its path; the level is
  // named before the exit even when input ended before the probe ran.
  sandbox::os::log_jail_level();
  co_return result;
}

// The main task's end; what it threw becomes an error like any other.
Status run_main_task(runtime::Runtime& runtime, config::Settings settings,
                     std::shared_ptr<const runner::RunSeams> seams) {
  try {
    return runtime.block_on(run(runtime.executor(), std::move(settings), std::move(seams)));
  } catch (const std::exception& e) {
    return fail(std::string(kMainTaskFailed) + ": " + e.what());
  } catch (...) {
    return fail(std::string(kMainTaskFailed) + ": unknown exception");
  }
}

// The main task on a new runtime; the runtime is shut down before returning.
Status run_on_runtime(config::Settings settings, std::shared_ptr<const runner::RunSeams> seams) {
  auto runtime = runtime::Runtime::create({});
  if (!runtime) return fail(std::move(runtime.error()));
  Status result = run_main_task(**runtime, std::move(settings), std::move(seams));
  (*runtime)->shutdown();
  sandbox::kill_all_groups();  // what commands left running
  if (!result) log::error(kTarget, "agent exited with an error", {{"error", result.error().chain()}});
  return result;
}

}  // namespace

void run_host_process(std::shared_ptr<const runner::RunSeams> seams) {
  // Commands run as the same user: without this they could read the host's
  // secrets from /proc/<pid>/environ or attach to it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A write to a child that has exited (an MCP server) is an error, not the
  // end of the host. Children start with default signal handling.
  ::signal(SIGPIPE, SIG_IGN);
  // Each background command holds a few descriptors of the host.
  sandbox::limits::raise_open_files_limit();
  tls::ensure_crypto_provider();
  if (Status loaded = config::merge_dotenv_from_cwd(); !loaded) {
    // Logging does not exist yet: the error line alone, as at the end.
    const std::string line = "Error: " + loaded.error().debug() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  // The environment is read here, once: logging, reporting and the settings
  // that everything below decides from come from this table.
  const auto environment = std::make_shared<const config::Environment>(config::Environment::current());
  const auto lookup = [environment](const char* name) { return environment->raw(name); };
  telemetry::init_logging(lookup);
  telemetry::forward_grpc_logs();
  std::optional<telemetry::Guard> reporting = telemetry::init(lookup);
  config::Settings settings = config::Settings::load(environment);
  git_project_fs::git_cmd::set_host_environment(settings.environment);
  llm_key::init(settings);

  Status result = run_on_runtime(std::move(settings), std::move(seams));
  reporting.reset();  // flushes queued reports
  if (!result) {
    const std::string line = "Error: " + result.error().debug() + "\n";
    std::fputs(line.c_str(), stderr);
  }
  // Everything is written and flushed by now. gRPC's background threads
  // outlive main, and running static destructors under them can crash the
  // exit, so the process ends here without them.
  telemetry::flush_stdout(kExitFlush);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result ? 0 : 1);
}

}  // namespace tolvo::host
