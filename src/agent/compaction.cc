/*
 * Turns a stretch of session history into a summary by way of one model call. pick_boundary
 * decides how far the summary reaches; the prompt builders render the entries as transcript lines
 * and fill a fixed template; complete_summary sends that prompt under a time limit and trims the
 * answer. generate_summary chains these steps and adds the checklist note at the end. Nothing is
 * kept between calls, and time-outs, failed calls and empty answers come back as errors in the
 * Result.
 */
#include "src/agent/compaction.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "lib/runtime/timeout.h"
#include "src/agent/history/count.h"
#include "src/agent/history/history.h"
#include "src/agent/history/persisted.h"
#include "src/agent/todo.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::compaction {
namespace {

namespace history = agent::history;
using session::MessageRole;

constexpr std::string_view kTarget = "tolvo::runner::compaction";
constexpr std::string_view kLargePromptLog = "generate_summary: prompt is very large, may cause issues";
constexpr std::string_view kCallFailedLog = "generate_summary: completion call failed";
constexpr std::string_view kSendingLog = "generate_summary: sending completion request";
constexpr const char* kTimedOut = "compaction completion call timed out after {}s";
constexpr const char* kCallFailed = "compaction completion call failed: {}";
constexpr const char* kEmptySummary = "LLM returned an empty summary";

// The three placeholders take the previous summary, the instructions and the transcript, in that
// order. The template goes through fmt::runtime, so a placeholder without an argument or a single
// literal brace throws when a prompt is built instead of failing the build. The golden file in
// compaction_test.cc pins the wording.
constexpr const char* kPromptTemplate =
    "You are a conversation summarizer for a coding session. Distill the following conversation into a concise "
    "summary.\n"
    "\n"
    "Focus on:\n"
    "- The user's goal and what they are trying to accomplish\n"
    "- Key decisions that were made and why\n"
    "- What work has been completed\n"
    "- What is currently in progress or blocked\n"
    "- Files that were read or modified\n"
    "- Important context needed to continue working seamlessly\n"
    "\n"
    "Previous summary (for iterative context):\n"
    "{}\n"
    "\n"
    "Additional instructions: {}\n"
    "\n"
    "Conversation to summarize:\n"
    "---\n"
    "{}\n"
    "---\n"
    "\n"
    "Format the summary as structured text covering: Goal, Progress, Key Decisions, Next Steps, and Critical "
    "Context. Be concise but include all essential details.";

std::string_view or_none(std::string_view text) { return text.empty() ? std::string_view("(none)") : text; }

// The seconds of `limit` as few digits as keep it ("300", "0.05").
std::string seconds_text(std::chrono::milliseconds limit) {
  // Whole seconds print as an integer, so 2000 ms gives "2"; 1500 ms takes the other path and
  // gives "1.5".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace

std::optional<size_t> pick_boundary(std::span<const session::SessionMessage> history, uint64_t budget) {
  if (history.empty()) return std::nullopt;
  const size_t last = history.size() - 1;
  // The size itself, which is no valid index, stands for "no user entry found".
  size_t user = history.size();
  // The test reads i before the decrement, so the unsigned index runs from size - 1 down to 0
  // without wrapping.
  for (size_t i = history.size(); i-- > 0;) {
    if (history[i].role == MessageRole::User) {
      user = i;
      break;
    }
  }
  // With the user entry at index 0 nothing lies before it to summarize, and user - 1 would wrap
  // around.
  if (user == history.size() || user == 0) return last;
  uint64_t turn = 0;
  for (size_t i = user; i < history.size(); ++i) turn = history::saturating_add(turn, history[i].tokens);
  // For a budget of 100,000 the bound is 20,000: a turn of 19,999 tokens stays out of the summary,
  // one of 20,000 is folded in with the rest. A budget of 0 always yields the last index, since no
  // turn is below 0.
  return turn < history::percent_of(budget, 20) ? user - 1 : last;
}

std::string compaction_prompt_for_transcript(std::string_view previous_summary, std::string_view instructions,
                                             std::string_view transcript) {
  const std::string_view trimmed = utf8::trim_end(transcript);
  // The full trim only decides whether the transcript is blank; the text sent loses its trailing
  // whitespace but keeps any at the start.
  const std::string_view body = utf8::trim(transcript).empty() ? std::string_view("(no messages)") : trimmed;
  return fmt::format(fmt::runtime(kPromptTemplate), or_none(previous_summary), or_none(instructions), body);
}

std::string build_compaction_prompt(std::string_view previous_summary, std::string_view instructions,
                                    std::span<const session::SessionMessage> entries) {
  std::string transcript;
  for (const session::SessionMessage& e : entries) {
    switch (e.role) {
      case MessageRole::User:
      case MessageRole::Assistant:
        transcript += history::compaction_transcript_line(session::role_text(e.role), e.content);
        transcript.push_back('\n');
        break;
      case MessageRole::ToolCall: {
        const auto call = history::read_tool_call(e.content);
        // A call that cannot be read is left out, and the rest of the transcript is still built.
        if (!call) break;
        // Arguments and results are each cut to kToolTextLimit, so a single large file read cannot
        // crowd out the conversation.
        const std::string args = history::truncate_tool_result(json::dump(call->arguments), kToolTextLimit);
        transcript += fmt::format("tool_call: {}({})\n", call->tool_name, args);
        break;
      }
      case MessageRole::ToolResult: {
        auto result = history::parse_persisted_tool_result(e.content);
        if (!result) break;
        transcript +=
            fmt::format("tool_result: {}\n", history::truncate_tool_result(std::move(result->second), kToolTextLimit));
        break;
      }
      // These roles add no line. They are listed instead of covered by a default label, so a
      // compiler's switch warning can point here when a role is added.
      case MessageRole::System:
      case MessageRole::Skill:
        break;
    }
  }
  return compaction_prompt_for_transcript(previous_summary, instructions, transcript);
}

std::optional<std::string> open_checklist_note(std::span<const session::SessionMessage> entries) {
  for (size_t i = entries.size(); i-- > 0;) {
    if (entries[i].role != MessageRole::ToolCall) continue;
    const auto call = history::read_tool_call(entries[i].content);
    if (!call || call->tool_name != todo::kToolName) continue;
    const auto checklist = todo::open_checklist(call->arguments);
    if (!checklist) return std::nullopt;
    return std::string(kChecklistNoteHead) + *checklist;
  }
  return std::nullopt;
}

boost::asio::awaitable<Result<std::string>> complete_summary(const SummaryModel& model, std::string prompt,
                                                             std::chrono::milliseconds limit) {
  // Taken now because the prompt is moved into the request below, while the failure log still
  // needs its length.
  const size_t prompt_len = prompt.size();
  // The size only causes a warning; the prompt is sent whole.
  if (prompt_len > kLargePrompt) log::warn(kTarget, kLargePromptLog, {{"prompt_len", prompt_len}});
  llm::Request request;
  request.model = model.model;
  request.messages.push_back(llm::Message::user(std::move(prompt)));
  request.max_tokens = kSummaryMaxTokens;
  request.stream = false;
  boost::asio::awaitable<Result<llm::Completion>> call = model.client.complete(std::move(request));
  auto timed = co_await runtime::with_timeout(limit, std::move(call));
  // An empty outer result means the limit passed; the Result inside it carries the outcome of the
  // call itself.
  if (!timed) co_return fail(fmt::format(fmt::runtime(kTimedOut), seconds_text(limit)));
  Result<llm::Completion>& completion = *timed;
  if (!completion) {
    const Error& e = completion.error();
    // The log gets the whole error chain, the caller only the top message.
    log::debug(kTarget, kCallFailedLog, {{"error", e.chain()}, {"error_debug", e.debug()}, {"prompt_len", prompt_len}});
    co_return fail(fmt::format(fmt::runtime(kCallFailed), e.message()));
  }
  const std::string text = llm::joined_text(completion->message);
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) co_return fail(kEmptySummary);
  // `trimmed` is a view into the local `text`, so the answer has to be copied out.
  co_return std::string(trimmed);
}

boost::asio::awaitable<Result<std::string>> generate_summary(const SummaryModel& model, std::string previous_summary,
                                                             std::span<const session::SessionMessage> entries,
                                                             std::chrono::milliseconds limit) {
  log::debug(kTarget, kSendingLog,
             {{"message_count", entries.size()}, {"previous_summary_len", previous_summary.size()}});
  // The empty instructions show up as "(none)" in the prompt.
  std::string prompt = build_compaction_prompt(previous_summary, "", entries);
  auto summary = co_await complete_summary(model, std::move(prompt), limit);
  if (!summary) co_return summary;
  // `entries` is read again after the wait, so the caller must keep the messages alive until this
  // coroutine ends. The note is added to the model's answer here, so open items survive even when
  // the model leaves them out.
  if (auto note = open_checklist_note(entries)) *summary += *note;
  co_return summary;
}

}  // namespace tolvo::agent::compaction
