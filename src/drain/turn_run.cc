/*
 * Turns a claimed primary message into the runner's input and awaits the run inside a telemetry
 * transaction. Whatever the run throws is stored in the returned TurnRun, so the caller gets
 * control back either way and decides when to rethrow.
 */
#include "src/drain/turn_run.h"

#include <optional>
#include <utility>

namespace tolvo::drain::session_drain {

namespace asio = boost::asio;

namespace {

// The runner's view of one turn of session `session_id`.
runner::SessionTurn session_turn(const std::string& session_id, proto::Message primary, std::string assistant_id,
                                 session::Session session) {
  runner::SessionTurn turn;
  turn.session = std::move(session);
  turn.session_id = session_id;
  turn.assistant_message_id = std::move(assistant_id);
  turn.user_message_id = primary.id();
  // Moves the prompt out of this function's own copy of the message; the fields read below are
  // untouched by that.
  turn.prompt = std::move(*primary.mutable_content());
  turn.user_id = primary.user_id();
  turn.sent_at = primary.sent_at();
  turn.model = primary.model();
  turn.reasoning_effort = primary.reasoning_effort();
  turn.reasoning_param = primary.reasoning_param();
  turn.media.assign(primary.media().begin(), primary.media().end());
  turn.context_window = primary.context_window();
  // Copied only when present, so an absent value stays distinct from an explicit false.
  if (primary.has_supports_vision()) turn.supports_vision = primary.supports_vision();
  return turn;
}

}  // namespace

asio::awaitable<TurnRun> run_in_transaction(runner::AgentRunner& runner, telemetry::PendingTrace& trace,
                                            const std::string& session_id, proto::Message primary,
                                            std::string assistant_id, session::Session session) {
  // Copied now, because `primary` is moved into the closure below while the tags still need the
  // id.
  const std::string message_id = primary.id();
  std::optional<telemetry::TraceHeaders> headers = trace.take();
  telemetry::Tags tags = {{"session_id", session_id}, {"message_id", message_id}};
  runner::AgentRunner* agent_runner = &runner;
  // The turn is moved out when the closure is called, so it is good for one call.
  auto run = [agent_runner, turn = session_turn(session_id, std::move(primary), std::move(assistant_id),
                                                std::move(session))]() mutable {
    return agent_runner->run_session(std::move(turn));
  };
  TurnRun out;
  try {
    out.result = co_await telemetry::in_transaction("agent.run", "gen_ai.invoke_agent", std::move(tags),
                                                    std::move(headers), std::move(run));
  } catch (...) {
    // Catches aborts too, which may not derive from a type the caller expects.
    out.thrown = std::current_exception();
  }
  co_return out;
}

}  // namespace tolvo::drain::session_drain
