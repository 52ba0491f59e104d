/*
 * Turns two kinds of model tool call, saving a skill and setting project instructions, into either
 * a card the user decides on or a direct write. Arguments take the same path in each tool:
 * parse_text reads JSON into a struct, call() normalizes and checks the text, and the first failed
 * check returns as a tool error before anything is sent. The card tools then hand a ProposalCard
 * to ProposalCtx::propose, which builds the request and waits on ask_card_and_pause.
 * SaveProjectInstructionsTool skips the card and calls the manager client itself. The tools share
 * the validators and schema helpers but no mutable state.
 */
#include "src/agent/tools/workspace/proposals.h"

#include <grpcpp/support/status.h>

#include <utility>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "src/agent/tools/actions/connectors.h"
#include "src/agent/tools/record.h"
#include "src/agent/tools/schema.h"
#include "src/manager/client.h"

namespace tolvo::agent::tools::workspace {
namespace {

using json::Json;
using json::OrderedJson;

// Both labels are sent twice in a request, at the top level and inside the question item, so each
// comes from a single constant.
constexpr std::string_view kSaved = "Saved";
constexpr std::string_view kSkip = "Skip";

// The name limit counts bytes, which equal characters here because valid_skill_name admits ASCII
// only. The other limits are compared with utf8::char_count, so 300 two-byte letters (600 bytes)
// still fit a description.
constexpr size_t kNameBytes = 64;
constexpr size_t kSkillDescriptionChars = 300;
constexpr size_t kSkillInstructionsChars = 20000;
constexpr size_t kProjectInstructionsChars = 10000;
// The templates with placeholders are formatted through fmt::runtime, so the compiler does not
// check them. When changing a placeholder, change the arguments at the call as well: fmt throws at
// run time if one is missing.
constexpr std::string_view kBadName = "invalid name {}: use up to {} lowercase letters, digits and hyphens";
constexpr std::string_view kBadDescription = "description must be one line of at most {} characters";
constexpr std::string_view kBadInstructions = "instructions must be 1 to {} characters";
constexpr std::string_view kSkillQuestion = "Save the skill \"{}\" for this workspace?";
constexpr std::string_view kInstructionsQuestion = "Update this project's instructions?";
constexpr std::string_view kSaveFailed = "could not save the project instructions: {}";
constexpr std::string_view kSavedInstructions = "Saved. The project's agents now follow these instructions.";

constexpr std::string_view kSkillDescription =
    "Propose saving how a task is done as a skill for this workspace. The user sees a card with the skill and saves "
    "it themselves; you get back whether they did. A saved skill is listed for every later conversation in the "
    "workspace, which can `load_skill` it. Use it when the user teaches you a procedure, corrects how you did "
    "something and wants it done that way from now on, or asks you to remember how a task is done. Not for facts "
    "about people, one-off details, or a convention of one project (that is `update_project_instructions`). "
    "Proposing under an existing name replaces that skill. Write `instructions` as steps someone with none of this "
    "conversation could follow: what to do, in what order, with the names, paths and checks that matter.";
constexpr std::string_view kSkillName = "Short lowercase name with hyphens, e.g. \"weekly-sales-report\".";
constexpr std::string_view kSkillSummary =
    "One line saying when to use the skill. It is what later conversations see in the list.";
constexpr std::string_view kSkillInstructions = "The full procedure, in markdown.";

constexpr std::string_view kUpdateDescription =
    "Propose new standing instructions for this project: conventions every conversation here should follow (where "
    "files go, how reports are formatted, what to check before finishing). The user sees a card with the text and "
    "accepts it themselves; you get back whether they did. Use it when the user tells you how things are done in "
    "this project and wants it remembered. Pass the complete text: it replaces what is there. Start from the project "
    "instructions in your prompt, if any, and change only what is needed. Keep it short and specific.";
constexpr std::string_view kUpdateInstructions = "The full project instructions after the change, in markdown.";
// The wording asks for the user's agreement beforehand because this tool's call() writes without
// showing a card. The update tool's text can leave that decision to the card.
constexpr std::string_view kSaveDescription =
    "Save this project's standing instructions: what every agent in this project should know and follow. It saves "
    "right away and replaces what is there, so pass the complete text. Save only a draft the user has seen and "
    "agreed to.";
constexpr std::string_view kSaveInstructions = "The full project instructions, in markdown.";

ToolError message(std::string text) { return ToolError::msg(std::move(text)); }

// Words of `s` (split at runs of Unicode white space) joined by one space.
std::string collapse_white_space(std::string_view s) {
  // `word` is the byte offset where the current word starts, or npos between words. For "  a \n b"
  // the word starts at 2 and is flushed at 3, the white space at 4 and 5 flushes nothing, and the
  // last word starts at 6, giving "a b".
  std::string out;
  size_t word = std::string_view::npos;
  auto flush = [&](size_t end) {
    if (word == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out.append(s.substr(word, end - word));
    word = std::string_view::npos;
  };
  for (size_t i = 0; i < s.size();) {
    // decode moves `i` past the character, so its first byte is kept here. Words must start and
    // end on that offset, or a multi-byte character would be cut or a separator copied.
    const size_t at = i;
    const char32_t c = utf8::decode(s, &i);
    if (utf8::is_white_space(c)) {
      flush(at);
    } else if (word == std::string_view::npos) {
      word = at;
    }
  }
  // A word that runs to the end of the text has no white space after it to trigger the flush.
  flush(s.size());
  return out;
}

// Accepts pieces of a-z and 0-9 joined by single hyphens. `piece_empty` is true at the start and
// after each hyphen, so "a-b2" passes while "-a", "a--b" and "a-" fail. Bytes of non-ASCII letters
// fall outside both ranges and are refused.
bool valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > kNameBytes) return false;
  bool piece_empty = true;
  for (char c : name) {
    if (c == '-') {
      if (piece_empty) return false;
      piece_empty = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      piece_empty = false;
    } else {
      return false;
    }
  }
  return !piece_empty;
}

// The name of a gRPC status code as the peer's errors spell it.
std::string_view code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "Ok";
    case grpc::StatusCode::CANCELLED: return "Cancelled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // A value outside the named codes reads the same as UNKNOWN.
    default: return "Unknown";
  }
}

