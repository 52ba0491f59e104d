// The multi-turn agent loop: model turns with streaming, tool calls run
// concurrently within a reply, run hooks, and a stream of run items that
// ends with the final response or an error.
//
// A run is started with `AgentRun::start` and read with `next()`. The loop
// is a task of lib/runtime (so the runtime's shutdown reaches it); the
// AgentRun may be read from any executor. Destroying the AgentRun (or
// cancelling the reader, which unwinds and destroys it) aborts the loop at
// its next wait: its HTTP transfer and its tool calls stop with it. A loop
// aborted from elsewhere ends the items: next() returns nullopt.
#ifndef TOLVO_LIB_LLM_AGENT_H_
#define TOLVO_LIB_LLM_AGENT_H_

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/llm/client.h"
#include "lib/llm/hook.h"
#include "lib/llm/tool.h"
#include "lib/runtime/task.h"

namespace tolvo::llm {

// The start of the RunError of a loop that an exception ended; the
// exception's text follows.
inline constexpr std::string_view kLoopFailedPrefix = "agent loop failed: ";

struct Agent {
  std::shared_ptr<const Client> client;
  std::string model;
  std::string preamble;  // the system message; none when empty
  std::vector<std::shared_ptr<Tool>> tools;
  std::vector<std::shared_ptr<Hook>> hooks;  // in push order
  std::optional<uint64_t> max_tokens;
  uint64_t max_turns = 100;  // model requests per run, retried turns included
  std::optional<double> temperature;
  nlohmann::json extra;  // extra top-level request parameters
  std::optional<ToolChoice> tool_choice;
};

// Items of a run, in the order the run produces them.
struct ToolCallItem {
  ToolCall call;  // a call of an accepted model turn, about to run
};
struct ToolResultItem {
  std::string call_id;
  std::vector<ContentPart> content;
  bool is_error = false;
  bool pauses_run = false;  // this result pauses the run (RunPaused follows the round)
};
struct ModelCallCompleted {
  std::optional<uint64_t> prompt_tokens;
};
struct TurnRejected {
  uint64_t turn = 0;
  std::string text;  // the rejected reply's text
};
struct FinalResponse {
  // The reply's text: the sole text part of the last of `messages`, which
  // holds it alone, or `text` when the reply joins several text parts.
  std::string_view output() const;

  std::string text;               // empty unless the reply has several text parts
  Usage usage;                    // summed over the run's model calls
  std::vector<Message> messages;  // the run's messages: the prompt and what followed
  json::TextCheck check = json::TextCheck::kNone;  // what is known of output()
};
struct RunError {
  Error error;
};
// A tool result of the last round paused the run (ToolOutput::pauses_run):
// no model request follows.
struct RunPaused {};

using RunItem = std::variant<TextDelta, ReasoningDelta, ReasoningWhole, ToolCallItem, ToolResultItem,
                             ModelCallCompleted, TurnRejected, FinalResponse, RunError, RunPaused>;

class AgentRun {
 public:
  // Starts a run of `agent` over `history` followed by `prompt`.
  static std::unique_ptr<AgentRun> start(boost::asio::any_io_executor ex, std::shared_ptr<const Agent> agent,
                                         Message prompt, std::vector<Message> history);
  ~AgentRun();

  // The next item; nullopt after the last one (FinalResponse, RunError or
  // RunPaused), or once the loop was aborted.
  boost::asio::awaitable<std::optional<RunItem>> next();

  // Aborts the loop's task (as destroying the run does).
  const runtime::AbortHandle& abort_handle() const { return task_; }

  struct State;
  AgentRun(std::shared_ptr<State> state, runtime::AbortHandle task)
      : state_(std::move(state)), task_(std::move(task)) {}

 private:
  std::shared_ptr<State> state_;
  runtime::AbortHandle task_;
  bool ended_ = false;  // the last item has been read
};

}  // namespace tolvo::llm

#endif  // TOLVO_LIB_LLM_AGENT_H_
