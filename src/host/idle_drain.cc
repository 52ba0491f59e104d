#include "src/host/idle_drain.h"

#include <chrono>

#include "lib/runtime/timeout.h"
#include "src/config/env.h"
#include "src/telemetry/log.h"

namespace tolvo::host {

namespace asio = boost::asio;

asio::awaitable<Status> idle_drain(std::string session_id, manager::WarmSession session,
                                   std::shared_ptr<manager::WarmSessions> sessions) {
  const auto grace = config::env::session_warm_idle_timeout();
  for (;;) {
    if (co_await runtime::with_timeout(grace, session.wake->wait())) continue;
    // Decide to end under the exclusive lock, after checking that no ping
    // arrived in the meantime: such a ping found the entry and signalled.
    auto guard = co_await sessions->lock.lock();
    if (co_await runtime::with_timeout(std::chrono::seconds(0), session.wake->wait())) continue;
    auto it = sessions->map.find(session_id);
    if (it != sessions->map.end() && it->second.wake == session.wake) sessions->map.erase(it);
    log::info("tolvo::host::idle_drain", "warm session idle, shutting down drain loop", {{"session_id", session_id}});
    co_return Status{};
  }
}

}  // namespace tolvo::host