// The error with its whole chain of causes; an attached status adds its code
// and message (never its metadata).
std::string with_causes(const Error& error) {
  std::string out = error.chain();
  // Without a gRPC status in the error, the chain is returned unchanged. With one, a NOT_FOUND
  // status appends ": status: NotFound, message: " and the quoted message.
  if (const grpc::Status* status = error.find<grpc::Status>()) {
    out += fmt::format(": status: {}, message: {}", code_name(status->error_code()),
                       quote_escaped(status->error_message()));
  }
  return out;
}

// OrderedJson keeps insertion order, so "type" comes before "description" in the output.
OrderedJson string_property(std::string_view description) {
  OrderedJson p = OrderedJson::object();
  p["type"] = "string";
  p["description"] = description;
  return p;
}

// Shared by both project instructions tools, which differ only in the description. The key has to
// match the one parse_instructions reads.
OrderedJson instructions_schema(std::string_view description) {
  OrderedJson properties = OrderedJson::object();
  properties["instructions"] = string_property(description);
  return object_schema(std::move(properties), {"instructions"});
}

// Applies no length limit; checked_instructions does that later, in call().
Result<ProjectInstructionsArgs> parse_instructions(std::string_view text) {
  Result<Json> value = parse_nested_arguments(text);
  if (!value) return std::unexpected(std::move(value.error()));
  Result<Record> r = Record::of(*value, "ProjectInstructionsArgs", 1);
  if (!r) return std::unexpected(std::move(r.error()));
  Result<std::string> instructions = r->required_string(0, "instructions");
  if (!instructions) return std::unexpected(std::move(instructions.error()));
  return ProjectInstructionsArgs{std::move(*instructions)};
}

}  // namespace

