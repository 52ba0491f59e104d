// suggest_action: a change to channels, project members or a project thread,
// proposed on a card (see proposals.h).
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "src/agent/tools/workspace/proposals.h"
#include "src/agent/tools/record.h"
#include "src/agent/tools/schema.h"

namespace tolvo::agent::tools::workspace {
namespace {

using json::Json;
using json::OrderedJson;

// The text limits count characters as utf8::char_count sees them, not bytes, and apply after
// trimming.
constexpr size_t kChannelIdChars = 64;
constexpr size_t kTitleChars = 80;
constexpr size_t kDescriptionChars = 300;
constexpr size_t kTaskChars = 10000;
constexpr size_t kMaxPeople = 25;

constexpr std::string_view kBadAction =
    "invalid action {}: use add_channel_members, create_channel, add_project_members or start_thread";
// Also the answer to an id that is too long, not just to a missing one.
constexpr std::string_view kNoChannel = "channel_id is required; get it from `channels` action=list";
constexpr std::string_view kBadTitle = "title must be 1 to {} characters";
constexpr std::string_view kLongDescription = "description must be at most {} characters";
constexpr std::string_view kNoProject = "this chat has no project to add members to";
constexpr std::string_view kInProject = "you are already in a project: start_thread is for channels and direct messages";
constexpr std::string_view kBadTask = "task is required, at most {} characters";
constexpr std::string_view kNoUsers = "user_ids is required: the user_id of each person, from `workspace` action=people";
constexpr std::string_view kTooManyPeople = "at most {} people per suggestion";

// The description parts are joined with no separator, so this one and kOutsideProject must each
// end in a space.
constexpr std::string_view kFirst =
    "Suggest a change to who is in a channel or project, a new channel, or a project thread for a task. The user "
    "sees a card and makes the change themselves with one click, under their own account; you get back whether they "
    "did. Nothing changes until they accept, and you cannot make these changes yourself. add_channel_members: add "
    "people to a channel the user is in (channel_id from `channels` action=list). create_channel: a new channel with "
    "a title, an optional description and optional people to add; the user who accepts is added too. "
    "add_project_members: add people to this project. ";
constexpr std::string_view kOutsideProject =
    "start_thread: when the user asks for a complex task (multi-step work, code, research, anything that needs a "
    "project's files or a long run), suggest a project thread for it instead of doing it here. Give a short title "
    "and the task: the complete brief for the thread's agent, which sees nothing of this chat. The user picks the "
    "project and the thread's agent does the work there; do not also do it here. ";
constexpr std::string_view kLast =
    "user_ids are user_id values from `workspace` action=people (or members), never names or emails. Use it when the "
    "user asks for one of these changes; one suggestion at a time, and do not repeat one they declined.";

constexpr std::string_view kChannelIdDescription = "action=add_channel_members. The channel's id.";
constexpr std::string_view kTitleDescription =
    "action=create_channel: the new channel's name. action=start_thread: the thread's title.";
constexpr std::string_view kDescriptionDescription = "action=create_channel. Optional: what the channel is for.";
constexpr std::string_view kUserIdsDescription =
    "The people to add. Required for add_channel_members and add_project_members.";
constexpr std::string_view kTaskDescription = "action=start_thread. The task, sent as the thread's first message.";

ToolError message(std::string text) { return ToolError::msg(std::move(text)); }

// Absent and all-blank values both become "", so a single length check covers either case. The
// result is an owned copy that can be moved into a card.
std::string trimmed(const std::optional<std::string>& s) { return s ? std::string(utf8::trim(*s)) : std::string(); }

// Without a max_length the key is left out entirely, so the schema states no limit.
OrderedJson text_property(std::optional<size_t> max_length, std::string_view description) {
  OrderedJson p = OrderedJson::object();
  p["type"] = "string";
  if (max_length) p["maxLength"] = *max_length;
  p["description"] = description;
  return p;
}

}  // namespace

namespace proposals {

// Cleans the ids and joins them one per line, in order of first appearance: {" u1", "u2", "u1",
// ""} gives "u1\nu2". With required false, an empty result is a success and returns "".
ToolResult<std::string> user_lines(const std::vector<std::string>& ids, bool required) {
  // These views point into the strings of ids, which stay unchanged until the text is copied into
  // out.
  std::vector<std::string_view> kept;
  for (const std::string& raw : ids) {
    const std::string_view id = utf8::trim(raw);
    if (id.empty() || std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
    kept.push_back(id);
  }
  // Judged after cleaning, so a list holding only blanks counts as no users.
  if (required && kept.empty()) return std::unexpected(message(std::string(kNoUsers)));
  // Only distinct ids count: 30 entries naming 25 people pass, 26 different ids fail.
  if (kept.size() > kMaxPeople) return std::unexpected(message(fmt::format(fmt::runtime(kTooManyPeople), kMaxPeople)));
  std::string out;
  for (std::string_view id : kept) {
    if (!out.empty()) out += '\n';
    out.append(id);
  }
  return out;
}

// Counts people from the joined text, not from the raw list, so the question shows the number
// after repeats are dropped. "u1\nu2" has one break and an unfinished last line, giving 1 + 1 = 2;
// "u1\n" gives 1 + 0 = 1.
std::string people(std::string_view lines) {
  // Besides giving the right text, this keeps back() below from being called on an empty view,
  // which is undefined.
  if (lines.empty()) return "0 people";
  const size_t n = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')) + (lines.back() == '\n' ? 0 : 1);
  return n == 1 ? std::string("1 person") : fmt::format("{} people", n);
}

// Checks one action's fields and builds the question with its card, or returns the first error
// met. Fields that the chosen action doesn't use are ignored. The card's strings are, in order,
// its kind, the channel id or title, the description, and the user lines or task; a slot with no
// use is "". in_project decides which of the two project actions is open.
ToolResult<ActionProposal> action_proposal(const SuggestActionArgs& args, bool in_project) {
  const std::string action = normalize_action(args.action);
  if (action == "add_channel_members") {
    std::string channel = trimmed(args.channel_id);
    const size_t n = utf8::char_count(channel);
    if (n < 1 || n > kChannelIdChars) return std::unexpected(message(std::string(kNoChannel)));
    ToolResult<std::string> lines = user_lines(args.user_ids, true);
    if (!lines) return std::unexpected(std::move(lines.error()));
    // The question must be built before the next line moves the ids into the card, or people()
    // would count a moved-from string.
    std::string question = fmt::format("Add {} to the channel?", people(*lines));
    return ActionProposal{std::move(question), {"channel_members", std::move(channel), "", std::move(*lines)}};
  }
  if (action == "create_channel") {
    std::string title = trimmed(args.title);
    const size_t n = utf8::char_count(title);
    if (n < 1 || n > kTitleChars) return std::unexpected(message(fmt::format(fmt::runtime(kBadTitle), kTitleChars)));
    std::string description = trimmed(args.description);
    // No lower bound, as the description is optional: an absent one is "" and passes. 300
    // characters pass, 301 fail.
    if (utf8::char_count(description) > kDescriptionChars) {
      return std::unexpected(message(fmt::format(fmt::runtime(kLongDescription), kDescriptionChars)));
    }
    // People are optional for a new channel, so an empty list gives a card with no user lines.
    ToolResult<std::string> lines = user_lines(args.user_ids, false);
    if (!lines) return std::unexpected(std::move(lines.error()));
    return ActionProposal{"Create this channel?",
                          {"channel_create", std::move(title), std::move(description), std::move(*lines)}};
  }
  if (action == "add_project_members") {
    // parameters() offers this action outside a project too, so such a call can be expected and is
    // answered here, before the ids are looked at.
    if (!in_project) return std::unexpected(message(std::string(kNoProject)));
    ToolResult<std::string> lines = user_lines(args.user_ids, true);
    if (!lines) return std::unexpected(std::move(lines.error()));
    std::string question = fmt::format("Add {} to this project?", people(*lines));
    return ActionProposal{std::move(question), {"project_members", "", "", std::move(*lines)}};
  }
  if (action == "start_thread") {
    // Leaving start_thread out of the schema inside a project doesn't stop it from being sent,
    // since parse_text accepts any action string. This check enforces the rule.
    if (in_project) return std::unexpected(message(std::string(kInProject)));
    std::string title = trimmed(args.title);
    const size_t n = utf8::char_count(title);
    if (n < 1 || n > kTitleChars) return std::unexpected(message(fmt::format(fmt::runtime(kBadTitle), kTitleChars)));
    std::string task = trimmed(args.task);
    const size_t t = utf8::char_count(task);
    if (t < 1 || t > kTaskChars) return std::unexpected(message(fmt::format(fmt::runtime(kBadTask), kTaskChars)));
    // The last slot, which holds user lines for the other actions, carries the task text here.
    return ActionProposal{"Start a project thread for this task?",
                          {"project_thread", std::move(title), "", std::move(task)}};
  }
  // Quotes the action as normalized, which is the form that the comparisons above used.
  return std::unexpected(message(fmt::format(fmt::runtime(kBadAction), debug_quoted(action))));
}

}  // namespace proposals

// in_project_ is fixed for the tool's life and steers three things that must agree: this
// description, the actions in parameters() and the checks in action_proposal. The text is put
// together once, here.
SuggestActionTool::SuggestActionTool(ProposalCtx ctx, bool in_project)
    : ctx_(std::move(ctx)), in_project_(in_project) {
  description_ = std::string(kFirst);
  if (!in_project_) description_ += kOutsideProject;
  description_ += kLast;
}

Result<SuggestActionArgs> SuggestActionTool::parse_text(std::string_view text) {
  Result<Json> value = parse_nested_arguments(text);
  if (!value) return std::unexpected(std::move(value.error()));
  // Six fields, read at positions 0 to 5 below: action, channel_id, title, description, user_ids,
  // task. A new field needs this count raised along with its own position.
  Result<Record> r = Record::of(*value, "SuggestActionArgs", 6);
  if (!r) return std::unexpected(std::move(r.error()));
  SuggestActionArgs out;
  Result<std::string> action = r->required_string(0, "action");
  if (!action) return std::unexpected(std::move(action.error()));
  out.action = std::move(*action);
  // The two arrays run in parallel and start at position 1, after action: i = 1 reads position 2,
  // "title", into out.title. Reordering one array without the other would put values in the wrong
  // fields.
  std::optional<std::string>* optional[] = {&out.channel_id, &out.title, &out.description};
  const std::string_view keys[] = {"channel_id", "title", "description"};
  for (size_t i = 0; i < 3; ++i) {
    Result<std::optional<std::string>> v = r->optional_string(i + 1, keys[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    *optional[i] = std::move(*v);
  }
  // Whether people are needed depends on the action, so an empty list isn't refused here but in
  // user_lines.
  Result<std::vector<std::string>> users = r->string_list(4, "user_ids");
  if (!users) return std::unexpected(std::move(users.error()));
  out.user_ids = std::move(*users);
  Result<std::optional<std::string>> task = r->optional_string(5, "task");
  if (!task) return std::unexpected(std::move(task.error()));
  out.task = std::move(*task);
  return out;
}

nlohmann::ordered_json SuggestActionTool::parameters() const {
  OrderedJson action = OrderedJson::object();
  action["type"] = "string";
  OrderedJson actions = {"add_channel_members", "create_channel", "add_project_members"};
  if (!in_project_) actions.push_back("start_thread");
  action["enum"] = std::move(actions);
  OrderedJson user_ids = OrderedJson::object();
  user_ids["type"] = "array";
  user_ids["items"] = {{"type", "string"}};
  // The schema counts raw entries, repeats included, so it is stricter than user_lines, which
  // counts distinct ids.
  user_ids["maxItems"] = kMaxPeople;
  user_ids["description"] = kUserIdsDescription;
  OrderedJson properties = OrderedJson::object();
  properties["action"] = std::move(action);
  // The schema gives no length for the channel id; the 64-character limit is applied in
  // action_proposal.
  properties["channel_id"] = text_property(std::nullopt, kChannelIdDescription);
  properties["title"] = text_property(kTitleChars, kTitleDescription);
  properties["description"] = text_property(kDescriptionChars, kDescriptionDescription);
  properties["user_ids"] = std::move(user_ids);
  properties["task"] = text_property(kTaskChars, kTaskDescription);
  // Only action is marked required, because what else is needed differs by action. action_proposal
  // checks the rest.
  return object_schema(std::move(properties), {"action"});
}

// A suggestion that fails its checks returns before propose, so no card is put forward for it.
// Otherwise the result is whatever propose returns once awaited.
boost::asio::awaitable<ToolResult<std::string>> SuggestActionTool::call(const llm::ToolContext&, Args args) const {
  ToolResult<ActionProposal> p = proposals::action_proposal(args, in_project_);
  if (!p) co_return std::unexpected(std::move(p.error()));
  co_return co_await ctx_.propose(std::string(kName), std::move(p->question), std::move(p->card));
}

}  // namespace tolvo::agent::tools::workspace
