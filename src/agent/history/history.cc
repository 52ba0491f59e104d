/*
 * Turns session rows into model messages and bounds their size on the way. A cold conversion first
 * settles the text of the skill rows from newest to oldest, then emits the system rows, then walks
 * the rest in order, joining assistant text to the call that follows and naming each result after
 * the call with its id. A warm one copies the stored transcript and appends what came later,
 * provided the rows still match it. Either way clear_pass runs last, over the complete list, since
 * its decision depends on the total.
 */
#include "src/agent/history/history.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/json/strict.h"
#include "src/agent/history/clear.h"
#include "src/agent/history/count.h"
#include "src/agent/history/media.h"
#include "src/agent/history/persisted.h"
#include "src/agent/skills/cache.h"
#include "src/agent/skills/refs.h"
#include "src/agent/skills/render.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::history {

namespace {
constexpr const char* kTruncatedNote = "\n…[tool result truncated {} → {} chars; re-run the tool for the rest]";
}  // namespace

std::string truncate_tool_result(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  const size_t whole = text.size();
  // A cut inside a UTF-8 sequence would leave invalid text: with a 4-byte character at 65534 and a
  // limit of 65536, 65534 bytes stay.
  text.resize(utf8::floor_boundary(text, limit));
  text += truncated_note(whole, limit);
  return text;
}

std::string truncated_note(size_t whole, size_t limit) { return fmt::format(kTruncatedNote, whole, limit); }

namespace {

using session::MessageRole;
using session::SessionMessage;

constexpr std::string_view kTarget = "tolvo::agent::history";
constexpr std::string_view kConvertedLog = "converted session history for model context";
constexpr std::string_view kReusedLog = "reusing warm model transcript for history";
constexpr std::string_view kUnknownTool = "unknown_tool";
constexpr const char* kUnavailable = "<skill name=\"{}\">\n(skill content unavailable)\n</skill>";
constexpr const char* kOmitted =
    "<skill name=\"{}\">\n(skill content omitted to save context; already loaded. Use load_skill path= for bundled "
    "files.)\n</skill>";
constexpr std::string_view kBuiltinPrefix = "__internal_";
constexpr std::string_view kBuiltinNote =
    "\n\n…[truncated; built-in skills have no readable files, so load_skill path= and reading from disk do not "
    "work. For integration and MCP action schemas use tool_search]";
constexpr std::string_view kSkillNote = "\n\n…[truncated; use load_skill path= to read remaining sections and bundled files]";

// Only the content has its skill references stripped, so the prefix stays as built: "see
// <<skill:ops/deploy>>now" from u1 sent at t ends as "@u1 [t]: see now" when u1 has no
// placeholder.
std::string user_text(const session::Session& s, const SessionMessage& row) {
  return sender_prefix(s.person_placeholders, row.user_id, row.sent_at) + skills::refs::strip_skill_refs(row.content);
}

llm::Message user_message(std::string text) { return llm::Message::user(std::move(text)); }

// The text each skill row shows: newest first within the byte budget, then
// the "omitted" form for that row and every older one.
std::vector<std::string> expand_skills_for_model(std::span<const SessionMessage> rows,
                                                 std::span<const skills::Skill> skills,
                                                 const std::optional<std::filesystem::path>& skill_cache) {
  // Indexed like `rows`, so convert can pick a text by row number; entries of other roles stay
  // empty.
  std::vector<std::string> texts(rows.size());
  size_t budget = kSkillBudget;
  for (size_t i = rows.size(); i-- > 0;) {
    if (rows[i].role != MessageRole::Skill) continue;
    std::string rendered = budget > 0 ? expand_skill_marker(rows[i].content, skills, skill_cache) : std::string();
    if (budget > 0 && rendered.size() <= budget) {
      budget -= rendered.size();
      texts[i] = std::move(rendered);
    } else {
      // Closes the budget even if a smaller, older skill would still fit: after 80,000 of 100,000
      // bytes a skill of 20,100 is omitted, and so is one of 50 before it.
      budget = 0;
      texts[i] = fmt::format(fmt::runtime(kOmitted), rows[i].content);
    }
  }
  return texts;
}

// Each empty id gets its own UUID, so a call and a result that both lack an id do not match each
// other.
std::string call_id_or_new(const std::string& id) { return id.empty() ? crypto::uuid_v4() : id; }

}  // namespace

std::string sender_prefix(const std::map<std::string, std::string>& placeholders, std::string_view user_id,
                          std::string_view sent_at) {
  std::string out;
  if (!user_id.empty()) {
    out = fmt::format("@{}", user_id);
    if (const auto it = placeholders.find(std::string(user_id)); it != placeholders.end()) {
      out += fmt::format(" ({})", it->second);
    }
    if (!sent_at.empty()) out += fmt::format(" [{}]", sent_at);
    out += ": ";
  } else if (!sent_at.empty()) {
    out = fmt::format("[{}] ", sent_at);
  }
  return out;
}

