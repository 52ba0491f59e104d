/*
 * Puts clarifying questions to the user and turns the manager's reply into a tool result.
 * Arguments pass through two stages: parse_text checks shape and types, then validate_ask_args
 * checks limits, kinds and options, and call sends nothing unless both succeed. The reply's status
 * then picks the path: an answer or a denial clears the session's checkpoint and returns text,
 * while a pause publishes an event, writes a checkpoint and returns a marked error. Checkpoint
 * file work goes through run_blocking_or_text, and its failure never changes the result of the
 * call.
 */
#include "src/agent/tools/conversation/ask.h"

#include <utility>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "proto/proto.h"
#include "src/agent/checkpoint.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/paused_event.h"
#include "src/agent/tools/record.h"
#include "src/agent/tools/schema.h"
#include "src/error_public/markers.h"
#include "src/manager/client.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::conversation {
namespace {

using json::Json;
using json::OrderedJson;

constexpr std::string_view kTarget = "tolvo::agent::tools::conversation::ask";
constexpr std::string_view kCheckpointWarning = "failed to write ask pause checkpoint";

constexpr std::string_view kNoQuestions = "questions must contain at least one question";
constexpr std::string_view kTooMany = "questions must contain at most {} questions; ask the rest later";
// The index put into this and the following messages counts from zero, so the third question is
// reported as questions[2].
constexpr std::string_view kQuestionRequired = "questions[{}].question is required";
constexpr std::string_view kTextOptions = "questions[{}].options must be empty when kind = text";
constexpr std::string_view kSelectOptions = "questions[{}].options must be a non-empty list when kind = {}";
constexpr std::string_view kBadKind = "questions[{}].kind must be one of single_select, multi_select, text; got {}";
constexpr std::string_view kCallFailed = "ask_user: {}";
constexpr std::string_view kUnexpectedStatus = "ask_user: unexpected status {}";

constexpr std::string_view kDescription =
    "Ask the user one or more clarifying questions and pause until they answer all of them. Use **only when "
    "blocked** \u2014 missing information would make the next action wrong in a hard-to-undo way (e.g. disambiguate "
    "multiple concrete resources discovery cannot separate, pick between irreversible approaches). Do **not** use "
    "this for polite confirmation, optional preferences with a good default, or information already present in the "
    "conversation or a prior tool/ask result.\n\n"
    "**Never re-ask or confirm.** If the user already answered (in chat or a previous `ask`), treat that answer as "
    "final. Do not open another pause to verify, restate options, or ask \"are you sure?\".\n\n"
    "Prefer `single_select` or `multi_select` whenever you can offer a finite list of options; use `text` only when "
    "freeform input is genuinely required. Use `single_select` when exactly one option applies; use `multi_select` "
    "when the user may pick several. When several independent clarifications are needed, put them in one "
    "`questions` array (up to 5) instead of one overloaded select or sequential asks.\n\n"
    "**Integration resources (critical):** Do **not** use `kind = \"text\"` to ask for opaque IDs (page_id, "
    "database_id, baseId, channel_id, fileId, spreadsheet ID, etc.) or for schema field/property/column names that "
    "can be discovered via `load_skill` + `run_tool` (list/search/get-schema/retrieve). Discover first, then ask with "
    "select options labeled by **human name** (or real property names from the schema). Free-text is only OK when "
    "discovery returned nothing/errored, or the value is genuinely open-ended content (e.g. a message body). Prefer "
    "discover \u2192 single_select over multi-question free-text questionnaires about integration structure.\n\n"
    "Each question: `kind = \"single_select\"` requires exactly one option from `options`; `kind = "
    "\"multi_select\"` allows any number of options from `options`; `kind = \"text\"` is freeform and `options` must "
    "be empty. Set `allow_custom = true` when the user should be able to type something outside the listed options. "
    "The tool blocks the run until the user responds \u2014 only ask when the answer is genuinely needed to continue.";

constexpr std::string_view kOneQuestion = "Exactly one question. Prefer select kinds with likely answers as options.";
constexpr std::string_view kManyQuestions =
    "One or more questions to ask in a single pause (max {}). Prefer select kinds; batch related clarifications here.";
constexpr std::string_view kQuestionDescription = "The question to ask the user. Keep it short and specific.";
constexpr std::string_view kKindDescription =
    "How the user should answer. Prefer single_select or multi_select when options are known.";
constexpr std::string_view kOptionsDescription =
    "Candidate answers. Required for single_select / multi_select; must be empty for text.";
constexpr std::string_view kAllowCustomDescription =
    "If true, the user may type a custom answer in addition to / instead of the listed options.";

ToolError message(std::string text) { return ToolError::msg(std::move(text)); }

// The numbers passed to the record are field positions, used when a question arrives as an array:
// ["a","single_select",["x"],true] fills question, kind, options and allow_custom in that order.
// Reordering them would change what such arrays mean. Fields are read in turn and the first
// failure is returned. The kind is accepted as any string here; its value is checked in
// validate_ask_args.
Result<AskQuestionArgs> parse_question(const Json& value) {
  Result<Record> r = Record::of(value, "AskQuestionArgs", 4);
  if (!r) return std::unexpected(std::move(r.error()));
  AskQuestionArgs q;
  Result<std::string> question = r->required_string(0, "question");
  if (!question) return std::unexpected(std::move(question.error()));
  Result<std::string> kind = r->required_string(1, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  Result<std::vector<std::string>> options = r->string_list(2, "options");
  if (!options) return std::unexpected(std::move(options.error()));
  Result<std::optional<bool>> allow_custom = r->optional_bool(3, "allow_custom");
  if (!allow_custom) return std::unexpected(std::move(allow_custom.error()));
  // An absent or null allow_custom becomes false, the default that parameters() announces.
  return AskQuestionArgs{std::move(*question), std::move(*kind), std::move(*options), allow_custom->value_or(false)};
}

// Removes the session's checkpoint; a failure is ignored.
boost::asio::awaitable<void> clear_checkpoint(std::filesystem::path root, std::string session_id) {
  // The closure owns its copies of the path and the session id, so the work does not depend on the
  // caller's strings while it runs elsewhere.
  auto clear = [root = std::move(root), session = std::move(session_id)] {
    return checkpoint::clear_checkpoint_at(root, session);
  };
  (void)co_await run_blocking_or_text(std::move(clear));
}

}  // namespace

namespace ask {

// Stops at the first broken rule: the count is checked before any question is looked at, then each
// question in turn for its text, its kind and its options. Exactly max_questions entries are
// accepted; with a limit of 5, a sixth fails the whole call and none are dropped silently.
ToolResult<std::vector<ValidatedQuestion>> validate_ask_args(const std::vector<AskQuestionArgs>& questions,
                                                             uint64_t max_questions) {
  if (questions.empty()) return std::unexpected(message(std::string(kNoQuestions)));
  if (questions.size() > max_questions) {
    return std::unexpected(message(fmt::format(fmt::runtime(kTooMany), max_questions)));
  }
  std::vector<ValidatedQuestion> out;
  out.reserve(questions.size());
  for (size_t i = 0; i < questions.size(); ++i) {
    // Works on a copy because the input is const and the trimmed text must travel on in the
    // result.
    AskQuestionArgs q = questions[i];
    q.question = std::string(utf8::trim(q.question));
    q.kind = std::string(utf8::trim(q.kind));
    // Tested before the kind, so a question that is blank and also has an unknown kind reports the
    // missing text.
    if (q.question.empty()) return std::unexpected(message(fmt::format(fmt::runtime(kQuestionRequired), i)));
    // Kinds are compared after trimming but with case kept: " text " passes and "Single_Select" is
    // refused.
    if (q.kind == "text") {
      if (!q.options.empty()) return std::unexpected(message(fmt::format(fmt::runtime(kTextOptions), i)));
    } else if (q.kind == "single_select" || q.kind == "multi_select") {
      // Only the number of options counts. An option that is itself an empty string is accepted
      // and passed on.
      if (q.options.empty()) return std::unexpected(message(fmt::format(fmt::runtime(kSelectOptions), i, q.kind)));
    } else {
      return std::unexpected(message(fmt::format(fmt::runtime(kBadKind), i, q.kind)));
    }
    // The kind is copied out before q is moved, so the outer kind and question.kind both hold the
    // trimmed value.
    std::string kind = q.kind;
    out.push_back({std::move(kind), std::move(q)});
  }
  return out;
}

// Each part falls back on its own: code " policy" with a blank message gives "Ask denied (policy):
// user declined this ask". The trimmed views point into the arguments and are copied into the
// result before returning.
std::string format_ask_denied(std::string_view decision_code, std::string_view message) {
  const std::string_view code = utf8::trim(decision_code);
  const std::string_view text = utf8::trim(message);
  return fmt::format("Ask denied ({}): {}", code.empty() ? "denied" : code, text.empty() ? "user declined this ask" : text);
}

// The id follows the marker directly, with no separator added here, so everything after the marker
// is the id.
ToolError map_ask_wait_cancel(std::string_view tool_call_id) {
  return ToolError::msg(fmt::format("{}{}", PAUSED_MARKER, tool_call_id));
}

// Built from the validated questions, so it shows trimmed text and an explicit allow_custom even
// where the model left it out. The ordered object keeps the keys in the sequence they are
// assigned, and a changed sequence would change the published text.
std::string tool_arguments(const std::vector<ValidatedQuestion>& questions) {
  OrderedJson list = OrderedJson::array();
  for (const ValidatedQuestion& v : questions) {
    OrderedJson q = OrderedJson::object();
    q["question"] = v.question.question;
    q["kind"] = v.kind;
    q["options"] = v.question.options;
    q["allow_custom"] = v.question.allow_custom;
    list.push_back(std::move(q));
  }
  OrderedJson out = OrderedJson::object();
  out["questions"] = std::move(list);
  return json::dump(out);
}

}  // namespace ask

AskTool::AskTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                 std::string assistant_message_id, std::string user_message_id, uint64_t max_questions,
                 std::filesystem::path checkpoint_root)
    : client_(std::move(client)),
      session_id_(std::move(session_id)),
      assistant_message_id_(std::move(assistant_message_id)),
      user_message_id_(std::move(user_message_id)),
      max_questions_(max_questions),
      checkpoint_root_(std::move(checkpoint_root)) {}

