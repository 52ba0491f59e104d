// What a run tells its consumer (the agent runner, the subagent tool): the
// events of one run, in the order the run task sends them, and the link of a
// child run to its parent.
//
// Plain values; safe to copy and to move between threads.
#ifndef TOLVO_SRC_EVENT_EVENT_H_
#define TOLVO_SRC_EVENT_EVENT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/lent_text.h"
#include "lib/base/spare_texts.h"
#include "lib/llm/message.h"

namespace tolvo::event {

// The parent of a child run; its presence marks a run as a child run.
struct ParentLink {
  std::string parent_session_id;
  std::string parent_message_id;
  std::string subagent_name;
  std::string subagent_title;  // may be empty
};

struct AgentEvent {
  // A piece of assistant text was streamed.
  struct TextDelta {
    std::string text;
  };
  // A piece of reasoning was streamed, or a whole part arrived unstreamed.
  struct ReasoningDelta {
    std::string text;
  };
  // A tool call was registered (not for hidden calls).
  struct ToolCall {
    std::string id;
    std::string name;
    nlohmann::json arguments;
  };
  // An ordinary result, or a denial's normalized reason.
  struct ToolResult {
    std::string id;
    std::string text;
  };
  // A tool waits for the user; the run's last event.
  struct Paused {
    std::string tool_name;
    std::string paused_call_id;
    std::string tool_call_id;
  };
  // The run failed, with a user-facing text; the run's last event.
  struct Error {
    std::string text;
  };
  // A non-empty final response; the run's last event. The run task leaves
  // `response` empty when the history's last message holds the text as its
  // one text part, so that a long answer is kept once: text() reads it
  // wherever it is. While the run's publisher still reads that text, the
  // message lends it: its text part is empty and `lent` holds the text until
  // restore_history() puts it back.
  struct Done {
    std::string_view text() const {
      if (lent) return lent->view();
      return *holder();
    }

    // The string that text() reads while the text is not lent.
    const std::string* holder() const {
      if (!response.empty() || !history || history->empty()) return &response;
      const std::string* sole = llm::sole_text(history->back());
      return sole != nullptr ? sole : &response;
    }
    std::string* holder() { return const_cast<std::string*>(std::as_const(*this).holder()); }

    // Lends the text where it is held, unless it is lent already.
    LentText& lend() {
      if (!lent) {
        std::string* sole =
            response.empty() && history && !history->empty() ? llm::sole_text(history->back()) : nullptr;
        lent_by_response = sole == nullptr;
        std::string& from = sole != nullptr ? *sole : response;
        lent = LentText::make(std::move(from));
        from.clear();
      }
      return *lent;
    }

    // Puts a lent text back where it was lent from (moved once no reader
    // holds it, else copied); text() then reads it there.
    void restore_history() {
      if (!lent) return;
      std::string* sole =
          !lent_by_response && history && !history->empty() ? llm::sole_text(history->back()) : nullptr;
      (sole != nullptr ? *sole : response) = lent->take();
      lent.reset();
    }

    std::string response;
    std::optional<std::vector<llm::Message>> history;  // the history before the run, then the run's messages
    uint64_t input_tokens = 0;
    uint64_t output_tokens = 0;
    uint64_t cache_read_tokens = 0;
    uint64_t cache_write_tokens = 0;
    uint64_t reasoning_tokens = 0;
    uint64_t last_prompt_tokens = 0;
    std::shared_ptr<LentText> lent;  // see restore_history()
    bool lent_by_response = false;   // else by the history's last message
    // Set for a consumer that keeps the text of the deltas: it drops this
    // once it has let go of that text (or drops it with the event), and the
    // run task writes its closing event, another copy of the answer, only
    // then, so that the two are not held at once.
    std::shared_ptr<void> release{};
    // Where that consumer puts the rooms of the text it let go of: the
    // closing event is written into them instead of fresh memory.
    std::shared_ptr<SpareTexts> rooms{};
  };

  using Value = std::variant<TextDelta, ReasoningDelta, ToolCall, ToolResult, Paused, Error, Done>;
  Value value;
};

}  // namespace tolvo::event

#endif  // TOLVO_SRC_EVENT_EVENT_H_
