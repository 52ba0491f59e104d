#include "src/drain/drain_loop.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "lib/bpe/o200k.h"
#include "lib/runtime/aborted.h"
#include "lib/runtime/child.h"
#include "lib/runtime/first_of.h"
#include "lib/runtime/timeout.h"
#include "src/drain/claim.h"
#include "src/drain/conflict_gate.h"
#include "src/drain/requeue.h"
#include "src/runner/utils.h"
#include "src/telemetry/log.h"
#include "src/telemetry/trace.h"

namespace tolvo::drain::session_drain {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvo::manager::session_drain";

// Log texts, in the order the loop writes them.
constexpr std::string_view kStopHoldLog = "stop hold: not claiming next queued message until ping";
constexpr std::string_view kNextFailedLog = "next_pending_message failed";
constexpr std::string_view kMetadataWokenLog = "conflict metadata wait woken by ping; rechecking";
constexpr std::string_view kGateWokenLog = "conflict gate woken by ping; rechecking";
constexpr std::string_view kGatePollLog = "conflict gate poll elapsed; rechecking";
constexpr std::string_view kReuseCacheLog = "reusing warm session cache (no history reload)";
constexpr std::string_view kLoadSessionLog = "load_session";
constexpr std::string_view kColdLoadLog = "loaded session into warm cache (cold load)";
constexpr std::string_view kLoadFailedLog = "load_session failed";
constexpr std::string_view kFoundLog = "found pending message, starting agent run";
constexpr std::string_view kStopBeforeRunLog = "stop requested before the run started; not claiming message";
constexpr std::string_view kStoppedDoneFailedLog = "failed to mark stopped user message as done";
constexpr std::string_view kMarkingLog = "marking user message as processing";
constexpr std::string_view kClaimFailedLog =
    "failed to mark user message as processing; not starting run until the claim sticks";
constexpr std::string_view kJoinFailedLog = "could not claim a queued message into this run; it will run after it";
constexpr std::string_view kReuseAssistantLog = "reusing existing assistant message";
constexpr std::string_view kCreatingLog = "creating new assistant message";
constexpr std::string_view kCreateFailedLog = "failed to create assistant message; returning the message to the queue";
constexpr std::string_view kRequeueFailedLog = "failed to return the user message to the queue";
constexpr std::string_view kCreatedLog = "assistant message created";
constexpr std::string_view kDoneFailedLog = "failed to mark user message as done";
constexpr std::string_view kConflictsLog =
    "run produced file conflicts on message metadata; next queued message will wait until each has a resolution";
constexpr std::string_view kInvalidateLog =
    "invalidating warm cache (compaction, pause, or no-update); next message will cold-load";
constexpr std::string_view kModelErrorLog = "agent run failed: model error";
constexpr std::string_view kRunFailedLog = "agent run failed";
constexpr std::string_view kContinueLog =
    "agent run failed/paused, but new/resumed pending message is queued. Continuing drain loop.";
constexpr std::string_view kGateReleasedLog = "conflict gate released; holding warm session until ping or idle timeout";
constexpr std::string_view kDrainedLog = "queue drained; holding warm session for idle grace period";
constexpr std::string_view kWokenLog = "warm session woken by ping; re-checking queue";
constexpr std::string_view kRacedLog = "ping raced the idle timeout; re-checking queue";
constexpr std::string_view kIdleEndLog = "warm session idle grace period elapsed; shutting down";

using ull = unsigned long long;

// A failed half of load_session, carried out of the parallel wait.
struct LoadFailed {
  Error error;
};

template <class T>
asio::awaitable<T> or_throw(asio::awaitable<Result<T>> call) {
  Result<T> r = co_await std::move(call);
  if (!r) throw LoadFailed{std::move(r.error())};
  co_return std::move(*r);
}

std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The runner's view of one turn of session `session_id`.
runner::SessionTurn session_turn(const std::string& session_id, proto::Message primary, std::string assistant_id,
                                 session::Session session) {
  runner::SessionTurn turn;
  turn.session = std::move(session);
  turn.session_id = session_id;
  turn.assistant_message_id = std::move(assistant_id);
  turn.user_message_id = primary.id();
  turn.prompt = std::move(*primary.mutable_content());
  turn.user_id = primary.user_id();
  turn.sent_at = primary.sent_at();
  turn.model = primary.model();
  turn.reasoning_effort = primary.reasoning_effort();
  turn.reasoning_param = primary.reasoning_param();
  turn.media.assign(primary.media().begin(), primary.media().end());
  turn.context_window = primary.context_window();
  if (primary.has_supports_vision()) turn.supports_vision = primary.supports_vision();
  return turn;
}

enum class Step { kCycle, kIdle, kFail };

class Loop {
 public:
  Loop(const DrainOptions& options, std::string session_id, WarmSession warm, std::shared_ptr<WarmSessions> sessions)
      : opt_(options),
        client_(*options.client),
        runner_(*options.runner),
        aborts_(*options.runner->active_aborts()),
        clock_(*options.clock),
        id_(std::move(session_id)),
        warm_(std::move(warm)),
        sessions_(std::move(sessions)),
        grace_(options.idle_grace ? *options.idle_grace
                                  : std::chrono::duration_cast<runtime::Clock::duration>(
                                        options.runner->config().settings.session_warm_idle_timeout)) {}