std::string cap_skill_markdown(std::string_view name, std::string_view body) {
  if (body.size() <= kSkillBodyLimit) return std::string(body);
  std::string out(utf8::cut(body, kSkillBodyLimit));
  // Built-in skills get another note because the usual one would send the model to files they do
  // not have.
  out += name.starts_with(kBuiltinPrefix) ? kBuiltinNote : kSkillNote;
  return out;
}

// A name with a slash is looked up in the cache alone and never falls back to the run's skills,
// even when the cached file is missing. A failed lookup still gives a wrapper with the name in it,
// not an error.
std::string expand_skill_marker(std::string_view name, std::span<const skills::Skill> skills,
                                const std::optional<std::filesystem::path>& skill_cache) {
  if (name.find('/') != std::string_view::npos) {
    // Only a catalog slug names a folder of the cache; anything else could
    // lead outside it ("../../x/y").
    if (skill_cache && skills::refs::is_valid_skill_path(name)) {
      const std::filesystem::path folder = *skill_cache / std::string(name);
      if (const auto body = skills::cache::skill_body_from_file(folder / "SKILL.md")) {
        const std::string version = skills::cache::read_cached_version(folder);
        return skills::render::format_skill_wrapper(name, version, cap_skill_markdown(name, *body), folder);
      }
    }
    return fmt::format(fmt::runtime(kUnavailable), name);
  }
  // The first skill of a name wins. Its body is trimmed before the cap, so blank edges do not use
  // up the limit, and the empty version leaves the version attribute out.
  for (const skills::Skill& skill : skills) {
    if (skill.name != name) continue;
    return skills::render::format_skill_wrapper(name, "", cap_skill_markdown(name, utf8::trim(skill.body)),
                                                skills::skill_disk_root(skill.path));
  }
  return fmt::format(fmt::runtime(kUnavailable), name);
}

std::vector<std::string> unique_skill_marker_names(std::span<const SessionMessage> rows) {
  std::vector<std::string> names;
  for (const SessionMessage& row : rows) {
    if (row.role != MessageRole::Skill) continue;
    const std::string_view name = utf8::trim(row.content);
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.emplace_back(name);
  }
  return names;
}

std::string compaction_transcript_line(std::string_view role, std::string_view text) {
  return fmt::format("{}: {}", role, utf8::cut(text, kTranscriptLineLimit));
}

namespace {

// A row's text as a message takes it, or, when `counted` is given and the
// row has its count, leaves the text out and adds the count to *counted.
std::string row_text(const SessionMessage& row, uint64_t* counted) {
  // Zero tokens with text present marks a row without a count, whose text must be kept to be
  // counted later. An empty row with zero is taken as counted.
  if (counted == nullptr || (row.tokens == 0 && !row.content.empty())) return row.content;
  *counted = saturating_add(*counted, row.tokens);
  return std::string();
}

// A null `counted` gives the messages to send; otherwise they serve an estimate, and *counted
// grows by the tokens of the texts left out. A message whose text is left out is still emitted, so
// its own fixed cost stays in the estimate.
std::vector<llm::Message> convert(const session::Session& session, std::span<const skills::Skill> skills,
                                  const std::optional<std::filesystem::path>& skill_cache,
                                  const std::optional<std::filesystem::path>& root, const paths::UserDirs& dirs,
                                  bool vision, ClearableTools clearable, uint64_t* counted) {
  const std::vector<SessionMessage>& rows = session.messages;
  const std::vector<std::string> skill_texts = expand_skills_for_model(rows, skills, skill_cache);
  std::vector<llm::Message> out;
  for (const SessionMessage& row : rows) {
    if (row.role == MessageRole::System) out.push_back(llm::Message::system(row_text(row, counted)));
  }

  const SessionMessage* pending = nullptr;  // assistant row whose text waits for its tool call
  std::set<std::string, std::less<>> skills_seen;
  std::map<std::string, std::string, std::less<>> call_names;
  for (size_t i = 0; i < rows.size(); ++i) {
    const SessionMessage& row = rows[i];
    switch (row.role) {
      case MessageRole::System:
        break;
      case MessageRole::User:
        out.push_back(media::user_message_with_images_if(user_text(session, row), root, dirs, vision));
        break;
      case MessageRole::Assistant:
        // Text right before a call becomes part of the call's message. An empty one is not kept,
        // so the call gets no empty text part.
        if (i + 1 < rows.size() && rows[i + 1].role == MessageRole::ToolCall) {
          if (!row.content.empty()) pending = &row;
        } else {
          out.push_back(llm::Message::assistant(row_text(row, counted)));
        }
        break;
      case MessageRole::Skill: {
        const std::string_view name = utf8::trim(row.content);
        // Only the oldest row of a name is shown, while the budget was spent from the newest, so
        // what appears here can be the omitted form.
        if (name.empty() || !skills_seen.emplace(name).second) break;
        out.push_back(user_message(skill_texts[i]));
        break;
      }
      case MessageRole::ToolCall: {
        auto call = read_tool_call(row.content);
        // Taken even when the call turns out unreadable: the text is dropped with it and cannot
        // attach itself to a later call.
        const SessionMessage* text = std::exchange(pending, nullptr);
        if (!call || call->tool_name.empty()) break;
        if (call->arguments.is_null()) call->arguments = nlohmann::json::object();
        llm::Message m{llm::Role::kAssistant, {}};
        if (text != nullptr) m.parts.push_back(llm::TextPart{row_text(*text, counted)});
        const std::string id = call_id_or_new(call->tool_call_id);
        // Results carry only an id, so the name is kept for them; a later call with the same id
        // replaces it.
        call_names[id] = call->tool_name;
        m.parts.push_back(llm::ToolCall{id, call->tool_name, json::dump(call->arguments)});
        out.push_back(std::move(m));
        break;
      }
      case MessageRole::ToolResult: {
        auto result = parse_persisted_tool_result(row.content);
        if (!result) break;
        const std::string id = call_id_or_new(result->first);
        const auto name = call_names.find(id);
        llm::ToolResultPart part{id,
                                 {llm::TextPart{truncate_tool_result(std::move(result->second), kToolResultLimit)}},
                                 name == call_names.end() ? std::string(kUnknownTool) : name->second};
        out.push_back(llm::Message{llm::Role::kUser, {std::move(part)}});
        break;
      }
    }
  }

  // Texts left out weigh in the clearing as part of the overhead.
  const uint64_t overhead = saturating_add(base_overhead(session), counted != nullptr ? *counted : 0);
  // The ids cleared here are dropped with this set; the session's own set is neither read nor
  // changed.
  std::set<std::string> fresh;
  clear_pass(out, fresh, clearable, ClearContext{session.context_window, overhead});
  log::debug(kTarget, kConvertedLog, {{"source_messages", rows.size()}});
  return out;
}

}  // namespace