namespace proposals {

proto::AskUserRequest proposal_request(const std::string& question, const ProposalCard& card) {
  proto::AskUserRequest request;
  request.set_question(question);
  request.set_kind("single_select");
  request.add_options(std::string(kSaved));
  request.add_options(std::string(kSkip));
  request.set_allow_custom(false);
  // `item` and `sent` point into `request`, which owns them, so they are only valid while it lives
  // and must not be freed.
  proto::AskQuestionItem* item = request.add_questions();
  item->set_question(question);
  item->set_kind("single_select");
  item->add_options(std::string(kSaved));
  item->add_options(std::string(kSkip));
  // Custom answers are off at both levels, leaving the two labels as the choices offered.
  item->set_allow_custom(false);
  proto::ProposalCard* sent = request.mutable_proposal();
  sent->set_kind(card.kind);
  sent->set_name(card.name);
  sent->set_description(card.description);
  sent->set_body(card.details);
  return request;
}

// Description and details are left out, so the card cannot be rebuilt from this string. A skill
// gives {"kind":"skill","name":"weekly-sales-report"}.
std::string card_json(const ProposalCard& card) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = card.kind;
  out["name"] = card.name;
  return json::dump(out);
}

// Checks run in the order name, description, instructions, each on the normalized value, and the
// card carries that same value. What was checked is therefore exactly what the user sees.
ToolResult<ProposalCard> skill_proposal(const SaveSkillArgs& args) {
  std::string name(utf8::trim(args.name));
  if (!valid_skill_name(name)) {
    return std::unexpected(message(fmt::format(fmt::runtime(kBadName), debug_quoted(name), kNameBytes)));
  }
  // Line breaks are folded into spaces before the check, so a description of several lines is
  // joined rather than refused. One of white space alone becomes empty and fails.
  std::string description = collapse_white_space(args.description);
  if (description.empty() || utf8::char_count(description) > kSkillDescriptionChars) {
    return std::unexpected(message(fmt::format(fmt::runtime(kBadDescription), kSkillDescriptionChars)));
  }
  // Only the ends are trimmed; inner line breaks stay, since the text is markdown.
  std::string instructions(utf8::trim(args.instructions));
  if (instructions.empty() || utf8::char_count(instructions) > kSkillInstructionsChars) {
    return std::unexpected(message(fmt::format(fmt::runtime(kBadInstructions), kSkillInstructionsChars)));
  }
  return ProposalCard{"skill", std::move(name), std::move(description), std::move(instructions)};
}

// The limit applies after trimming: 10,000 characters plus a trailing newline pass, 10,001
// characters do not. Both project instructions tools go through here, so the card and the direct
// save accept the same texts.
ToolResult<std::string> checked_instructions(std::string_view instructions) {
  std::string trimmed(utf8::trim(instructions));
  if (trimmed.empty() || utf8::char_count(trimmed) > kProjectInstructionsChars) {
    return std::unexpected(message(fmt::format(fmt::runtime(kBadInstructions), kProjectInstructionsChars)));
  }
  return trimmed;
}

}  // namespace proposals

// The strings and the card are taken by value so that they live in the coroutine frame across
// suspension. The ids, client and checkpoint root are read from `this`, so the context must
// outlive the awaited operation.
boost::asio::awaitable<ToolResult<std::string>> ProposalCtx::propose(std::string tool_name, std::string question,
                                                                     ProposalCard card) const {
  proto::AskUserRequest request = proposals::proposal_request(question, card);
  std::string arguments = proposals::card_json(card);
  co_return co_await actions::connectors::ask_card_and_pause(client, std::move(request), session_id, assistant_message_id,
                                                    user_message_id, std::move(tool_name), std::move(arguments),
                                                    checkpoint_root);
}