  asio::awaitable<Status> run() {
    for (;;) {
      Step step = co_await cycle();
      if (step == Step::kFail) co_return fail(std::move(*failure_).context(std::string(kAgentRunFailed)));
      if (step == Step::kCycle) continue;
      if (co_await idle()) co_return Status{};
    }
  }

 private:
  asio::awaitable<Step> fail_with(Error e) {
    failure_ = std::move(e);
    co_return Step::kFail;
  }

  // One cycle: the next turn is claimed and run, or the loop idles, waits on
  // the conflict gate and cycles again, or fails.
  asio::awaitable<Step> cycle() {
    if (co_await aborts_.is_stop_held(id_)) {
      log::info(kTarget, kStopHoldLog, {{"session_id", id_}});
      co_return co_await stand_down();
    }
    co_await aborts_.begin_start(id_);
    Result<std::optional<Turn>> found = co_await next_turn();
    if (!found) co_return co_await fail_with(std::move(found.error()));
    if (!*found) co_return co_await stand_down();
    Turn turn = std::move(**found);
    const std::string message_id = turn.primary.id();
    if (std::optional<Step> held = co_await hold_for_conflicts(message_id)) co_return *held;

    Result<session::Session> session = co_await session_of_turn();
    if (!session) co_return co_await fail_with(std::move(session.error()));
    log::info(kTarget, kFoundLog,
              {{"session_id", id_},
               {"message_count", (ull)session->messages.size()},
               {"message_id", message_id},
               {"prompt_len", (ull)turn.primary.content().size()},
               {"user_id", turn.primary.user_id()},
               {"queue_index", (ull)processed_ + 1}});

    // From here the turn is under way until its user message is settled.
    BusyTurn busy(*sessions_);
    if (!co_await claim(message_id)) co_return co_await abandon(std::move(*session));
    co_await join_earlier(turn.earlier, *session);
    std::optional<std::string> assistant_id = co_await assistant_message_of(turn.primary);
    if (!assistant_id) co_return co_await abandon(std::move(*session));
    co_return co_await run_turn(std::move(turn.primary), std::move(*assistant_id), std::move(*session));
  }

  // The turn at the front of the queue; when the queue is empty, decided
  // paused turns are re-queued and the queue read once more.
  asio::awaitable<Result<std::optional<Turn>>> next_turn() {
    Result<std::optional<Turn>> found = co_await next_pending_message(client_, id_);
    if (found && !*found &&
        co_await requeue_paused_messages(client_, runner_.requeued(), runner_.config().settings.dirs.workspace_root,
                                         id_)) {
      found = co_await next_pending_message(client_, id_);
    }
    if (!found) log::error(kTarget, kNextFailedLog, {{"error", found.error().chain()}, {"session_id", id_}});
    co_return found;
  }

