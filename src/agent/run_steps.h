// The step list of one agent run: the assistant's text, its reasoning and
// every tool call with its result, in the order they happened, as stored with
// the run record.
//
// The runner's event drain and the subagent runner build the list with these
// operations; the list grows at the end, except that text joins the last step
// and a tool_call step's content is set. Every operation works in place on the
// caller's list and cannot fail. Pure functions; a list belongs to one task.
#ifndef TOLVO_SRC_AGENT_RUN_STEPS_H_
#define TOLVO_SRC_AGENT_RUN_STEPS_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/proto.h"

namespace tolvo::agent::run_steps {

using Step = proto::AgentRunStepInput;
using Steps = std::vector<Step>;

inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kThought = "thought";
inline constexpr std::string_view kToolCall = "tool_call";

// The content of a call that never returned.
inline constexpr std::string_view kInterrupted =
    "[interrupted: the run ended before this call returned; it may or may not have taken effect]";

// Bytes kept of each stored `arguments` and `content`.
inline constexpr size_t kPersistLimit = 65536;

// Joins trimmed assistant text into a trailing "message" step (after a line
// feed when that step has content) or appends one; blank text adds nothing.
void push_message_step(Steps& steps, std::string_view text);

// Moves `segment` into the list with push_message_step and leaves it empty.
void flush_text_segment(Steps& steps, std::string& segment);

// Joins reasoning text, untrimmed, into a trailing "thought" step or appends
// one; empty text adds nothing.
void push_reasoning_step(Steps& steps, std::string_view text);

// Replaces the content of the tool_call step at `index` (ignored unless it is
// one), or without an index of the last tool_call step.
void set_tool_step_content(Steps& steps, std::optional<size_t> index, std::string_view result);

// Appends the trimmed final answer unless the trailing "message" step already
// ends with it.
void push_final_message_step(Steps& steps, std::string_view text);

// Bytes left out of each step's content while the list is held: entry i for
// step i, 0 or missing when the content is whole. Only texts past
// kPersistLimit are held so, and only the part that is stored stays.
using HeldCuts = std::vector<size_t>;

// The end of a run's text, holding no more of it than is stored: `segment`
// (the text since the last flush) joins the list as push_message_step would,
// then `final_text` as push_final_message_step would. A message step made or
// joined here keeps the part of its content that steps_for_persist stores,
// the length of the rest in `cuts`. Call it once, after every other change.
void close_message_steps(Steps& steps, HeldCuts& cuts, std::string_view segment,
                         std::optional<std::string_view> final_text);

// Fills a trailing tool_call step whose content is blank with a non-blank `result`.
void fill_last_empty_tool_content(Steps& steps, std::string_view result);

// Marks each tool_call step at `pending` whose content is empty as interrupted.
void mark_interrupted_tools(Steps& steps, std::span<const size_t> pending);

// The copy that is stored: without load_skill steps, `arguments` and
// `content` cut to kPersistLimit bytes with a note, and without a trailing
// tool_call of blank content unless `keep_open_call` (a final record). A
// content held cut (`cuts`) gets the note its whole text would get.
Steps steps_for_persist(const Steps& steps, bool keep_open_call, std::span<const size_t> cuts = {});

// A new list from a stored run's steps, without load_skill steps, uncut.
Steps steps_from_agent_run(std::span<const proto::AgentRunStep> stored);

// The indices, in order, of the tool_call steps that are stored as tool
// exchanges (all but load_skill calls).
std::vector<size_t> tool_exchange_indices(const Steps& steps);

// `text` when it has at most kPersistLimit bytes, else its longest prefix
// within the limit ending on a character boundary, "\n...[truncated N chars]"
// with N the number of bytes removed.
std::string cut_for_persist(std::string_view text);

// Whether a step's name, trimmed, is "load_skill" (such steps are never stored).
bool is_load_skill(std::string_view name);

}  // namespace tolvo::agent::run_steps

#endif  // TOLVO_SRC_AGENT_RUN_STEPS_H_
