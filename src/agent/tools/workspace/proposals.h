// Proposal tools: the agent proposes something that outlives the run (a
// workspace skill, project instructions, a channel, members, a project
// thread) on a "Saved" / "Skip" card and reports what the user decided; the
// change itself happens outside the host. ProposalCtx::propose shows the card
// through connectors::ask_card_and_pause (answer, denial or pause with an
// "ask" checkpoint). Only save_project_instructions, offered in project
// onboarding runs, changes something directly (SetProjectInstructions).
//
// The runner builds one ProposalCtx per interactive, non-schedule run that
// answers a user message; each tool owns a copy. Tools are const, keep no
// state between calls, and run under the caller's exclusive gate hold.
#ifndef TOLVO_SRC_AGENT_TOOLS_WORKSPACE_PROPOSALS_H_
#define TOLVO_SRC_AGENT_TOOLS_WORKSPACE_PROPOSALS_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/llm/tool.h"
#include "proto/proto.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::workspace {

// One proposal as the card shows it; `details` travels as the protocol's `body`.
struct ProposalCard {
  std::string kind;  // "skill", "project_instructions", "channel_create", ...
  std::string name;
  std::string description;
  std::string details;
};

struct ProposalCtx {
  std::shared_ptr<manager::WorkspaceManagerClient> client;
  std::string session_id;
  std::string assistant_message_id;
  std::string user_message_id;
  std::filesystem::path checkpoint_root;  // the workspace root of the pause checkpoint

  // Shows `card` with `question` and maps the answer; the result is the
  // calling tool's own.
  boost::asio::awaitable<ToolResult<std::string>> propose(std::string tool_name, std::string question,
                                                          ProposalCard card) const;
};

struct SaveSkillArgs {
  std::string name;
  std::string description;
  std::string instructions;
};

struct ProjectInstructionsArgs {
  std::string instructions;
};

struct SuggestActionArgs {
  std::string action;
  std::optional<std::string> channel_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::vector<std::string> user_ids;
  std::optional<std::string> task;
};

struct ActionProposal {
  std::string question;
  ProposalCard card;
};

namespace proposals {

// The AskUser request of a proposal: one single_select question with the
// options "Saved" and "Skip", and the card.
proto::AskUserRequest proposal_request(const std::string& question, const ProposalCard& card);

// {"kind":...,"name":...}, compact: the paused call's arguments.
std::string card_json(const ProposalCard& card);

// The skill card of a valid proposal, or the first failing check's message.
ToolResult<ProposalCard> skill_proposal(const SaveSkillArgs& args);

// The instructions trimmed, when 1 to 10,000 characters.
ToolResult<std::string> checked_instructions(std::string_view instructions);

// The question and card of a suggested change, or the first failing check's message.
ToolResult<ActionProposal> action_proposal(const SuggestActionArgs& args, bool in_project);

// The trimmed, distinct, non-empty ids joined by "\n" (at most 25; at least
// one when `required`).
ToolResult<std::string> user_lines(const std::vector<std::string>& ids, bool required);

// "1 person" or "{n} people" for the lines of `lines`.
std::string people(std::string_view lines);

}  // namespace proposals

class SaveSkillTool {
 public:
  static constexpr std::string_view kName = "save_skill";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kCanPauseOrDeny = true;  // its card
  using Args = SaveSkillArgs;

  explicit SaveSkillTool(ProposalCtx ctx) : ctx_(std::move(ctx)) {}

  static Result<Args> parse_text(std::string_view text);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  ProposalCtx ctx_;
};

// update_project_instructions: new project instructions on a card.
class ProjectInstructionsTool {
 public:
  static constexpr std::string_view kName = "update_project_instructions";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kCanPauseOrDeny = true;  // its card
  using Args = ProjectInstructionsArgs;

  explicit ProjectInstructionsTool(ProposalCtx ctx) : ctx_(std::move(ctx)) {}

  static Result<Args> parse_text(std::string_view text);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  ProposalCtx ctx_;
};

// save_project_instructions: saves the instructions at once (onboarding runs).
class SaveProjectInstructionsTool {
 public:
  static constexpr std::string_view kName = "save_project_instructions";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  using Args = ProjectInstructionsArgs;

  SaveProjectInstructionsTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id)
      : client_(std::move(client)), session_id_(std::move(session_id)) {}

  static Result<Args> parse_text(std::string_view text);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string session_id_;
};

class SuggestActionTool {
 public:
  static constexpr std::string_view kName = "suggest_action";
  static constexpr bool kCanPauseOrDeny = true;  // its card
  using Args = SuggestActionArgs;

  // `in_project`: the chat belongs to a project.
  SuggestActionTool(ProposalCtx ctx, bool in_project);

  static Result<Args> parse_text(std::string_view text);
  std::string_view description() const { return description_; }
  nlohmann::ordered_json parameters() const;
  bool schema_key() const { return in_project_; }  // all parameters() reads
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  ProposalCtx ctx_;
  bool in_project_;
  std::string description_;
};

}  // namespace tolvo::agent::tools::workspace

#endif  // TOLVO_SRC_AGENT_TOOLS_WORKSPACE_PROPOSALS_H_