  // The file-conflict gate: none when the turn may start; kCycle after a wait
  // (a poll or a ping), kIdle when the gate gave up.
  asio::awaitable<std::optional<Step>> hold_for_conflicts(const std::string& message_id) {
    ConflictCheck check = co_await unresolved_file_conflicts(client_, id_);
    GateDecision gate = decide_gate(gate_, check, clock_.now(), id_, message_id);
    if (gate.action == GateDecision::Action::kGiveUp) co_return co_await stand_down();
    if (gate.action != GateDecision::Action::kWait) co_return std::nullopt;
    auto sleep = clock_.sleep_for(gate.wait);
    auto woken = warm_.wake->wait();
    auto first = co_await runtime::first_of(std::move(sleep), std::move(woken));
    if (first.index() == 1) {
      log::debug(kTarget, gate.unavailable ? kMetadataWokenLog : kGateWokenLog, {{"session_id", id_}});
    } else if (!gate.unavailable) {
      log::debug(kTarget, kGatePollLog, {{"session_id", id_}});
    }
    co_return Step::kCycle;
  }

  // The cached conversation of the last turn, else the session loaded from
  // the workspace manager.
  asio::awaitable<Result<session::Session>> session_of_turn() {
    if (cached_) {
      session::Session session = std::move(*cached_);
      cached_.reset();
      log::debug(kTarget, kReuseCacheLog, {{"session_id", id_}, {"message_count", (ull)session.messages.size()}});
      co_return session;
    }
    Result<session::Session> loaded = co_await load_session(client_, id_);
    if (!loaded) {
      log::error(kTarget, kLoadFailedLog, {{"error", loaded.error().chain()}, {"session_id", id_}});
      co_return loaded;
    }
    log::info(kTarget, kColdLoadLog, {{"session_id", id_}, {"message_count", (ull)loaded->messages.size()}});
    co_return loaded;
  }

  // Marks the user message "processing"; false when the turn must not run:
  // a stop came before the start (the message is marked "done" instead), or
  // the claim did not stick. A message without an id is not marked.
  asio::awaitable<bool> claim(const std::string& message_id) {
    if (co_await aborts_.is_start_cancelled(id_)) {
      log::info(kTarget, kStopBeforeRunLog, {{"session_id", id_}, {"message_id", message_id}});
      co_await settle(message_id, "done", kStoppedDoneFailedLog);
      co_return false;
    }
    if (message_id.empty()) co_return true;
    log::info(kTarget, kMarkingLog, {{"session_id", id_}, {"message_id", message_id}});
    Status claimed = co_await mark_user_message_status_retry(client_, id_, message_id, "processing");
    if (!claimed) {
      log::error(kTarget, kClaimFailedLog,
                 {{"error", claimed.error().chain()}, {"session_id", id_}, {"message_id", message_id}});
    }
    co_return claimed.has_value();
  }

  // The id of the turn's assistant message: the one the primary message
  // names, else a new one. None when it could not be created; the user
  // message then goes back to the queue.
  asio::awaitable<std::optional<std::string>> assistant_message_of(const proto::Message& primary) {
    if (!primary.assistant_message_id().empty()) {
      log::debug(kTarget, kReuseAssistantLog,
                 {{"session_id", id_}, {"assistant_message_id", primary.assistant_message_id()}});
      co_return primary.assistant_message_id();
    }
    const std::string& message_id = primary.id();
    log::info(kTarget, kCreatingLog, {{"session_id", id_}});
    Result<proto::AssistantMessageCreated> created = co_await create_assistant_message_retry(client_, id_, message_id);
    if (!created) {
      log::error(kTarget, kCreateFailedLog,
                 {{"error", created.error().chain()}, {"session_id", id_}, {"message_id", message_id}});
      co_await settle(message_id, "queued", kRequeueFailedLog);
      co_return std::nullopt;
    }
    log::debug(kTarget, kCreatedLog, {{"session_id", id_}, {"assistant_message_id", created->id()}});
    co_return created->id();
  }

  // Sets the user message's status when it has an id; a failure is only
  // logged with `failed_log`.
  asio::awaitable<void> settle(const std::string& message_id, std::string status, std::string_view failed_log) {
    if (message_id.empty()) co_return;
    Status done = co_await mark_user_message_status_retry(client_, id_, message_id, std::move(status));
    if (!done) {
      log::warn(kTarget, failed_log, {{"error", done.error().chain()}, {"session_id", id_}, {"message_id", message_id}});
    }
  }

