/*
 * Connects a tool call that paused an agent run with the run that continues it. An id is cut out
 * of a result text, and the paused call and its tool are looked up by walking the session's newest
 * rows backwards. The user's answer is then written over the stored placeholder row. The last
 * function turns the session into model history and picks the prompt: the continuation prompt if
 * there is one, else the turn's own message. The session's rows are the shared state, so the
 * placeholder must be completed before the history is built if the model is to see the answer.
 */
#include "src/agent/resume.h"

#include <algorithm>

#include "lib/base/utf8.h"
#include "src/agent/checkpoint.h"
#include "src/agent/history/history.h"
#include "src/agent/history/media.h"
#include "src/agent/history/persisted.h"
#include "src/error_public/markers.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::resume {
namespace {

using session::MessageRole;

constexpr std::string_view kTarget = "tolvo::agent::resume";
constexpr std::string_view kBarePausedMarker = "paused:";
constexpr std::string_view kNoPlaceholderLog =
    "complete_paused_tool_result: no matching tool_result row; leaving placeholder in place";
constexpr std::string_view kConvertedLog = "converted session history";
constexpr std::string_view kNoAnswerLog = "resume: no continuation answer available; skipping agent spawn";
constexpr std::string_view kPausedStatus = "paused";
constexpr std::string_view kCompletedStatus = "completed";

// The end of the id starting at `pos`: the first white space or quote.
size_t id_end(std::string_view text, size_t pos) {
  // Only white space and quotes end an id, so punctuation stays in it: "tc_1,{x}" is read whole,
  // while in tc_1"} the quote ends it.
  while (pos < text.size()) {
    size_t next = pos;
    const char32_t c = utf8::decode(text, &next);
    if (c == '"' || c == '\'' || utf8::is_white_space(c)) break;
    pos = next;
  }
  return pos;
}

// The newest kLookBack entries, newest first.
template <class F>
void walk_back(const session::Session& session, F visit) {
  const auto& rows = session.messages;
  // With 9 rows and a look-back of 8, stop is 1: rows 8 down to 1 are visited and row 0 is not.
  // With 8 rows or fewer stop is 0, which also keeps the unsigned subtraction from wrapping.
  const size_t stop = rows.size() > kLookBack ? rows.size() - kLookBack : 0;
  for (size_t i = rows.size(); i-- > stop;) {
    if (!visit(rows[i])) return;
  }
}

}  // namespace

std::optional<std::string> id_after(std::string_view text, std::string_view marker) {
  size_t from = 0;
  // An empty marker would be found at every position without moving `from` forward, so it has to
  // be kept out of the loop.
  while (!marker.empty()) {
    const size_t at = text.find(marker, from);
    if (at == std::string_view::npos) break;
    const size_t start = at + marker.size();
    const std::string_view id = utf8::trim(text.substr(start, id_end(text, start) - start));
    if (!id.empty()) return utf8::lossy(id);
    // A marker followed directly by white space or a quote gives an empty id; the search goes on
    // behind it, so a later mention of the marker can still supply the id.
    from = start;
  }
  return std::nullopt;
}

std::string extract_paused_tool_call_id(std::string_view text) {
  if (auto id = id_after(text, PAUSED_MARKER)) return std::move(*id);
  if (auto id = id_after(text, kBarePausedMarker)) return std::move(*id);
  return {};
}

std::optional<std::string> paused_tool_call_id(const session::Session& session) {
  std::optional<std::string> found;
  walk_back(session, [&](const session::SessionMessage& row) {
    // A user row means the conversation has moved on, so the walk ends with nothing found.
    // Otherwise the newest readable tool result alone decides: if it is not paused, an older
    // paused one is not reported. Unreadable results are passed over.
    if (row.role == MessageRole::User) return false;
    if (row.role != MessageRole::ToolResult) return true;
    auto result = history::read_tool_result(row.content);
    if (!result) return true;
    if (result->status == kPausedStatus) found = std::move(result->tool_call_id);
    return false;
  });
  return found;
}

