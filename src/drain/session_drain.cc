#include "src/drain/session_drain.h"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "lib/runtime/aborted.h"
#include "lib/runtime/blocking.h"
#include "lib/runtime/first_of.h"
#include "lib/runtime/task.h"
#include "lib/runtime/timeout.h"
#include "src/agent/checkpoint.h"
#include "src/telemetry/log.h"

namespace tolvo::drain {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tolvo::manager::session_drain";
constexpr std::string_view kAgentRunFailed = "agent run failed";

asio::awaitable<void> remove_if_owned(std::shared_ptr<WarmSessions> sessions, std::string session_id,
                                      std::shared_ptr<runtime::Notify> wake) {
  auto guard = co_await sessions->lock.lock();
  auto it = sessions->map.find(session_id);
  if (it != sessions->map.end() && it->second.wake == wake) {
    sessions->map.erase(it);
    log::info(kTarget, "removed session from warm registry (cleanup)", {{"session_id", session_id}});
  }
}

// Removes the task's own entry when the task ends, unless a newer task owns
// it by then. Never waits: the removal runs as a task of its own.
class SessionCleanupGuard {
 public:
  SessionCleanupGuard(asio::any_io_executor ex, std::string session_id, std::shared_ptr<WarmSessions> sessions,
                      std::shared_ptr<runtime::Notify> wake)
      : ex_(std::move(ex)), session_id_(std::move(session_id)), sessions_(std::move(sessions)), wake_(std::move(wake)) {}
  SessionCleanupGuard(const SessionCleanupGuard&) = delete;
  SessionCleanupGuard& operator=(const SessionCleanupGuard&) = delete;
  ~SessionCleanupGuard() { runtime::spawn(ex_, remove_if_owned(sessions_, session_id_, wake_)); }

 private:
  asio::any_io_executor ex_;
  std::string session_id_;
  std::shared_ptr<WarmSessions> sessions_;
  std::shared_ptr<runtime::Notify> wake_;
};

// The task owns shares of everything it uses: it may outlive the registry.
// However the loop ends, even by an exception, the session's abort-registry
// entries that this task owns are released. Its end is logged unless it was
// aborted: nothing but the runtime's shutdown aborts a drain task (its handle
// is dropped), so that end is the host's own exit, not a failure, and the
// abort unwinds on unreported.
asio::awaitable<void> drain_task(asio::any_io_executor ex, std::shared_ptr<manager::ActiveRunAborts> aborts,
                                 DrainFn drain, std::shared_ptr<WarmSessions> sessions, std::string session_id,
                                 WarmSession session) {
  SessionCleanupGuard guard(ex, session_id, sessions, session.wake);
  Status result;
  std::exception_ptr aborted;
  try {
    result = co_await drain(session_id, session, sessions);
  } catch (const std::exception& e) {
    if (runtime::is_operation_aborted(std::current_exception())) {
      aborted = std::current_exception();
    } else {
      result = fail(Error::msg(e.what()).context(std::string(kAgentRunFailed)));
    }
  } catch (...) {
    result = fail(std::string(kAgentRunFailed));
  }
  // An aborted task would fail every further wait at once: the release is
  // short and must happen, so it runs with the abort put aside.
  if (aborted) co_await asio::this_coro::reset_cancellation_state();
  co_await aborts->release_drain(session_id, session.wake.get());
  if (aborted) std::rethrow_exception(aborted);
  if (!result) {
    log::warn(kTarget, "warm drain task failed", {{"session_id", session_id}, {"error", result.error().chain()}});
  } else {
    log::info(kTarget, "warm drain task completed", {{"session_id", session_id}});
  }
}

}  // namespace

bool is_checkpoint_clearable_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

WarmSessionRegistry::WarmSessionRegistry(asio::any_io_executor executor,
                                         std::shared_ptr<manager::ActiveRunAborts> aborts,
                                         std::filesystem::path checkpoint_root, DrainFn drain)
    : executor_(std::move(executor)),
      aborts_(std::move(aborts)),
      checkpoint_root_(std::move(checkpoint_root)),
      drain_(std::move(drain)),
      sessions_(std::make_shared<WarmSessions>()) {}

asio::awaitable<bool> WarmSessionRegistry::ping(std::string session_id) {
  co_await aborts_->clear_stop_hold(session_id);
  {
    auto shared = co_await sessions_->lock.lock_shared();
    if (auto it = sessions_->map.find(session_id); it != sessions_->map.end()) {
      log::info(kTarget, "ping: session already warm, waking idle drain loop", {{"session_id", session_id}});
      it->second.trace->capture();
      it->second.wake->notify_one();
      co_return false;
    }
  }
  WarmSession fresh{std::make_shared<runtime::Notify>(), std::make_shared<telemetry::PendingTrace>()};
  fresh.trace->capture();
  size_t count = 0;
  {
    auto exclusive = co_await sessions_->lock.lock();
    if (auto it = sessions_->map.find(session_id); it != sessions_->map.end()) {
      log::info(kTarget, "ping: session registered during ping, waking it", {{"session_id", session_id}});
      it->second.trace->capture();
      it->second.wake->notify_one();
      co_return false;
    }
    sessions_->map.emplace(session_id, fresh);
    count = sessions_->map.size();
  }
  // Before the task exists, so that a stop read after this ping finds it.
  co_await aborts_->attach_drain(session_id, fresh.wake.get());
  log::info(kTarget, "registered session as warm, spawning background drain task",
            {{"session_id", session_id}, {"warm_sessions_count", count}});
  runtime::spawn(executor_, drain_task(executor_, aborts_, drain_, sessions_, session_id, std::move(fresh)));
  co_return true;
}

asio::awaitable<bool> WarmSessionRegistry::abort(std::string session_id) {
  const bool aborted = co_await aborts_->abort(session_id);
  if (is_checkpoint_clearable_id(session_id)) {
    // A named lambda: g++ 12 destroys a closure temporary in a co_await expression twice.
    auto clear = [root = checkpoint_root_, session_id] { return agent::checkpoint::clear_checkpoint_at(root, session_id); };
    Status cleared = co_await runtime::run_blocking(std::move(clear));
    if (!cleared) {
      log::warn(kTarget, "stop: failed to clear pause checkpoint",
                {{"error", cleared.error().chain()}, {"session_id", session_id}});
    }
  }
  co_return aborted;
}

asio::awaitable<size_t> WarmSessionRegistry::stop_all() { co_return co_await aborts_->abort_all(); }

asio::awaitable<bool> WarmSessionRegistry::wait_turns_settled(runtime::Clock& clock,
                                                              runtime::Clock::time_point deadline) {
  while (sessions_->busy_turns.load() > 0) {
    auto sleep = clock.sleep_until(deadline);
    auto settled = sessions_->turns_settled.wait();
    auto first = co_await runtime::first_of(std::move(sleep), std::move(settled));
    if (first.index() == 0) break;
  }
  co_return sessions_->busy_turns.load() == 0;
}

asio::awaitable<size_t> WarmSessionRegistry::warm_count() {
  auto shared = co_await sessions_->lock.lock_shared();
  co_return sessions_->map.size();
}

asio::awaitable<bool> remove_idle_session(WarmSessions& sessions, const std::string& session_id,
                                          const WarmSession& warm) {
  auto guard = co_await sessions.lock.lock();
  if (co_await runtime::with_timeout(std::chrono::seconds(0), warm.wake->wait())) co_return false;
  auto it = sessions.map.find(session_id);
  if (it != sessions.map.end() && it->second.wake == warm.wake) sessions.map.erase(it);
  co_return true;
}

}  // namespace tolvo::drain
