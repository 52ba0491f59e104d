/*
 * Watches a run's tool calls, finished turns and model requests, and steps in where the run would
 * end without a usable answer. A dispatched checklist call leaves its pending items in the scratch
 * store, and the turn-finished handler later reads them to decide whether a text answer may stand.
 * Blank replies are counted in the same store. Near the end of the budget the second hook rewrites
 * the outgoing request instead of judging the reply.
 */
#include "src/agent/build/turn_recovery.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "src/agent/todo.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::build::turn_recovery {
namespace {

constexpr const char* kTarget = "tolvo::agent::turn_recovery";
constexpr const char* kLogMissingTool = "model called a tool this run does not have";
constexpr const char* kLogEmptyRetry = "final response was empty, retrying the turn";
constexpr const char* kLogSendBack = "final answer left checklist steps unstarted, sending the model back once";
constexpr const char* kLogFinalTurn = "turn budget nearly spent, asking for a status report";

bool equals_ascii_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && utf8::ascii_lower(a) == utf8::ascii_lower(b);
}

// Whether a character other than White_Space occurs: read up to the first
// one, so a long answer is not read whole. Ill-formed bytes decode as U+FFFD,
// which is not white space.
bool has_visible_text(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    // decode moves pos past the character it reads, which is why the loop has no step of its own.
    if (!utf8::is_white_space(utf8::decode(text, &pos))) return true;
  }
  return false;
}

}  // namespace

std::string checklist_send_back_text(const std::vector<std::string>& pending) {
  return fmt::format(
      "That reply was held back and the user has not seen it, because your checklist still has steps you have not "
      "started: {}. If the task is not finished, carry on with them now. If it is finished, or you stopped because "
      "you need something from the user, or the steps no longer apply, update the checklist and then give your "
      "reply again in full: the user sees only your next message, so do not refer to the one held back.",
      fmt::join(pending, "; "));
}

bool is_blank_reply(const llm::Message& reply) {
  for (const llm::Part& part : reply.parts) {
    if (std::holds_alternative<llm::ToolCall>(part)) return false;
    if (const auto* text = std::get_if<llm::TextPart>(&part); text && has_visible_text(text->text)) return false;
  }
  return true;
}

uint32_t TurnRecoveryHook::observes() const {
  return llm::kToolCallKind | llm::kInvalidToolCallKind | llm::kTurnFinishedKind;
}

boost::asio::awaitable<llm::DispatchAnswer> TurnRecoveryHook::on_dispatch(const llm::RunContext& ctx,
                                                                          const llm::Effect& effect, llm::EffectId) {
  const auto* call = std::get_if<llm::ToolCallEffect>(&effect);
  if (call == nullptr || call->name != todo::kToolName || ctx.scratch == nullptr) co_return llm::Continue{};
  const Result<nlohmann::json> args = json::parse(call->arguments);
  // Arguments that do not parse leave the last recorded checklist in force.
  if (!args) co_return llm::Continue{};
  ctx.scratch->put(PendingTodos{todo::pending_items(*args)});
  co_return llm::Continue{};
}

boost::asio::awaitable<llm::InvalidAnswer> TurnRecoveryHook::on_invalid_tool_call(const llm::RunContext&,
                                                                                  const llm::InvalidToolCall& call) {
  if (call.reason == llm::InvalidReason::kMalformedArguments) co_return llm::NoOpinion{};
  log::warn(kTarget, kLogMissingTool, {{"tool", call.name}, {"reason", llm::to_string(call.reason)}});
  // Gives the reference below something to bind to when call.available is null, without copying
  // the list when it is not.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& available = call.available != nullptr ? *call.available : kNone;
  for (const std::string& name : available) {
    // The first match in list order wins: "READ" is repaired to "read", in the run's own spelling.
    if (equals_ascii_folded(call.name, name)) co_return llm::RepairTo{name};
  }
  co_return llm::AnswerWith{fmt::format("There is no tool named `{}` in this run. Available tools: {}.", call.name,
                                        fmt::join(available, ", "))};
}

boost::asio::awaitable<llm::TurnAnswer> TurnRecoveryHook::on_turn_finished(const llm::RunContext& ctx,
                                                                           const llm::Message& reply) {
  if (ctx.scratch == nullptr) co_return llm::Accept{};
  llm::ScratchStore& scratch = *ctx.scratch;
  if (is_blank_reply(reply)) {
    // A missing entry counts as zero. Nothing resets the count on a good turn, so it covers the
    // whole run.
    uint32_t attempt = scratch.take<EmptyTurnRetries>().value_or(EmptyTurnRetries{}).count;
    // Stops at the top of the range, since wrapping to 0 would start the retries over.
    if (attempt < std::numeric_limits<uint32_t>::max()) ++attempt;
    scratch.put(EmptyTurnRetries{attempt});
    // Attempts 1, 2 and 3 are retried; the fourth compares 4 > 3 and is accepted.
    if (attempt > kMaxEmptyTurnRetries) co_return llm::Accept{};
    log::warn(kTarget, kLogEmptyRetry, {{"attempt", attempt}, {"turn", ctx.turn}});
    co_return llm::RetryTurn{};
  }
  for (const llm::Part& part : reply.parts) {
    // A reply that calls tools is not a final answer, so the checklist has no say yet.
    if (std::holds_alternative<llm::ToolCall>(part)) co_return llm::Accept{};
  }
  std::optional<PendingTodos> pending = scratch.get<PendingTodos>();
  if (!pending || pending->items.empty() || scratch.contains<SentBackToChecklist>()) co_return llm::Accept{};
  // Set before the answer goes back, so the next one is accepted even if the same steps are still
  // pending.
  scratch.put(SentBackToChecklist{});
  log::info(kTarget, kLogSendBack, {{"turn", ctx.turn}, {"pending", pending->items.size()}});
  co_return llm::RetryWithUser{checklist_send_back_text(pending->items)};
}

uint32_t FinalTurnHook::observes() const { return llm::kModelRequestKind; }

boost::asio::awaitable<llm::DispatchAnswer> FinalTurnHook::on_dispatch(const llm::RunContext& ctx,
                                                                       const llm::Effect& effect, llm::EffectId) {
  const auto* model = std::get_if<llm::ModelRequestEffect>(&effect);
  // With final_turn_ at 3, turns 1 and 2 go out unchanged and turn 3 onward is rewritten.
  if (model == nullptr || ctx.turn < final_turn_) co_return llm::Continue{};
  log::info(kTarget, kLogFinalTurn, {{"turn", ctx.turn}});
  llm::Request request = model->request;
  // The tool definitions stay in the request; only the choice to call them is taken away.
  request.tool_choice = llm::ToolChoice::none();
  request.messages.push_back(llm::Message::user(kStepLimitMessage));
  co_return llm::ReplaceRequest{std::move(request)};
}

}  // namespace tolvo::agent::build::turn_recovery
