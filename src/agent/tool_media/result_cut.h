// The one cut of every tool result on its way into a run's conversation.
// A text result longer than history::kToolResultLimit is cut there, once,
// by history::truncate_tool_result (on a UTF-8 boundary, with a note of how
// long it was), so that neither the run's history, nor its requests, nor its
// stored steps hold more of it. A text that a tool cut the same way itself
// (`read`) passes as it is. A text that carries an image inline (a
// screenshot as base64 in its JSON) is kept up to kMediaResultLimit, for the
// vision expansion takes the image out before the model reads it. Results
// with parts other than text (images) pass unchanged.
//
// Pushed by the agent build before every hook that reads or rewrites tool
// results. Stateless; any thread.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_RESULT_CUT_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_RESULT_CUT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/llm/hook.h"

namespace tolvo::agent::tool_media {

// The bytes kept of a tool result's text with an inline image.
inline constexpr size_t kMediaResultLimit = size_t{16} << 20;
// What a truncation note may add to a text cut to a limit.
inline constexpr size_t kCutNoteRoom = 128;

// Whether `text` may hold an image that the vision expansion would take out.
bool may_carry_image(std::string_view text);

// `text` cut to `limit` by history::truncate_tool_result; none when it is
// within `limit` and the room of a note.
std::optional<std::string> cut_tool_result(std::string_view text, size_t limit);

class ResultCutHook : public llm::Hook {
 public:
  uint32_t observes() const override { return llm::kToolCallKind; }
  boost::asio::awaitable<llm::OutcomeAnswer> on_outcome(const llm::RunContext& ctx, const llm::Effect& effect,
                                                        llm::EffectId id, const llm::Outcome& outcome) override;
};

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_RESULT_CUT_H_
