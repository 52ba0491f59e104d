// One claimed turn's run through the agent runner: the turn as the runner
// sees it (the primary message's prompt, model, media and options, the
// session, the assistant message), run inside the "agent.run" transaction
// that continues the warm session's pending trace.
//
// Called by the drain loop of one session, once per turn. Keeps no state.
#ifndef TOLVO_SRC_DRAIN_TURN_RUN_H_
#define TOLVO_SRC_DRAIN_TURN_RUN_H_

#include <exception>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/base/error.h"
#include "proto/proto.h"
#include "src/runner/agent_runner.h"
#include "src/session/session.h"
#include "src/telemetry/trace.h"

namespace tolvo::drain::session_drain {

// How a run ended: its result, or the exception that escaped it (an abort
// among them), caught so that the caller can settle the turn first.
struct TurnRun {
  Result<runner::RunOutcome> result;
  std::exception_ptr thrown;  // when set, `result` means nothing
};

// Runs the turn of `primary` in the "agent.run" transaction, its headers
// taken from `trace`.
boost::asio::awaitable<TurnRun> run_in_transaction(runner::AgentRunner& runner, telemetry::PendingTrace& trace,
                                                   const std::string& session_id, proto::Message primary,
                                                   std::string assistant_id, session::Session session);

}  // namespace tolvo::drain::session_drain

#endif  // TOLVO_SRC_DRAIN_TURN_RUN_H_