  // No turn now: the registry entry is cleared and the loop idles.
  asio::awaitable<Step> stand_down() {
    co_await aborts_.clear(id_);
    co_return Step::kIdle;
  }

  // Gives a claimed turn up: the session goes back into the cache and the
  // loop stands down.
  asio::awaitable<Step> abandon(session::Session session) {
    cached_ = std::move(session);
    co_return co_await stand_down();
  }

  // Marks the earlier messages of the turn "done" and adds each one the
  // session lacks; one whose mark fails stays queued for a later turn.
  asio::awaitable<void> join_earlier(const std::vector<proto::Message>& earlier, session::Session& session) {
    for (const proto::Message& m : earlier) {
      Status done = co_await mark_user_message_status_retry(client_, id_, m.id(), "done");
      if (!done) {
        log::warn(kTarget, kJoinFailedLog, {{"error", done.error().chain()}, {"session_id", id_}, {"message_id", m.id()}});
        continue;
      }
      bool present = false;
      for (const session::SessionMessage& h : session.messages) present = present || h.id == m.id();
      if (present) continue;
      runner::utils::ManagerMessages one;
      *one.Add() = m;
      for (session::SessionMessage& entry : runner::utils::parse_manager_messages(one)) {
        session.total_estimated_tokens = bpe::saturating_add(session.total_estimated_tokens, entry.tokens);
        session.messages.push_back(std::move(entry));
      }
    }
  }

  // Runs the turn inside the "agent.run" transaction, then settles its user
  // message however the run ended, so that no message stays "processing".
  asio::awaitable<Step> run_turn(proto::Message primary, std::string assistant_id, session::Session session) {
    const std::string message_id = primary.id();
    std::optional<telemetry::TraceHeaders> headers = warm_.trace->take();
    telemetry::Tags tags = {{"session_id", id_}, {"message_id", message_id}};
    runner::AgentRunner* runner = &runner_;
    auto run = [runner, turn = session_turn(id_, std::move(primary), std::move(assistant_id), std::move(session))](
                   const telemetry::SpanRef& tx) mutable {
      turn.transaction = tx;
      return runner->run_session(std::move(turn));
    };
    Result<runner::RunOutcome> result = fail(std::string(kAgentRunFailed));
    std::exception_ptr thrown;
    try {
      result = co_await telemetry::in_transaction_async("agent.run", "gen_ai.invoke_agent", tags, headers,
                                                         std::move(run));
    } catch (...) {
      thrown = std::current_exception();
    }
    // An abort is put aside while the message is settled, then rethrown.
    const bool aborted = thrown && runtime::is_operation_aborted(thrown);
    if (aborted) co_await asio::this_coro::reset_cancellation_state();
    co_await aborts_.clear(id_);
    co_await settle(message_id, "done", kDoneFailedLog);
    if (aborted) std::rethrow_exception(thrown);
    if (thrown) result = fail(Error::msg(what_of(thrown)).context(std::string(kAgentRunFailed)));
    if (result) co_return keep_outcome(std::move(*result));
    co_return co_await after_failed_run(std::move(result.error()));
  }

  // A finished run: its conversation is cached for the next turn unless the
  // run asked for a reload.
  Step keep_outcome(runner::RunOutcome outcome) {
    if (!outcome.file_conflicts.empty()) {
      log::info(kTarget, kConflictsLog, {{"session_id", id_}, {"conflict_count", (ull)outcome.file_conflicts.size()}});
    }
    if (outcome.session) {
      cached_ = std::move(outcome.session);
    } else {
      log::info(kTarget, kInvalidateLog, {{"session_id", id_}});
    }
    ++processed_;
    return Step::kCycle;
  }

  // A failed run ends the loop, unless another message is queued by now.
  asio::awaitable<Step> after_failed_run(Error error) {
    if (error.find<runner::ModelError>() != nullptr) {
      log::warn(kTarget, kModelErrorLog, {{"session_id", id_}, {"error", error.chain()}});
    } else {
      log::error(kTarget, kRunFailedLog, {{"session_id", id_}, {"error", error.chain()}});
    }
    Result<std::optional<Turn>> next = co_await next_pending_message(client_, id_);
    if (next && *next) {
      log::info(kTarget, kContinueLog, {{"session_id", id_}});
      co_return Step::kCycle;
    }
    co_return co_await fail_with(std::move(error));
  }

