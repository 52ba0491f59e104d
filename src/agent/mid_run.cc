/*
 * Shortens a running conversation by replacing its older messages with one summary. summarize
 * chooses a cut, has the model condense the transcript up to it and returns the text with the
 * index of the first message that stays; apply then puts the summary in place of what lies before
 * that index. The index refers to the full list, so both must be given the unshortened messages. A
 * later summarize starts at the earlier index and hands the previous text to the model as well.
 */
#include "src/agent/mid_run.h"

#include <fmt/format.h>

#include "lib/json/strict.h"
#include "src/agent/history/count.h"
#include "src/agent/history/history.h"
#include "src/agent/todo.h"

namespace tolvo::agent::mid_run {
namespace {

using llm::Role;

void line(std::string& out, std::string_view role, std::string_view text) {
  out += history::compaction_transcript_line(role, text);
  out.push_back('\n');
}

std::string tool_result_text(const llm::ToolResultPart& r) {
  std::string joined;
  for (size_t i = 0; i < r.content.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    if (const auto* t = std::get_if<llm::TextPart>(&r.content[i])) {
      joined += t->text;
    } else {
      joined += "[image]";
    }
  }
  // The limit applies to the joined text, not to each part. Text "a", an image and text "b" become
  // three lines, with [image] in the middle.
  return history::truncate_tool_result(std::move(joined), agent::compaction::kToolTextLimit);
}

// Tells whether the kept messages may begin with this one. A user message with a tool result may
// not, since the call it answers would be lost in the summary and leave the result without its
// call.
bool is_candidate(const llm::Message& m) {
  if (m.role == Role::kSystem) return false;
  if (m.role != Role::kUser) return true;
  for (const llm::Part& p : m.parts) {
    if (std::holds_alternative<llm::ToolResultPart>(p)) return false;
  }
  return true;
}

}  // namespace

std::string transcript(std::span<const llm::Message> messages) {
  std::string out;
  for (const llm::Message& m : messages) {
    if (m.role == Role::kSystem) continue;
    for (const llm::Part& p : m.parts) {
      if (m.role == Role::kUser) {
        if (const auto* t = std::get_if<llm::TextPart>(&p)) {
          line(out, "user", t->text);
        } else if (const auto* r = std::get_if<llm::ToolResultPart>(&p)) {
          line(out, "tool_result", tool_result_text(*r));
        } else {
          line(out, "user", "[attachment]");
        }
        continue;
      }
      // Parts other than text and tool calls are dropped here, while on the user side they leave
      // an [attachment] mark.
      if (const auto* t = std::get_if<llm::TextPart>(&p)) {
        line(out, "assistant", t->text);
      } else if (const auto* c = std::get_if<llm::ToolCall>(&p)) {
        const std::string args = history::truncate_tool_result(history::compact_arguments(c->arguments),
                                                               agent::compaction::kToolTextLimit);
        line(out, "tool_call", fmt::format("{}({})", c->name, args));
      }
    }
  }
  return out;
}

// Looks for the newest to-do call in the whole list, not just before the cut. If that call is
// among the kept messages, they already show the checklist and nothing is returned. Arguments that
// do not parse also give none, with no search for an older call.
std::optional<std::string> open_checklist_before(std::span<const llm::Message> messages, size_t cut) {
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != Role::kAssistant) continue;
    const llm::ToolCall* todo = nullptr;
    for (const llm::Part& p : messages[i].parts) {
      const auto* c = std::get_if<llm::ToolCall>(&p);
      if (c != nullptr && c->name == todo::kToolName) todo = c;
    }
    if (todo == nullptr) continue;
    if (i >= cut) return std::nullopt;
    const auto args = json::parse(todo->arguments);
    if (!args) return std::nullopt;
    return todo::open_checklist(*args);
  }
  return std::nullopt;
}

std::vector<llm::Message> apply(std::vector<llm::Message> messages, const MidRunSummary& summary) {
  const size_t first = !messages.empty() && messages.front().role == Role::kSystem ? 1 : 0;
  // A summary that is empty, covers nothing past the system message or reaches beyond the list
  // leaves the messages unchanged. With a system message, 10 messages and 6 covered, the result
  // has 1 + 1 + 4 = 6.
  if (summary.text.empty() || summary.covered <= first || summary.covered > messages.size()) return messages;
  std::vector<llm::Message> out;
  out.reserve(first + 1 + messages.size() - summary.covered);
  if (first == 1) out.push_back(std::move(messages.front()));
  out.push_back(llm::Message::user(fmt::format("{}{}", kSummaryHead, summary.text)));
  for (size_t i = summary.covered; i < messages.size(); ++i) out.push_back(std::move(messages[i]));
  return out;
}

// The coroutine holds only a view of the messages and a reference to the model, so the caller must
// keep both alive until it finishes; the messages are read again after the wait.
boost::asio::awaitable<Result<std::optional<MidRunSummary>>> summarize(
    std::span<const llm::Message> messages, std::optional<MidRunSummary> existing,
    const agent::compaction::SummaryModel& model, uint64_t window, std::chrono::milliseconds limit) {
  const size_t n = messages.size();
  const size_t start = existing ? std::min<uint64_t>(existing->covered, n)
                                : (!messages.empty() && messages.front().role == Role::kSystem ? 1 : 0);
  // A fifth of the window, rounded down and divided first so that a huge window cannot overflow.
  // For 1012 this is 40 * 5 + 12 * 5 / 25 = 202.
  const uint64_t fifth = window / 25 * 5 + window % 25 * 5 / 25;
  std::optional<size_t> cut;
  uint64_t tokens = 0;
  // Walks back from the end and moves the cut to earlier candidates while the kept part fits in a
  // fifth of the window. With a limit of 200 and candidates of 90, 80 and 70 tokens from the end,
  // the sums 90, 170 and 240 put the cut at the second. The last candidate is taken even if it is
  // over the limit. The loop stops at start + 1, so at least one message is summarized.
  for (size_t j = n; j-- > start + 1;) {
    tokens = history::saturating_add(tokens, history::estimate_message_tokens(messages[j]));
    if (!is_candidate(messages[j])) continue;
    if (cut && tokens > fifth) break;
    cut = j;
  }
  // Having no place to cut is a success without a summary, and the model is not called.
  if (!cut) co_return std::optional<MidRunSummary>();

  const std::string previous = existing ? existing->text : std::string();
  std::string prompt = agent::compaction::compaction_prompt_for_transcript(
      previous, kInstructions, transcript(messages.subspan(start, *cut - start)));
  auto answer = co_await agent::compaction::complete_summary(model, std::move(prompt), limit);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::string text = std::move(*answer);
  // The open checklist is appended to the answer here, so it survives whatever the model left out.
  if (const auto checklist = open_checklist_before(messages, *cut)) {
    text += std::string(agent::compaction::kChecklistNoteHead) + *checklist;
  }
  co_return std::optional<MidRunSummary>(MidRunSummary{std::move(text), *cut, false});
}

}  // namespace tolvo::agent::mid_run