Result<SaveSkillArgs> SaveSkillTool::parse_text(std::string_view text) {
  Result<Json> value = parse_nested_arguments(text);
  if (!value) return std::unexpected(std::move(value.error()));
  Result<Record> r = Record::of(*value, "SaveSkillArgs", 3);
  if (!r) return std::unexpected(std::move(r.error()));
  SaveSkillArgs out;
  // `fields` and `keys` are parallel, and the index also goes to required_string. A new field
  // needs the same position in both arrays, a larger loop bound and a larger count in Record::of.
  // The first failing field ends the parse, and the partly filled struct is dropped.
  std::string* fields[] = {&out.name, &out.description, &out.instructions};
  const std::string_view keys[] = {"name", "description", "instructions"};
  for (size_t i = 0; i < 3; ++i) {
    Result<std::string> v = r->required_string(i, keys[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *fields[i] = std::move(*v);
  }
  return out;
}

std::string_view SaveSkillTool::description() const { return kSkillDescription; }

// The property names must stay equal to the keys in parse_text, and all three are listed as
// required.
nlohmann::ordered_json SaveSkillTool::parameters() const {
  OrderedJson properties = OrderedJson::object();
  properties["name"] = string_property(kSkillName);
  properties["description"] = string_property(kSkillSummary);
  properties["instructions"] = string_property(kSkillInstructions);
  return object_schema(std::move(properties), {"name", "description", "instructions"});
}

boost::asio::awaitable<ToolResult<std::string>> SaveSkillTool::call(const llm::ToolContext&, Args args) const {
  ToolResult<ProposalCard> card = proposals::skill_proposal(args);
  if (!card) co_return std::unexpected(std::move(card.error()));
  // The question is built in its own statement because it reads the name from the card, which the
  // next line moves away. Within one call expression the move could happen first.
  std::string question = fmt::format(fmt::runtime(kSkillQuestion), card->name);
  co_return co_await ctx_.propose(std::string(kName), std::move(question), std::move(*card));
}

Result<ProjectInstructionsArgs> ProjectInstructionsTool::parse_text(std::string_view text) {
  return parse_instructions(text);
}

std::string_view ProjectInstructionsTool::description() const { return kUpdateDescription; }

nlohmann::ordered_json ProjectInstructionsTool::parameters() const { return instructions_schema(kUpdateInstructions); }

boost::asio::awaitable<ToolResult<std::string>> ProjectInstructionsTool::call(const llm::ToolContext&,
                                                                              Args args) const {
  ToolResult<std::string> instructions = proposals::checked_instructions(args.instructions);
  if (!instructions) co_return std::unexpected(std::move(instructions.error()));
  // Project instructions have no name or description of their own, so both stay empty and the
  // paused call's arguments become {"kind":"project_instructions","name":""}.
  ProposalCard card{"project_instructions", "", "", std::move(*instructions)};
  co_return co_await ctx_.propose(std::string(kName), std::string(kInstructionsQuestion), std::move(card));
}

Result<ProjectInstructionsArgs> SaveProjectInstructionsTool::parse_text(std::string_view text) {
  return parse_instructions(text);
}

std::string_view SaveProjectInstructionsTool::description() const { return kSaveDescription; }

nlohmann::ordered_json SaveProjectInstructionsTool::parameters() const {
  return instructions_schema(kSaveInstructions);
}

// Validates locally first, so empty or overlong text causes no request to the manager. There is no
// card and no pause: the result depends on the manager's reply alone.
boost::asio::awaitable<ToolResult<std::string>> SaveProjectInstructionsTool::call(const llm::ToolContext&,
                                                                                  Args args) const {
  ToolResult<std::string> instructions = proposals::checked_instructions(args.instructions);
  if (!instructions) co_return std::unexpected(std::move(instructions.error()));
  proto::SetProjectInstructionsRequest request;
  // The project is not named in the request; only the session id and the text are sent.
  request.set_session_id(session_id_);
  request.set_instructions(std::move(*instructions));
  Result<proto::SetProjectInstructionsResponse> saved = co_await client_->set_project_instructions(std::move(request));
  // A failed call becomes a tool error with the full chain of causes. On success the response's
  // content is not read, and the fixed confirmation is returned.
  if (!saved) co_return std::unexpected(message(fmt::format(fmt::runtime(kSaveFailed), with_causes(saved.error()))));
  co_return std::string(kSavedInstructions);
}

}  // namespace tolvo::agent::tools::workspace
