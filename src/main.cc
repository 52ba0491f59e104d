// Process entry point of the agent host: start-up, the main task, the exit status.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "lib/dotenv/dotenv.h"
#include "src/agent/tool_media/store.h"
#include "src/host/stdin_agent.h"
#include "src/telemetry/init.h"
#include "src/telemetry/log.h"
#include "src/tls/tls.h"

namespace tolvo {
namespace {

constexpr std::string_view kTarget = "tolvo::main";

constexpr std::chrono::seconds kToolMediaTtl{3600};

// The main task: the start-up sweep, then the control loop.
Status run() {
  if (const size_t removed = agent::tool_media::purge_expired_tool_media(kToolMediaTtl); removed > 0) {
    log::info(kTarget, "tool-media TTL sweep removed orphan screenshots", {{"removed", removed}});
  }
  return host::run_stdin_agent();
}

}  // namespace
}  // namespace tolvo

int main() {
  using namespace tolvo;
  tls::ensure_crypto_provider();
  dotenv::load_from_cwd();
  telemetry::init_logging();
  std::optional<telemetry::Guard> reporting = telemetry::init();

  Status result = run();
  if (!result) log::error(kTarget, "agent exited with an error", {{"error", result.error().chain()}});
  reporting.reset();  // flushes queued reports
  if (result) return 0;
  const std::string line = "Error: " + result.error().debug() + "\n";
  std::fputs(line.c_str(), stderr);
  return 1;
}
