/*
 * Turns the workspace manager's session record and stored messages into the in-memory session. The
 * messages are parsed first, which gives each its token count, and the counts are summed; then the
 * record's fields are filled in, with fallbacks for missing ones, and the summary is loaded last.
 * The order of the fallbacks matters: the project id can come from the resolved key, and the last
 * activity from the resolved creation time.
 */
#include "src/runner/utils.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "lib/base/utf8.h"
#include "lib/bpe/o200k.h"
#include "src/project_fs/file_conflicts.h"
#include "src/project_fs/session_gc.h"
#include "src/telemetry/log.h"

namespace tolvo::runner::utils {

namespace {

constexpr std::string_view kTarget = "tolvo::runner::utils";
// The tests find log lines by these texts, so a change here must be made there too.
constexpr std::string_view kParsedLog = "parsed manager messages into session history";
constexpr std::string_view kLoadingSummaryLog = "loading persisted summary into session";
constexpr std::string_view kNoSummaryLog = "no persisted summary found in session proto";
constexpr std::string_view kBuiltLog = "built session snapshot from workspace manager payload";
// Counted in characters, not bytes.
constexpr size_t kSummaryPreviewChars = 100;

// The value trimmed, or none when it is absent or blank.
std::optional<std::string> trimmed(bool present, const std::string& value) {
  if (!present) return std::nullopt;
  std::string_view t = utf8::trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Unlike trimmed(), keeps a present value exactly as it is, so an empty text stays distinct from
// an absent one.
std::optional<std::string> copied(bool present, const std::string& value) {
  if (!present) return std::nullopt;
  return value;
}

// The first `n` characters of `text`.
std::string_view first_chars(std::string_view text, size_t n) {
  // Each decode moves pos past one whole character, so the cut never splits one: two characters of
  // "aéb" are three bytes. The result points into text and must not outlive it.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) utf8::decode(text, &pos);
  return text.substr(0, pos);
}

// The error_code form keeps a failed lookup from throwing; the session then gets an empty
// directory.
std::string current_dir_text() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return "";
  return utf8::lossy(cwd.native());
}

}  // namespace

// The list is taken by value, so a caller that passes a copy keeps its texts, while one that moves
// the list in saves the copying.
std::vector<session::SessionMessage> parse_manager_messages(ManagerMessages messages,
                                                            const std::optional<session::CountedText>& known) {
  std::vector<session::SessionMessage> out;
  out.reserve(static_cast<size_t>(messages.size()));
  unsigned long long skipped = 0;
  for (proto::Message& m : messages) {
    std::optional<session::MessageRole> role = session::role_from_text(m.role());
    if (!role) {
      ++skipped;
      continue;
    }
    std::string content = std::move(*m.mutable_content());
    // The marker must go before the message is counted, because both the token count and the
    // comparison with the known text use the final content. Other roles keep such a marker as
    // ordinary text.
    if (*role == session::MessageRole::Assistant) project_fs::strip_file_conflicts_marker_in_place(content);
    out.push_back(session::counted_message(std::move(*m.mutable_id()), *role, std::move(content),
                                           std::move(*m.mutable_created_at()), std::move(*m.mutable_user_id()),
                                           std::move(*m.mutable_sent_at()), known));
  }
  // The size is still the incoming count: texts were moved out of the entries, but no entry was
  // removed.
  log::debug(kTarget, kParsedLog,
             {{"incoming_messages", static_cast<unsigned long long>(messages.size())},
              {"parsed_messages", static_cast<unsigned long long>(out.size())},
              {"skipped_unknown_roles", skipped}});
  return out;
}

session::Session session_from_manager(std::string_view session_id, const proto::Session& record,
                                      ManagerMessages messages) {
  session::Session s;
  s.messages = parse_manager_messages(std::move(messages));
  for (const session::SessionMessage& m : s.messages) {
    // Saturating, so a huge history stops at the largest value and does not wrap to a small total.
    s.total_estimated_tokens = bpe::saturating_add(s.total_estimated_tokens, m.tokens);
  }
  // The key is tested for being empty, not blank, and is never trimmed.
  s.session_key = record.session_key().empty() ? std::string(session_id) : record.session_key();
  s.created_at = record.created_at().empty() ? session::now_rfc3339() : record.created_at();
  // Needs created_at set above. When both are missing, one clock reading serves both, so they are
  // equal.
  s.last_active_at = record.last_active_at().empty() ? s.created_at : record.last_active_at();
  // Trimming only decides whether the id is blank; the stored id keeps its spaces. A blank id with
  // the key " p9:thread " gives p9.
  if (record.has_project_id() && !utf8::trim(record.project_id()).empty()) {
    s.project_id = record.project_id();
  } else {
    s.project_id = project_fs::session_gc::parse_project_id_from_session_key(s.session_key);
  }
  s.cwd = current_dir_text();
  s.context_usage = session::stored_context_usage(record.context_usage());
  s.file_system_type = copied(record.has_file_system_type(), record.file_system_type());
  s.reuse_git_session_id = copied(record.has_reuse_git_session_id(), record.reuse_git_session_id());
  s.session_kind = trimmed(record.has_session_kind(), record.session_kind());
  s.client_kind = trimmed(record.has_client_kind(), record.client_kind());
  s.file_access = trimmed(record.has_file_access(), record.file_access());
  s.project_instructions = trimmed(record.has_project_instructions(), record.project_instructions());
  s.project_name = trimmed(record.has_project_name(), record.project_name());
  s.thread_id = trimmed(record.has_thread_id(), record.thread_id());
  s.onboarding = record.onboarding();

  const std::string sid(session_id);
  if (record.has_summary()) {
    // The length is in bytes, while the preview is cut by characters.
    log::debug(kTarget, kLoadingSummaryLog,
               {{"session_id", sid},
                {"summary_len", static_cast<unsigned long long>(record.summary().size())},
                {"summary_preview", first_chars(record.summary(), kSummaryPreviewChars)}});
    s.set_loaded_summary(record.summary());
  } else {
    log::debug(kTarget, kNoSummaryLog, {{"session_id", sid}});
  }
  // A present but blank summary takes the loading branch above, yet is reported here as no
  // summary.
  const bool has_summary = record.has_summary() && !utf8::trim(record.summary()).empty();
  log::debug(kTarget, kBuiltLog,
             {{"session_id", sid},
              {"resolved_key", s.session_key},
              {"history_messages", static_cast<unsigned long long>(s.messages.size())},
              {"total_estimated_tokens", static_cast<unsigned long long>(s.total_estimated_tokens)},
              {"has_summary", has_summary},
              {"project_id", s.project_id.value_or("")}});
  return s;
}

}  // namespace tolvo::runner::utils
