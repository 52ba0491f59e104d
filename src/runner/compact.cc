/*
 * Runs the steps after a turn in a fixed order: mark the user message, check the settings and the
 * last known context size, reload the stored rows, estimate their tokens, summarize the older
 * ones, store the summary and write the skill markers again. Most of the exits are early ones that
 * return false with nothing stored. A failed model lookup falls back to the default name, and a
 * failed marker is logged and passed over. A long answer is not copied by the reload: its buffer
 * moves between the caller's string and the reloaded row, so it must be put on the side that is
 * read next.
 */
#include "src/runner/compact.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/history/estimate.h"
#include "src/agent/tools/registry/rows.h"
#include "src/agent/history/history.h"
#include "src/manager/client.h"
#include "src/project_fs/file_conflicts.h"
#include "src/runner/utils.h"
#include "src/telemetry/log.h"

namespace tolvo::runner {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using session::SessionMessage;

constexpr std::string_view kTarget = "tolvo::runner::agent_runner::compact";

constexpr std::string_view kMarkDoneFailed = "failed to mark user message done before compaction";
constexpr std::string_view kEarlySkip = "compaction not needed (provider count well under threshold); skipping";
constexpr std::string_view kReloadFailed = "failed to reload session messages for compaction";
constexpr std::string_view kNotNeeded = "compaction not needed; skipping";
constexpr std::string_view kTriggered = "compaction triggered; generating summary";
constexpr std::string_view kModelConfigFailed = "failed to fetch summary model from workspace manager; using default";
constexpr std::string_view kModelBuildFailed = "failed to build summary completion model; skipping compaction";
constexpr std::string_view kSummaryFailed = "summary LLM call failed; leaving chat_sessions unchanged";
constexpr std::string_view kPersistRpcFailed = "persist_summary: rpc failed";
constexpr std::string_view kSummaryNotStored = "UpdateSessionSummary rpc failed; leaving chat_sessions unchanged";
constexpr std::string_view kMarkerFailed = "failed to re-persist skill marker after compaction";
constexpr std::string_view kPersisted = "compaction persisted";

constexpr std::string_view kRunKind = "run";
constexpr std::string_view kSkillKind = "skill";
constexpr uint64_t kPercent = 100;
// 65536 bytes: an answer of exactly this size can be lent, one of 65535 is copied.
constexpr size_t kLendAtLeast = 64 * 1024;

// True when the user message was marked.
awaitable<bool> mark_user_message_done(manager::WorkspaceManagerClient& client, const SessionTurn& turn) {
  // Without a user message there is nothing to mark, so no rpc is sent and nothing is logged.
  if (turn.user_message_id.empty()) co_return false;
  proto::UpdateMessageStatusRequest request;
  request.set_session_id(turn.session_id);
  request.set_message_id(turn.user_message_id);
  request.set_status("done");
  auto updated = co_await client.update_message_status(std::move(request));
  if (!updated) {
    log::warn(kTarget, kMarkDoneFailed,
              {{"session_id", turn.session_id},
               {"message_id", turn.user_message_id},
               {"error", updated.error().chain()}});
  }
  co_return updated.has_value();
}

// The reloaded history. `lent_row`, when set, is a row whose content is the
// run's answer, which the reload left out: it borrows the answer's buffer
// (LentAnswer).
struct Reloaded {
  std::vector<SessionMessage> rows;
  std::optional<size_t> lent_row;
};

// Whether the reload leaves the answer out for its row to borrow: a long
// answer (a shorter one costs little to copy) that its holder holds, and that
// the row keeps as it is (an assistant row loses a file-conflicts marker).
bool lends_answer(const CompactInputs& in) {
  // The addresses are compared, not just the bytes: swapping the holder's buffer stands for the
  // answer only when the answer's text starts in that very buffer. An equal text held elsewhere
  // takes the copying path.
  return in.answer && in.answer_holder != nullptr && in.answer->text.size() >= kLendAtLeast &&
         in.answer->text.data() == in.answer_holder->data() &&
         in.answer->text.find(project_fs::kFileConflictsMarkerStart) == std::string_view::npos;
}

awaitable<std::optional<Reloaded>> load_compaction_messages(manager::WorkspaceManagerClient& client,
                                                            const SessionTurn& turn, const CompactInputs& in) {
  std::string session_id = turn.session_id;
  if (!lends_answer(in)) {
    auto loaded = co_await client.get_session_messages(std::move(session_id));
    if (!loaded) {
      log::warn(kTarget, kReloadFailed, {{"session_id", turn.session_id}, {"error", loaded.error().chain()}});
      co_return std::nullopt;
    }
    co_return Reloaded{utils::parse_manager_messages(std::move(*loaded->mutable_messages()), in.answer), {}};
  }
  // Given the answer's text, the client lists the rows that held it in `holding_text` and leaves
  // their content out, so the loop below has to account for them.
  auto loaded = co_await client.get_session_messages(std::move(session_id), in.answer->text);
  if (!loaded) {
    log::warn(kTarget, kReloadFailed, {{"session_id", turn.session_id}, {"error", loaded.error().chain()}});
    co_return std::nullopt;
  }
  // The first row the history keeps that held the answer borrows it; any
  // other takes a copy.
  auto& messages = *loaded->messages.mutable_messages();
  std::optional<size_t> lent_row;
  for (int i : loaded->holding_text) {
    // Parsing drops a row of unknown role, so lending the buffer to it would leave the kept rows
    // without the answer.
    if (!session::role_from_text(messages[i].role())) continue;
    if (lent_row) {
      messages[i].set_content(std::string(in.answer->text));
      continue;
    }
    // The index counts kept rows only, since it is used on the parsed list. With the answer in
    // rows 0, 1 and 4 and an unknown role in row 0, row 0 is passed over, row 1 is lent as index 0
    // and row 4 gets a copy.
    lent_row = static_cast<size_t>(std::count_if(messages.begin(), messages.begin() + i, [](const proto::Message& m) {
      return session::role_from_text(m.role()).has_value();
    }));
  }
  Reloaded out{utils::parse_manager_messages(std::move(messages), in.answer), lent_row};
  // The lent row was parsed without its text, so it could not be matched to the answer there; its
  // count is set here instead.
  if (lent_row) out.rows[*lent_row].tokens = in.answer->tokens;
  co_return out;
}

// The run's answer and the reloaded row that holds the same bytes keep one
// buffer: it is swapped, never copied, to the side that is read next, and
// goes back to its holder at the end.
class LentAnswer {
 public:
  // A null `row` means nothing was lent and turns both moves into no-ops. The two strings must
  // outlive this object and stay at their addresses, so the vector that holds the row must not
  // grow or shrink meanwhile.
  LentAnswer(std::string* holder, std::string* row) : holder_(holder), row_(row) {}
  LentAnswer(const LentAnswer&) = delete;
  LentAnswer& operator=(const LentAnswer&) = delete;
  // Covers the early returns too: whichever step ends the compaction, the holder has its answer
  // again.
  ~LentAnswer() { to_holder(); }