// Handles the outer object, which has one positional field, then parses each list item through
// parse_question. One bad item fails the whole parse, and no partial list is returned. An empty
// list does parse; validate_ask_args is what refuses it.
Result<AskArgs> AskTool::parse_text(std::string_view text) {
  Result<Json> value = parse_nested_arguments(text);
  if (!value) return std::unexpected(std::move(value.error()));
  Result<Record> r = Record::of(*value, "AskArgs", 1);
  if (!r) return std::unexpected(std::move(r.error()));
  Result<const Json*> list = r->required_list(0, "questions");
  if (!list) return std::unexpected(std::move(list.error()));
  AskArgs out;
  for (const Json& item : **list) {
    Result<AskQuestionArgs> q = parse_question(item);
    if (!q) return std::unexpected(std::move(q.error()));
    out.questions.push_back(std::move(*q));
  }
  return out;
}

std::string_view AskTool::description() const { return kDescription; }

// The result depends on constants and max_questions_ alone, which is why schema_key() returns that
// limit. If another member starts to influence the schema, schema_key() has to cover it too, or
// tools that differ in it would share a key.
nlohmann::ordered_json AskTool::parameters() const {
  OrderedJson question = OrderedJson::object();
  question["type"] = "string";
  question["description"] = kQuestionDescription;
  OrderedJson kind = OrderedJson::object();
  kind["type"] = "string";
  kind["enum"] = {"single_select", "multi_select", "text"};
  kind["description"] = kKindDescription;
  OrderedJson options = OrderedJson::object();
  options["type"] = "array";
  options["items"] = {{"type", "string"}};
  options["description"] = kOptionsDescription;
  OrderedJson allow_custom = OrderedJson::object();
  allow_custom["type"] = "boolean";
  allow_custom["default"] = false;
  allow_custom["description"] = kAllowCustomDescription;
  OrderedJson item_properties = OrderedJson::object();
  item_properties["question"] = std::move(question);
  item_properties["kind"] = std::move(kind);
  item_properties["options"] = std::move(options);
  item_properties["allow_custom"] = std::move(allow_custom);
  OrderedJson items = OrderedJson::object();
  items["type"] = "object";
  items["properties"] = std::move(item_properties);
  // options and allow_custom stay optional because a text question needs neither. That select
  // kinds need options is stated in the descriptions and enforced in validate_ask_args.
  items["required"] = {"question", "kind"};
  OrderedJson questions = OrderedJson::object();
  questions["type"] = "array";
  questions["minItems"] = 1;
  // The same limit is enforced again in validate_ask_args, so a model that ignores the schema gets
  // an error it can read.
  questions["maxItems"] = max_questions_;
  questions["description"] =
      max_questions_ == 1 ? std::string(kOneQuestion) : fmt::format(fmt::runtime(kManyQuestions), max_questions_);
  questions["items"] = std::move(items);
  OrderedJson properties = OrderedJson::object();
  properties["questions"] = std::move(questions);
  return object_schema(std::move(properties), {"questions"});
}

