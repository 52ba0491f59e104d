#include "src/drain/drain_loop.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "lib/runtime/aborted.h"
#include "lib/runtime/deadline.h"
#include "lib/runtime/first_of.h"
#include "src/drain/claim.h"
#include "src/drain/conflict_gate.h"
#include "src/drain/left_turn.h"
#include "src/drain/load_session.h"
#include "src/drain/requeue.h"
#include "src/drain/turn_run.h"
#include "src/drain/turn_start.h"
#include "src/telemetry/log.h"

namespace tolvo::drain::session_drain {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvo::manager::session_drain";

// Log texts, in the order the loop writes them.
constexpr std::string_view kStopHoldLog = "stop hold: not claiming next queued message until ping";
constexpr std::string_view kNextFailedLog = "next_pending_message failed";
constexpr std::string_view kReuseCacheLog = "reusing warm session cache (no history reload)";
constexpr std::string_view kColdLoadLog = "loaded session into warm cache (cold load)";
constexpr std::string_view kLoadFailedLog = "load_session failed";
constexpr std::string_view kFoundLog = "found pending message, starting agent run";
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
constexpr std::string_view kFailedRemovedLog = "removed session from warm registry (failed drain)";
constexpr std::string_view kFailRacedLog = "ping raced the end of a failed drain; re-checking queue";
constexpr std::string_view kStalledLog = "drain cycles made no progress; ending the drain instead of looping";

// Cycles in a row that may start again at once without running a turn or
// waiting; past it the drain ends.
constexpr int kMaxStalledCycles = 8;

using ull = unsigned long long;

std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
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
        grace_(options.idle_grace ? *options.idle_grace : idle_grace(options.runner->config().settings)),
        root_(options.runner->config().settings.dirs.workspace_root) {}

  asio::awaitable<Status> run() {
    co_await settle_left_turn(client_, root_, id_, clock_);
    int stalled = 0;
    for (;;) {
      progressed_ = false;
      Step step = co_await cycle();
      if (step == Step::kFail) {
        if (co_await leave_registry()) {
          log::info(kTarget, kFailedRemovedLog, {{"session_id", id_}});
          co_return fail(std::move(*failure_).context(std::string(kAgentRunFailed)));
        }
        log::info(kTarget, kFailRacedLog, {{"session_id", id_}, {"error", failure_->chain()}});
        failure_.reset();
        continue;
      }
      if (step == Step::kCycle) {
        stalled = progressed_ ? 0 : stalled + 1;
        if (stalled < kMaxStalledCycles) continue;
        log::warn(kTarget, kStalledLog, {{"session_id", id_}, {"cycles", (ull)stalled}});
        co_return Status{};
      }
      stalled = 0;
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
    if (!co_await claim_user_message(client_, aborts_, id_, message_id)) {
      co_return co_await abandon(std::move(*session));
    }
    // Kept from the claim until the turn is settled, for a host killed meanwhile.
    ClaimedTurn record{id_, message_id, ""};
    keep_claimed_turn(root_, record);
    co_await join_earlier(client_, id_, turn.earlier, *session, claimed_);
    std::optional<std::string> assistant_id = co_await assistant_message_of(client_, id_, turn.primary);
    if (!assistant_id) {
      close_claimed_turn();
      co_return co_await abandon(std::move(*session));
    }
    record.assistant_message_id = *assistant_id;
    keep_claimed_turn(root_, record);
    claimed_.add(message_id);
    co_return co_await run_turn(std::move(turn.primary), std::move(*assistant_id), std::move(*session));
  }

  // The turn at the front of the queue; when the queue is empty, decided
  // paused turns are re-queued and the queue read once more.
  asio::awaitable<Result<std::optional<Turn>>> next_turn() {
    Result<std::optional<Turn>> found = co_await next_pending_message(client_, id_, claimed_);
    if (found && !*found &&
        co_await requeue_paused_messages(client_, runner_.requeued(), root_, id_, &claimed_)) {
      found = co_await next_pending_message(client_, id_, claimed_);
    }
    if (!found) log::error(kTarget, kNextFailedLog, {{"error", found.error().chain()}, {"session_id", id_}});
    co_return found;
  }

  // The file-conflict gate: none when the turn may start; kCycle after a wait
  // (a poll or a ping), kIdle when the gate gave up.
  asio::awaitable<std::optional<Step>> hold_for_conflicts(const std::string& message_id) {
    const GateDecision::Action action = co_await pass_gate(client_, gate_, clock_, *warm_.wake, id_, message_id);
    if (action == GateDecision::Action::kGiveUp) co_return co_await stand_down();
    if (action == GateDecision::Action::kWait) {
      progressed_ = true;  // the gate waited on a ping or its poll
      co_return Step::kCycle;
    }
    co_return std::nullopt;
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

  // Runs the turn inside the "agent.run" transaction, then settles its user
  // message however the run ended, so that no message stays "processing".
  asio::awaitable<Step> run_turn(proto::Message primary, std::string assistant_id, session::Session session) {
    const std::string message_id = primary.id();
    progressed_ = true;
    TurnRun run = co_await run_in_transaction(runner_, *warm_.trace, id_, std::move(primary), std::move(assistant_id),
                                              std::move(session));
    // An abort is put aside while the message is settled, then rethrown.
    const bool aborted = run.thrown && runtime::is_operation_aborted(run.thrown);
    if (aborted) co_await asio::this_coro::reset_cancellation_state();
    co_await aborts_.clear(id_);
    // A completed run marked the message itself; the same update again
    // would be a plain duplicate.
    if (run.thrown || !run.result || !run.result->user_message_done) {
      co_await settle_user_message(client_, id_, message_id, "done", kDoneFailedLog, clock_);
    }
    // An aborted run may not have settled its answer: the record stays for
    // the next drain to settle.
    if (aborted) std::rethrow_exception(run.thrown);
    close_claimed_turn();
    if (run.thrown) run.result = fail(Error::msg(what_of(run.thrown)).context(std::string(kAgentRunFailed)));
    if (run.result) co_return keep_outcome(std::move(*run.result));
    co_return co_await after_failed_run(std::move(run.result.error()));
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
    Result<std::optional<Turn>> next = co_await next_pending_message(client_, id_, claimed_);
    if (next && *next) {
      log::info(kTarget, kContinueLog, {{"session_id", id_}});
      co_return Step::kCycle;
    }
    co_return co_await fail_with(std::move(error));
  }

  // The session's claimed-turn record says that no turn is open.
  void close_claimed_turn() { keep_claimed_turn(root_, {id_, "", ""}); }

  // Removes the loop's own map entry as it ends; false, the entry kept, when
  // a ping came by then: the loop checks its queue again. The claimed-turn
  // record goes first, while no other loop of the session can have one.
  asio::awaitable<bool> leave_registry() {
    drop_claimed_turn(root_, id_);
    if (opt_.before_ending) co_await opt_.before_ending();
    co_return co_await remove_idle_session(*sessions_, id_, warm_);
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
    if (!co_await leave_registry()) {
      log::debug(kTarget, kRacedLog, {{"session_id", id_}});
      co_return false;
    }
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
  const std::filesystem::path root_;  // the workspace root: checkpoints and claimed-turn records
  std::optional<session::Session> cached_;
  uint64_t processed_ = 0;
  GateState gate_;
  std::optional<Error> failure_;
  ClaimedIds claimed_;      // the user messages this drain took into a turn
  bool progressed_ = false;  // the current cycle ran a turn or waited
};

}  // namespace

runtime::Clock::duration idle_grace(const config::Settings& settings) {
  return runtime::saturating_duration(settings.session_warm_idle_timeout);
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