  // The idle phase; true when the loop ends.
  asio::awaitable<bool> idle() {
    const auto secs = (ull)std::chrono::duration_cast<std::chrono::seconds>(grace_).count();
    log::info(kTarget, gate_.gate_released ? kGateReleasedLog : kDrainedLog,
              {{"session_id", id_}, {"processed_count", (ull)processed_}, {"idle_timeout_secs", secs}});
    gate_.gate_released = false;
    auto sleep = clock_.sleep_for(grace_);
    auto woken = warm_.wake->wait();
    auto first = co_await runtime::first_of(std::move(sleep), std::move(woken));
    if (first.index() == 1) {
      log::debug(kTarget, kWokenLog, {{"session_id", id_}});
      co_return false;
    }
    if (opt_.after_idle_timeout) co_await opt_.after_idle_timeout();
    auto guard = co_await sessions_->lock.lock();
    // A ping that found the entry has signalled by now: take its wake and stay.
    if (co_await runtime::with_timeout(std::chrono::seconds(0), warm_.wake->wait())) {
      guard.unlock();
      log::debug(kTarget, kRacedLog, {{"session_id", id_}});
      co_return false;
    }
    auto it = sessions_->map.find(id_);
    if (it != sessions_->map.end() && it->second.wake == warm_.wake) sessions_->map.erase(it);
    log::info(kTarget, kIdleEndLog, {{"session_id", id_}, {"processed_count", (ull)processed_}});
    co_return true;
  }

  const DrainOptions& opt_;
  manager::WorkspaceManagerClient& client_;
  runner::AgentRunner& runner_;
  manager::ActiveRunAborts& aborts_;
  runtime::Clock& clock_;
  const std::string id_;
  WarmSession warm_;
  std::shared_ptr<WarmSessions> sessions_;
  const runtime::Clock::duration grace_;
  std::optional<session::Session> cached_;
  uint64_t processed_ = 0;
  GateState gate_;
  std::optional<Error> failure_;
};

}  // namespace

asio::awaitable<Result<session::Session>> load_session(manager::WorkspaceManagerClient& client,
                                                       std::string session_id) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      runtime::spawn_child(ex, or_throw(client.get_session(session_id))),
      runtime::spawn_child(ex, or_throw(client.get_session_messages(session_id))));
  auto [order, record_error, got_record, messages_error, got_messages] =
      co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The first half to fail decides; the other one was cancelled after it.
  for (size_t index : order) {
    const std::exception_ptr& e = index == 0 ? record_error : messages_error;
    if (!e) continue;
    try {
      std::rethrow_exception(e);
    } catch (LoadFailed& failed) {
      co_return fail(std::move(failed.error));
    }
  }
  session::Session s = runner::utils::session_from_manager(session_id, got_record, got_messages.messages());
  log::info(kTarget, kLoadSessionLog, {{"session_id", session_id}, {"message_count", (ull)s.messages.size()}});
  co_return s;
}

asio::awaitable<Status> drain_warm_session(const DrainOptions& options, std::string session_id, WarmSession warm,
                                           std::shared_ptr<WarmSessions> sessions) {
  Loop loop(options, std::move(session_id), std::move(warm), std::move(sessions));
  co_return co_await loop.run();
}

namespace {

// Keeps the options alive for as long as the loop runs.
asio::awaitable<Status> drain_owned(std::shared_ptr<const DrainOptions> options, std::string session_id,
                                    WarmSession warm, std::shared_ptr<WarmSessions> sessions) {
  co_return co_await drain_warm_session(*options, std::move(session_id), std::move(warm), std::move(sessions));
}

}  // namespace

DrainFn make_drain_fn(DrainOptions options) {
  auto shared = std::make_shared<const DrainOptions>(std::move(options));
  return [shared](std::string session_id, WarmSession warm, std::shared_ptr<WarmSessions> sessions) {
    return drain_owned(shared, std::move(session_id), std::move(warm), std::move(sessions));
  };
}

}  // namespace tolvo::drain::session_drain