  // The rows are read next.
  void to_row() {
    // The flag makes a repeated call harmless; a second swap would take the text away from the row
    // again.
    if (row_ == nullptr || in_row_) return;
    // Strings this long live on the heap, so the swap exchanges buffers and the bytes keep their
    // address. Until the swap back, the holder has the row's empty text, and so has a transcript
    // that contains the holder.
    holder_->swap(*row_);
    in_row_ = true;
  }

  // The model history is read next.
  void to_holder() {
    if (!in_row_) return;
    holder_->swap(*row_);
    in_row_ = false;
  }

 private:
  std::string* holder_;
  std::string* row_;
  bool in_row_ = false;
};

awaitable<std::string> resolve_summary_model_name(manager::WorkspaceManagerClient& client) {
  auto config = co_await client.get_model_config();
  if (!config) {
    log::warn(kTarget, kModelConfigFailed, {{"error", config.error().chain()}});
    co_return std::string(kDefaultSummaryModel);
  }
  // Trimmed before the test, so a configured name of blanks only also gives the default.
  std::string_view name = utf8::trim(config->summary_model());
  co_return std::string(name.empty() ? kDefaultSummaryModel : name);
}

// Logs the rpc error at debug level only and hands it back; compact_history then warns with the
// boundary id, which this function's own log line does not carry.
awaitable<Status> persist_summary(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                  std::string summary, std::string boundary_id, std::string boundary_created_at) {
  std::string session_id = turn.session_id;
  auto stored = co_await client.update_session_summary(std::move(session_id), std::move(summary), std::move(boundary_id),
                                                       std::move(boundary_created_at));
  if (!stored) {
    log::debug(kTarget, kPersistRpcFailed, {{"error", stored.error().chain()}, {"session_id", turn.session_id}});
    co_return fail(fmt::format("update_session_summary rpc failed: {}", stored.error().chain()));
  }
  co_return Status{};
}

// Names found as markers in the history come first, then the loaded ones that are not blank and
// not yet listed. A marker "alpha" with loaded names "alpha", " " and " beta " gives two rows,
// "alpha" and "beta".
awaitable<void> repersist_skill_markers(manager::WorkspaceManagerClient& client, const SessionTurn& turn,
                                        std::span<const SessionMessage> history,
                                        const std::vector<std::string>& loaded) {
  std::vector<std::string> names = agent::history::unique_skill_marker_names(history);
  for (const std::string& raw : loaded) {
    std::string name(utf8::trim(raw));
    // The search covers names added by this loop as well, so a skill loaded twice is written once.
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    std::string session_id = turn.session_id;
    std::string content = name;
    std::string parent = turn.assistant_message_id;
    std::string kind(kSkillKind);
    auto created = co_await client.create_assistant_message(std::move(session_id), std::move(content),
                                                            std::move(parent), std::move(kind));
    if (!created) {
      // The summary is already stored by now, so a failed marker does not end the loop or change
      // the outcome; the remaining names are still tried.
      log::warn(kTarget, kMarkerFailed,
                {{"skill", name}, {"session_id", turn.session_id}, {"error", created.error().chain()}});
    }
  }
}

// The session as the estimates read it: the reloaded history in place of
// the turn's; the transcript is the caller's (in.model_history), so the
// copy drops its own.
session::Session with_reloaded_history(const SessionTurn& turn, std::vector<SessionMessage> reloaded) {
  // Cloned so that the turn's own session stays as it is while the estimate still sees its other
  // fields, such as the overhead tokens.
  session::Session copy = turn.session.clone();
  copy.model_transcript.reset();
  copy.messages = std::move(reloaded);
  return copy;
}

// The larger of the model-facing estimate and the transcript's.
uint64_t estimate_tokens(const session::Session& copy, const CompactInputs& in, LentAnswer& lent) {
  // The order of the two moves matters: the rows are estimated with the answer in its row, then
  // the buffer goes back before the transcript is read. Without the move back, a transcript
  // containing the holder would be counted with an empty answer.
  lent.to_row();
  uint64_t tokens = agent::history::estimate_model_facing_tokens(copy, in.skills, in.cache_dir,
                                                                 agent::tools::registry::clearable);
  if (in.model_history) {
    lent.to_holder();
    agent::history::KnownText answer(in.answer);
    // Either side can be the larger one. Rows at 90000 and a transcript at 110000 give 110000,
    // which is over a threshold of 102400 although the rows alone are not.
    tokens = std::max(tokens, agent::history::estimate_transcript_tokens(copy, *in.model_history,
                                                                         agent::tools::registry::clearable, &answer));
  }
  return tokens;
}

// The summary of `covered` after `previous` by the configured summary model;
// none (logged) when the model cannot be built or the call fails.
awaitable<std::optional<std::string>> summarize(manager::WorkspaceManagerClient& client,
                                                const SummaryModelFactory& summary_model, const SessionTurn& turn,
                                                std::string previous, std::span<const SessionMessage> covered,
                                                std::chrono::milliseconds limit) {
  // Looked up only once a fold has been decided, so a turn that does not compact costs no config
  // rpc.
  std::string model_name = co_await resolve_summary_model_name(client);
  Result<agent::compaction::SummaryModel> model = summary_model(model_name);
  if (!model) {
    log::warn(kTarget, kModelBuildFailed,
              {{"session_id", turn.session_id}, {"summary_model", model_name}, {"error", model.error().chain()}});
    co_return std::nullopt;
  }
  Result<std::string> summary = co_await agent::compaction::generate_summary(*model, std::move(previous), covered, limit);
  if (!summary) {
    log::warn(kTarget, kSummaryFailed, {{"session_id", turn.session_id}, {"error", summary.error().chain()}});
    co_return std::nullopt;
  }
  co_return std::move(*summary);
}

// Folds the older history into a summary when it has grown past the
// threshold; true when a summary was stored.
awaitable<bool> compact_history(manager::WorkspaceManagerClient& client, const SummaryModelFactory& summary_model,
                                const SessionTurn& turn, CompactInputs in) {
  const ModelCompaction& settings = in.settings;
  // A window of 0 would give a threshold of 0, which nearly any history exceeds, so it switches
  // compaction off just as the flag does.
  if (!settings.enabled || settings.context_window == 0) co_return false;

  // Multiplied before dividing, so that integer division does not lose the percentage. A window of
  // 128000 at 80 percent gives a threshold of 102400 and an early bound of half that, 51200.
  const uint64_t threshold = settings.context_window * settings.threshold_pct / kPercent;
  const uint64_t early_skip = settings.context_window * settings.threshold_pct / (2 * kPercent);
  // Saves the reload when the last known size is far below the threshold: with a bound of 51200,
  // 51199 stops here and 51200 goes on. An unknown size, 0, must go on, or it would pass for a
  // tiny context.
  if (in.last_context_tokens != 0 && in.last_context_tokens < early_skip) {
    log::debug(kTarget, kEarlySkip,
               {{"session_id", turn.session_id},
                {"last_context_tokens", in.last_context_tokens},
                {"threshold", threshold}});
    co_return false;
  }

  std::optional<Reloaded> reloaded = co_await load_compaction_messages(client, turn, in);
  if (!reloaded) co_return false;

  session::Session copy = with_reloaded_history(turn, std::move(reloaded->rows));
  // Made after the rows have moved into `copy`, since it points into them. Being declared after
  // `copy`, it is destroyed first and can still swap the answer out of the row.
  LentAnswer lent(in.answer_holder, reloaded->lent_row ? &copy.messages[*reloaded->lent_row].content : nullptr);
  const std::vector<SessionMessage>& history = copy.messages;
  const uint64_t tokens = estimate_tokens(copy, in, lent);
  // The empty check also keeps `history.size() - 1` below from wrapping around. Reaching the
  // threshold is not enough: 102400 tokens stay, 102401 are folded.
  if (history.empty() || tokens <= threshold) {
    log::debug(kTarget, kNotNeeded, {{"session_id", turn.session_id}, {"tokens", tokens}});
    co_return false;
  }

  // Only the latest summary is carried on; the summary model gets it together with the covered
  // rows.
  std::string previous = turn.session.summaries.empty() ? std::string() : turn.session.summaries.back().text;
  const std::optional<std::string>& kind = turn.session.session_kind;
  // A run session gets a budget of 0 and so keeps no tail; other sessions pass the whole window.
  // The kind is trimmed first, so " run " counts as a run.
  const uint64_t budget = kind && utf8::trim(*kind) == kRunKind ? 0 : settings.context_window;
  // When no boundary is picked, the last row becomes the boundary and the whole history is
  // covered.
  const size_t boundary = agent::compaction::pick_boundary(history, budget).value_or(history.size() - 1);
  std::string boundary_id = history[boundary].id;
  std::string boundary_created_at = history[boundary].created_at;
  log::info(kTarget, kTriggered,
            {{"session_id", turn.session_id},
             {"tokens", tokens},
             {"message_count", history.size()},
             {"context_window", settings.context_window},
             {"threshold_pct", static_cast<unsigned>(settings.threshold_pct)}});

  // The boundary row itself is covered. With five rows and boundary 1, the span holds rows 0 and
  // 1, and the log below reports 5 - 1 - 1 = 3 kept.
  const std::span<const SessionMessage> covered(history.data(), boundary + 1);
  // The estimate may have left the answer with its holder, and its row can be among those covered.
  // The swap changes only that string, so the span stays valid.
  lent.to_row();
  std::optional<std::string> summary =
      co_await summarize(client, summary_model, turn, std::move(previous), covered, in.summary_limit);
  if (!summary) co_return false;
  const size_t summary_len = summary->size();

  // The fold's first write: a return before this point leaves the stored session's summary and
  // rows alone.
  Status stored = co_await persist_summary(client, turn, std::move(*summary), boundary_id, boundary_created_at);
  if (!stored) {
    log::warn(kTarget, kSummaryNotStored,
              {{"session_id", turn.session_id},
               {"boundary_message_id", boundary_id},
               {"error", stored.error().message()}});
    co_return false;
  }

  // Waits until the summary is stored: after a failed fold the old markers are still in force, and
  // writing them again would only add duplicates.
  co_await repersist_skill_markers(client, turn, history, in.loaded_skill_names);
  log::info(kTarget, kPersisted,
            {{"session_id", turn.session_id},
             {"boundary_message_id", boundary_id},
             {"summary_len", summary_len},
             {"message_count", history.size()},
             {"kept_messages", history.size() - boundary - 1}});
  co_return true;
}

}  // namespace

// The mark goes first and does not decide about the fold: when it is refused, compaction is still
// tried and the outcome reports the two results separately.
awaitable<CompactOutcome> maybe_compact(manager::WorkspaceManagerClient& client,
                                        const SummaryModelFactory& summary_model, const SessionTurn& turn,
                                        CompactInputs in) {
  CompactOutcome outcome;
  outcome.user_message_done = co_await mark_user_message_done(client, turn);
  outcome.compacted = co_await compact_history(client, summary_model, turn, std::move(in));
  co_return outcome;
}

}  // namespace tolvo::runner