std::optional<std::string> paused_tool_name(const session::Session& session, std::string_view tool_call_id,
                                            const std::filesystem::path& workspace_root) {
  const auto checkpoint = checkpoint::load_checkpoint_at(workspace_root, session.session_key);
  // Both the outer and the inner value are tested before the fields are read. A checkpoint for
  // another call, or one with an empty kind, falls through to the history rows.
  if (checkpoint && *checkpoint && (*checkpoint)->tool_call_id == tool_call_id && !(*checkpoint)->kind.empty()) {
    return (*checkpoint)->kind;
  }
  std::optional<std::string> found;
  walk_back(session, [&](const session::SessionMessage& row) {
    if (row.role != MessageRole::ToolCall) return true;
    auto call = history::read_tool_call(row.content);
    if (!call || call->tool_call_id != tool_call_id) return true;
    found = std::move(call->tool_name);
    return false;
  });
  return found;
}

void complete_paused_tool_result(session::Session& session, std::string_view tool_call_id, std::string result) {
  for (session::SessionMessage& row : session.messages) {
    if (row.role != MessageRole::ToolResult) continue;
    auto persisted = history::read_tool_result(row.content);
    // Rows that cannot be read are skipped like those of other calls. `result` is moved out at the
    // first match, so the loop has to return there.
    if (!persisted || persisted->tool_call_id != tool_call_id) continue;
    persisted->status = kCompletedStatus;
    persisted->output = std::move(result);
    row.content = history::write_tool_result(*persisted);
    // The token count belongs to the old content and must follow each change of it.
    row.tokens = session::count_tokens(row.content);
    return;
  }
  log::warn(kTarget, kNoPlaceholderLog, {{"tool_call_id", tool_call_id}});
}

std::optional<HistoryAndPrompt> run_history_and_prompt(const Turn& turn, const ResumeDecision& resume,
                                                       std::span<const skills::Skill> skills,
                                                       const std::optional<std::filesystem::path>& skill_cache,
                                                       const std::optional<std::filesystem::path>& root,
                                                       const paths::UserDirs& dirs, bool vision,
                                                       history::ClearableTools clearable) {
  // The session is dereferenced at once, so `turn.session` must not be null.
  session::Session& session = *turn.session;
  std::vector<llm::Message> history;
  if (resume.is_resume) {
    history = history::to_model_messages(session, skills, skill_cache, root, dirs, vision, clearable);
  } else {
    // The active user message becomes the prompt of a fresh turn, so it is kept out of the
    // history; otherwise the model would get it twice. A resume converts the whole session, since
    // its prompt is another text.
    history = history::model_history_for_run(session.for_model_history(turn.user_message_id), skills, skill_cache,
                                             root, dirs, vision, clearable);
  }
  // This comes before the early return below, so a skipped resume drops the transcript too.
  session.model_transcript.reset();
  log::debug(kTarget, kConvertedLog,
             {{"history_len", history.size()}, {"is_resume", resume.is_resume},
              {"excluded_active_user", !resume.is_resume && !turn.user_message_id.empty()}});

  if (resume.continuation_prompt) {
    // The continuation prompt is sent as it stands: no sender prefix, and no images whatever
    // `vision` says.
    return HistoryAndPrompt{std::move(history), llm::Message::user(*resume.continuation_prompt)};
  }
  if (resume.is_resume) {
    log::warn(kTarget, kNoAnswerLog, {{"session_id", turn.session_id}, {"resume_kind", resume.paused_tool_name}});
    return std::nullopt;
  }
  std::string text = history::sender_prefix(session.person_placeholders, turn.user_id, turn.sent_at) + turn.content;
  return HistoryAndPrompt{std::move(history), history::media::user_message_with_images_if(std::move(text), root, dirs,
                                                                                         vision)};
}

}  // namespace tolvo::agent::resume
