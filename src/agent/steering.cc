/*
 * Slips waiting user messages into the running turn by way of tool output. on_outcome lets through
 * what it cannot extend, limits how often the queue is read, then has claim_queued mark the
 * fitting messages as done, one call each. with_steering appends what was claimed. Each check that
 * can pass an outcome on unchanged comes before the claim, because a claimed message has left the
 * queue and must reach the model.
 */
#include "src/agent/steering.h"

#include <nlohmann/json.hpp>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "src/agent/history/history.h"
#include "src/error_public/markers.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::steering {
namespace {

constexpr const char* kTarget = "tolvo::agent::steering";
constexpr const char* kLogSteered = "steering: queued user message handed to the running agent";
constexpr const char* kLogReadFailed = "steering: could not read the queue";
constexpr const char* kLogClaimFailed = "steering: could not claim a queued message; it will run after this one";

std::string trimmed(std::string_view s) {
  if (utf8::is_valid(s)) return std::string(utf8::trim(s));
  std::string repaired = utf8::lossy(s);
  // trim returns a view into `repaired`, so the text is copied before that local goes away.
  return std::string(utf8::trim(repaired));
}

}  // namespace

std::string with_steering(std::string_view output, const std::vector<proto::Message>& messages,
                          const std::map<std::string, std::string>& placeholders) {
  std::string out(output);
  out += "\n\n";
  out += kSteeringNote;
  for (const proto::Message& m : messages) {
    out += '\n';
    out += history::sender_prefix(placeholders, m.user_id(), m.sent_at());
    out += trimmed(m.content());
  }
  return out;
}

SteeringHook::SteeringHook(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                           std::string user_message_id, std::string assistant_message_id,
                           std::map<std::string, std::string> placeholders, std::shared_ptr<runtime::Clock> clock)
    : client_(std::move(client)),
      session_id_(std::move(session_id)),
      user_message_id_(std::move(user_message_id)),
      assistant_message_id_(std::move(assistant_message_id)),
      placeholders_(std::move(placeholders)),
      clock_(std::move(clock)) {}

boost::asio::awaitable<llm::OutcomeAnswer> SteeringHook::on_outcome(const llm::RunContext&, const llm::Effect& effect,
                                                                    llm::EffectId, const llm::Outcome& outcome) {
  const auto* call = std::get_if<llm::ToolCallEffect>(&effect);
  const auto* result = std::get_if<llm::ToolOutcome>(&outcome);
  // The answer replaces the output with one text, so an outcome with no part or several is passed
  // on rather than losing content.
  if (call == nullptr || result == nullptr || result->output == nullptr || result->output->content.size() != 1) {
    co_return llm::Continue{};
  }
  const auto* text = std::get_if<llm::TextPart>(&result->output->content.front());
  if (text == nullptr) co_return llm::Continue{};
  // Outputs with either marker must stay as they are, so the queue is not even read for them.
  if (text->text.find(PAUSED_MARKER) != std::string::npos || text->text.find(DENIED_MARKER) != std::string::npos) {
    co_return llm::Continue{};
  }
  // The guard lives until the coroutine ends, so it covers the awaits below and `last_check_`.
  std::optional<runtime::AsyncMutex::Guard> guard = check_mu_.try_lock();
  if (!guard) co_return llm::Continue{};
  runtime::Clock::time_point now = clock_->now();
  // After a check at 0 s, an outcome at 2.9 s passes through and one at 3 s checks again. The
  // first outcome has no earlier check and goes ahead.
  if (last_check_ && now - *last_check_ < kCheckInterval) co_return llm::Continue{};
  last_check_ = now;  // a failed read counts as a check too
  std::vector<proto::Message> claimed = co_await claim_queued();
  if (claimed.empty()) co_return llm::Continue{};
  log::info(kTarget, kLogSteered,
            {{"session_id", session_id_}, {"messages", claimed.size()}, {"tool", call->name}});
  co_return llm::ReplaceOutput{with_steering(text->text, claimed, placeholders_)};
}

boost::asio::awaitable<std::vector<proto::Message>> SteeringHook::claim_queued() {
  std::vector<proto::Message> claimed;
  Result<proto::SessionMessages> pending = co_await client_->get_pending_messages(session_id_);
  if (!pending) {
    log::warn(kTarget, kLogReadFailed, {{"error", pending.error().chain()}, {"session_id", session_id_}});
    co_return claimed;
  }
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["steered_into"] = assistant_message_id_;
  const std::string metadata = json::dump(meta);
  for (const proto::Message& m : pending->messages()) {
    // What is appended is text only, so a message with media stays queued for its own turn, as
    // does one with a skill marker. Content that is blank after trimming is not worth a claim.
    bool qualifies = m.role() == "user" && !m.id().empty() && m.id() != user_message_id_ &&
                     !trimmed(m.content()).empty() && m.media().empty() &&
                     m.content().find("<<skill:") == std::string::npos;
    if (!qualifies) continue;
    // Built anew for each message, since the call below moves it away.
    proto::UpdateMessageStatusRequest request;
    request.set_session_id(session_id_);
    request.set_message_id(m.id());
    request.set_status("done");
    request.set_metadata(metadata);
    Result<proto::UpdateMessageStatusResponse> done = co_await client_->update_message_status(std::move(request));
    if (!done || !done->ok()) {
      // An answer without ok claimed nothing either: the message runs later.
      std::string error = done ? std::string("the workspace manager did not update the message") : done.error().chain();
      log::warn(kTarget, kLogClaimFailed, {{"error", error}, {"message_id", m.id()}});
      // One failed claim does not stop the rest, so a later message may be handed over while an
      // earlier one waits.
      continue;
    }
    // Added only after the manager confirmed, and the claims run one at a time, which keeps queue
    // order.
    claimed.push_back(m);
  }
  co_return claimed;
}

}  // namespace tolvo::agent::steering