// Completed and denied cards both return as successful text, so the model can read the user's
// decision and go on. Errors cover rejected arguments, a failed request, an unexpected status and
// the pause itself.
boost::asio::awaitable<ToolResult<std::string>> AskTool::call(const llm::ToolContext&, Args args) const {
  ToolResult<std::vector<ValidatedQuestion>> checked = ask::validate_ask_args(args.questions, max_questions_);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Rendered from the checked questions up front, though it is used only if the card pauses.
  std::string arguments = ask::tool_arguments(*checked);
  proto::AskUserRequest request;
  // front() has an element to return because validation refuses an empty list.
  const ValidatedQuestion& first = checked->front();
  // The first question is sent twice: in the request's top-level fields here, and again as the
  // first entry of the questions list below. Both must be filled from the same validated value to
  // agree.
  request.set_question(first.question.question);
  request.set_kind(first.kind);
  for (const std::string& o : first.question.options) request.add_options(o);
  request.set_allow_custom(first.question.allow_custom);
  for (const ValidatedQuestion& v : *checked) {
    proto::AskQuestionItem* item = request.add_questions();
    item->set_question(v.question.question);
    item->set_kind(v.kind);
    for (const std::string& o : v.question.options) item->add_options(o);
    item->set_allow_custom(v.question.allow_custom);
  }

  Result<proto::AskUserResult> answer =
      co_await client_->ask_user_with_provenance(std::move(request), session_id_, assistant_message_id_);
  // Returns before any checkpoint work, so a failed request leaves an earlier pause's checkpoint
  // in place.
  if (!answer) co_return std::unexpected(message(fmt::format(fmt::runtime(kCallFailed), answer.error().message())));
  const std::string& status = answer->status();
  // Statuses are matched exactly, without trimming or case folding; "Completed" ends up as an
  // unexpected status.
  if (status == "completed") {
    // An answered card ends the wait, so a checkpoint left by an earlier pause of this session is
    // removed before the text is returned.
    co_await clear_checkpoint(checkpoint_root_, session_id_);
    co_return fmt::format("answered: {}", answer->message());
  }
  if (status == "denied") {
    co_await clear_checkpoint(checkpoint_root_, session_id_);
    co_return ask::format_ask_denied(answer->decision_code(), answer->message());
  }
  // A pause without an id is refused as well, since the event, the checkpoint and the returned
  // marker all carry that id.
  if (status != "paused" || answer->tool_call_id().empty()) {
    co_return std::unexpected(message(fmt::format(fmt::runtime(kUnexpectedStatus), status)));
  }

  // This reference points into answer, which lives in the coroutine's frame until the call ends,
  // so it stays valid across the awaits below.
  const std::string& id = answer->tool_call_id();
  PausedToolCall event{session_id_, assistant_message_id_, id, std::string(kName), std::move(arguments), "paused"};
  // The paused call is announced before the checkpoint is attempted, so a write that fails does
  // not hold back the event.
  co_await publish_paused_tool_event(client_, std::move(event));
  checkpoint::PauseCheckpoint cp;
  cp.session_id = session_id_;
  cp.assistant_message_id = assistant_message_id_;
  cp.user_message_id = user_message_id_;
  cp.tool_call_id = id;
  // Tells this pause apart from those of other tools that write checkpoints for the same session.
  cp.kind = "ask";
  // Captures copies of the root and the checkpoint, which keeps the write independent of this
  // frame's locals.
  auto write = [root = checkpoint_root_, cp] { return checkpoint::write_checkpoint_at(root, cp); };
  auto written = co_await run_blocking_or_text(std::move(write));
  // Two layers can fail: the outer result when the blocking work could not be completed, the inner
  // one when the write itself reported an error. An empty string means both succeeded.
  const std::string problem = !written ? written.error() : !*written ? written->error().chain() : std::string();
  // A failed write is only logged. The card is already waiting for the user, so the call must
  // still end as paused.
  if (!problem.empty()) log::warn(kTarget, kCheckpointWarning, {{"error", problem}});
  co_return std::unexpected(ask::map_ask_wait_cancel(id));
}

}  // namespace tolvo::agent::tools::conversation
