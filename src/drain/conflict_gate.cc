/*
 * Decides whether a session may go on to its next queued message while file conflicts of its last
 * run are open. pass_gate asks for the conflicts, hands the answer to decide_gate and, when told
 * to wait, sleeps until the delay ends or a ping arrives. decide_gate keeps its budgets in the
 * caller's GateState, which must be carried from one call to the next. The budgets belong to the
 * session, not to a message: the message id serves the log lines alone.
 */
#include "src/drain/conflict_gate.h"

#include <algorithm>

#include "lib/base/utf8.h"
#include "lib/runtime/first_of.h"
#include "src/telemetry/log.h"

namespace tolvo::drain::session_drain {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tolvo::manager::session_drain";
constexpr std::string_view kLoadFailedLog = "failed to load last-run file conflicts from message metadata";
constexpr std::string_view kAllResolvedLog = "last-run file conflicts all resolved in message metadata";
constexpr std::string_view kUnavailableLog =
    "conflict metadata unavailable; retrying before claiming the queued message";
constexpr std::string_view kUnavailablePastLog =
    "conflict metadata unavailable past budget; idling without claiming the queued message";
constexpr std::string_view kBlockedLog =
    "session blocked on unresolved file conflicts in message metadata; not claiming next queued message";
constexpr std::string_view kBlockedPastLog =
    "conflict gate budget elapsed; idling without claiming the queued message";
constexpr std::string_view kMetadataWokenLog = "conflict metadata wait woken by ping; rechecking";
constexpr std::string_view kGateWokenLog = "conflict gate woken by ping; rechecking";
constexpr std::string_view kGatePollLog = "conflict gate poll elapsed; rechecking";

std::string joined(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += paths[i];
  }
  return out + "]";
}

}  // namespace

// A failed read becomes kUnavailable, not kNone, so an unreachable manager holds the turn back
// instead of letting it start over open conflicts. kUnresolved is returned only with at least one
// path.
asio::awaitable<ConflictCheck> unresolved_file_conflicts(manager::WorkspaceManagerClient& client,
                                                         std::string session_id) {
  Result<proto::SessionLastFileConflictsResponse> r = co_await client.get_session_last_file_conflicts(session_id);
  if (!r) {
    log::warn(kTarget, kLoadFailedLog, {{"error", r.error().chain()}, {"session_id", session_id}});
    co_return ConflictCheck{ConflictCheck::Kind::kUnavailable, {}};
  }
  if (r->conflicts().empty()) co_return ConflictCheck{};
  ConflictCheck check{ConflictCheck::Kind::kUnresolved, {}};
  for (const proto::SessionFileConflict& c : r->conflicts()) {
    // Any non-blank action counts as a resolution; spaces alone do not.
    if (!utf8::trim(c.resolution_action()).empty()) continue;
    check.paths.push_back(c.conflict_path().empty() ? c.path() : c.conflict_path());
  }
  if (check.paths.empty()) {
    log::debug(kTarget, kAllResolvedLog,
               {{"session_id", session_id},
                {"message_id", r->message_id()},
                {"conflict_count", static_cast<unsigned long long>(r->conflicts().size())}});
    co_return ConflictCheck{};
  }
  co_return check;
}

std::chrono::milliseconds unavailable_delay(uint32_t failures) {
  // Counts 1 to 4 give 2000, 4000, 8000 and 16000 ms; from 5 on the shift stays at 4, and 32000 is
  // cut to 30000. Limiting the shift also keeps a large count from overflowing the value. Zero is
  // treated as 1.
  const uint32_t shift = std::min<uint32_t>(failures == 0 ? 0 : failures - 1, 4);
  return std::chrono::milliseconds(std::min<int64_t>(int64_t{2000} << shift, 30000));
}

GateDecision decide_gate(GateState& state, const ConflictCheck& check, runtime::Clock::time_point now,
                         const std::string& session_id, const std::string& message_id) {
  using Kind = ConflictCheck::Kind;
  using Action = GateDecision::Action;
  if (check.kind == Kind::kNone) {
    state.blocked_since.reset();
    state.unavailable_since.reset();
    state.failures = 0;
    return {Action::kPass};
  }
  if (check.kind == Kind::kUnavailable) {
    // The two budgets exclude each other: one failed read ends the blocked stretch, and a later
    // blocked answer starts its 600 seconds afresh.
    state.blocked_since.reset();
    if (!state.unavailable_since) state.unavailable_since = now;
    // With instant answers and no pings the checks fall at 0, 2, 6, 14 and 30 seconds; the next,
    // at 60, is no longer below the budget and gives up.
    if (now - *state.unavailable_since < kUnavailableBudget) {
      if (state.failures < UINT32_MAX) ++state.failures;
      const std::chrono::milliseconds delay = unavailable_delay(state.failures);
      log::warn(kTarget, kUnavailableLog,
                {{"session_id", session_id},
                 {"message_id", message_id},
                 {"failures", static_cast<unsigned>(state.failures)},
                 {"delay_ms", static_cast<unsigned long long>(delay.count())}});
      return {Action::kWait, delay, true};
    }
    log::warn(kTarget, kUnavailablePastLog, {{"session_id", session_id}, {"message_id", message_id}});
    // Cleared on giving up, so that the next failed check has a whole budget again. gate_released
    // stays set until the loop's idle phase has used it to choose its log line.
    state.unavailable_since.reset();
    state.failures = 0;
    state.gate_released = true;
    return {Action::kGiveUp};
  }
  state.unavailable_since.reset();
  state.failures = 0;
  // Set on the first blocked answer alone; moving it at each poll would keep the budget from
  // running out.
  if (!state.blocked_since) state.blocked_since = now;
  const auto count = static_cast<unsigned long long>(check.paths.size());
  if (now - *state.blocked_since < kBlockedBudget) {
    log::info(kTarget, kBlockedLog,
              {{"session_id", session_id},
               {"message_id", message_id},
               {"unresolved_conflict_count", count},
               {"unresolved_paths", joined(check.paths)}});
    return {Action::kWait, kBlockedPoll, false};
  }
  log::warn(kTarget, kBlockedPastLog,
            {{"session_id", session_id}, {"message_id", message_id}, {"unresolved_conflict_count", count}});
  state.blocked_since.reset();
  state.gate_released = true;
  return {Action::kGiveUp};
}

asio::awaitable<GateDecision::Action> pass_gate(manager::WorkspaceManagerClient& client, GateState& state,
                                                runtime::Clock& clock, runtime::Notify& wake,
                                                const std::string& session_id, const std::string& message_id) {
  ConflictCheck check = co_await unresolved_file_conflicts(client, session_id);
  // The clock is read after the answer arrives, so a slow call counts towards the budget.
  GateDecision gate = decide_gate(state, check, clock.now(), session_id, message_id);
  if (gate.action != GateDecision::Action::kWait) co_return gate.action;
  auto sleep = clock.sleep_for(gate.wait);
  auto woken = wake.wait();
  auto first = co_await runtime::first_of(std::move(sleep), std::move(woken));
  if (first.index() == 1) {
    log::debug(kTarget, gate.unavailable ? kMetadataWokenLog : kGateWokenLog, {{"session_id", session_id}});
  } else if (!gate.unavailable) {
    log::debug(kTarget, kGatePollLog, {{"session_id", session_id}});
  }
  // For kWait the waiting is already done here, so the caller can start its next cycle at once and
  // ask again.
  co_return gate.action;
}

}  // namespace tolvo::drain::session_drain