std::vector<llm::Message> to_model_messages(const session::Session& session, std::span<const skills::Skill> skills,
                                            const std::optional<std::filesystem::path>& skill_cache,
                                            const std::optional<std::filesystem::path>& root, const paths::UserDirs& dirs,
                                            bool vision, ClearableTools clearable) {
  return convert(session, skills, skill_cache, root, dirs, vision, clearable, nullptr);
}

CountedConversion to_counted_model_messages(const session::Session& session, std::span<const skills::Skill> skills,
                                            const std::optional<std::filesystem::path>& skill_cache,
                                            ClearableTools clearable) {
  CountedConversion out;
  out.messages = convert(session, skills, skill_cache, std::nullopt, {}, false, clearable, &out.rows_tokens);
  return out;
}

std::vector<llm::Message> model_history_for_run(const session::Session& session,
                                                std::span<const skills::Skill> skills,
                                                const std::optional<std::filesystem::path>& skill_cache,
                                                const std::optional<std::filesystem::path>& root,
                                                const paths::UserDirs& dirs, bool vision,
                                                ClearableTools clearable) {
  const auto& transcript = session.model_transcript;
  const std::vector<SessionMessage>& rows = session.messages;
  const size_t covered = transcript ? transcript->message_count : 0;
  // The bounds are tested before the index: covered - 1 would wrap at 0, and could run past the
  // end once rows were deleted. The id then catches a deletion that later rows hide: with u1, a1,
  // k1 and two covered, losing a1 puts k1 in its place.
  bool reusable = transcript && covered >= 1 && covered <= rows.size() &&
                  rows[covered - 1].id == transcript->last_message_id;
  // Only user and skill rows can be appended; a new assistant, tool or system row is not in the
  // transcript and has no branch below, so the whole history is converted instead.
  for (size_t i = covered; reusable && i < rows.size(); ++i) {
    reusable = rows[i].role == MessageRole::User || rows[i].role == MessageRole::Skill;
  }
  if (!reusable) return to_model_messages(session, skills, skill_cache, root, dirs, vision, clearable);

  std::set<std::string, std::less<>> skills_seen;
  for (size_t i = 0; i < covered; ++i) {
    if (rows[i].role == MessageRole::Skill) skills_seen.emplace(utf8::trim(rows[i].content));
  }
  // A copy, since the clearing rewrites messages and the session's transcript must stay as it is.
  std::vector<llm::Message> out = transcript->messages;
  const size_t reused = out.size();
  for (size_t i = covered; i < rows.size(); ++i) {
    const SessionMessage& row = rows[i];
    if (row.role == MessageRole::User) {
      // `root` and `vision` play no part here: an image reference in an added row stays text.
      out.push_back(user_message(user_text(session, row)));
      continue;
    }
    const std::string_view name = utf8::trim(row.content);
    if (name.empty() || !skills_seen.emplace(name).second) continue;
    // No shared budget applies here, only the cap on each body.
    out.push_back(user_message(expand_skill_marker(name, skills, skill_cache)));
  }

  {
    // The lock covers the whole pass, which reads and extends the set. The set is reached through
    // a pointer, so it can change although the session is const.
    auto& ids = *session.cleared_tool_results;
    std::lock_guard lock(ids.mu);
    clear_pass(out, ids.value, clearable, ClearContext{session.context_window, base_overhead(session)});
  }
  log::debug(kTarget, kReusedLog, {{"reused", reused}, {"total", out.size()}});
  return out;
}

}  // namespace tolvo::agent::history
