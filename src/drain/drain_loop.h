// The drain loop of one warm session: settles a turn a killed host left
// claimed, then claims the session's queued user messages one turn at a
// time, honours the stop hold and the file-conflict gate, re-queues decided
// paused turns, runs each turn through the agent runner inside the
// "agent.run" transaction, marks the messages done, keeps the conversation
// cached between turns, and ends after an idle grace without a ping.
//
// make_drain_fn gives the registry's DrainFn; each warm drain task runs one
// loop, so within a session everything is sequential. Shared with other
// tasks: the registry's map (taken exclusively only at the idle end), the
// abort registry, the runner and the warm session's wake and trace.
#ifndef TOLVO_SRC_DRAIN_DRAIN_LOOP_H_
#define TOLVO_SRC_DRAIN_DRAIN_LOOP_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "lib/runtime/clock.h"
#include "src/config/settings.h"
#include "src/manager/client.h"
#include "src/drain/session_drain.h"
#include "src/runner/agent_runner.h"
#include "src/session/session.h"

namespace tolvo::drain::session_drain {

inline constexpr std::string_view kAgentRunFailed = "agent run failed";

struct DrainOptions {
  std::shared_ptr<runner::AgentRunner> runner;
  std::shared_ptr<manager::WorkspaceManagerClient> client;
  std::shared_ptr<runtime::Clock> clock = runtime::shared_real_clock();
  // The idle grace; none takes the runner's settings' session_warm_idle_timeout.
  std::optional<runtime::Clock::duration> idle_grace;
  // Awaited once the loop decided to end (its idle grace ran out, or it
  // failed) and before the map is locked: lets a test land a ping exactly
  // there.
  std::function<boost::asio::awaitable<void>()> before_ending;
};

// The idle grace of `settings`: session_warm_idle_timeout, at most
// runtime::kMaxDuration.
runtime::Clock::duration idle_grace(const config::Settings& settings);

// Runs the loop for `session_id` until the idle grace ends (success, its own
// map entry removed) or it fails with "agent run failed" (its entry removed
// too). A ping that lands as either ending removes the entry finds the loop
// checking its queue again instead.
boost::asio::awaitable<Status> drain_warm_session(const DrainOptions& options, std::string session_id,
                                                  WarmSession warm, std::shared_ptr<WarmSessions> sessions);

// The registry's DrainFn over `options`.
DrainFn make_drain_fn(DrainOptions options);

}  // namespace tolvo::drain::session_drain

#endif  // TOLVO_SRC_DRAIN_DRAIN_LOOP_H_
