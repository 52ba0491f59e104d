// The connector tools and the shared ask card.
//
// `search_connectors` asks the workspace manager which integrations and MCP
// servers the workspace offers for some keywords and marks each with its
// state in this run (ConnectorRunState). `suggest_connectors` offers up to a
// few of them on an ask card ("Done" / "Not now") and pauses the run until
// the user answers. connectors::ask_card_and_pause is the card routine every
// card-showing tool uses: AskUser, then the answer, the denial, or the pause
// (paused-call event, "ask" checkpoint, PAUSED_MARKER error).
//
// The runner builds one ConnectorRunState and both tools per interactive run.
// Tools are const and shared by the run's calls; the card runs under the
// caller's gate hold. Checkpoint files are written on the blocking pool.
#ifndef TOLVO_SRC_AGENT_TOOLS_ACTIONS_CONNECTORS_H_
#define TOLVO_SRC_AGENT_TOOLS_ACTIONS_CONNECTORS_H_

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "proto/proto.h"
#include "src/agent/tools/integrations/actions.h"
#include "src/agent/tools/table.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::actions {

// Which connector ids this run can use and which need signing in again.
// Immutable after construction; shared read-only.
class ConnectorRunState {
 public:
  // "integration:" + each catalog provider, "mcp:" + each connected server;
  // "mcp:" + each left-out server needs reconnecting. Names are used as given.
  ConnectorRunState(const integrations::actions::ActionCatalog* catalog, const std::vector<std::string>& servers,
                    const std::vector<UnavailableMcpServer>& left_out);

  // "connected", "needs_reconnect", "off_in_project" or "not_connected".
  std::string_view status(const proto::ConnectorMatch& match) const;

 private:
  std::unordered_set<std::string> connected_;
  std::unordered_set<std::string> needs_reconnect_;
};

struct SearchConnectorsArgs {
  std::vector<std::string> keywords;
};

struct SuggestConnectorsArgs {
  std::vector<std::string> ids;
  std::string reason;
};

struct Suggestion {
  std::vector<std::string> ids;  // trimmed, distinct, in first-seen order
  std::string reason;            // trimmed
};

namespace connectors {

// The search reply: a compact JSON array (off_in_project first), or the
// no-match text.
std::string render_matches(const std::vector<proto::ConnectorMatch>& matches, const ConnectorRunState& state);

// The checked ids and reason of a suggestion, or the message error.
ToolResult<Suggestion> validate_suggestion(const SuggestConnectorsArgs& args, size_t max_suggestions);

// Shows the card and acts on the answer: "answered: {}" or the denial text
// (the session's checkpoint removed), a PAUSED_MARKER error (event published,
// "ask" checkpoint written under `checkpoint_root`), or "{tool}: ..." errors.
// `card_arguments` travel only in the paused-call event.
boost::asio::awaitable<ToolResult<std::string>> ask_card_and_pause(
    std::shared_ptr<manager::WorkspaceManagerClient> client, proto::AskUserRequest request, std::string session_id,
    std::string assistant_message_id, std::string user_message_id, std::string tool_name, std::string card_arguments,
    std::filesystem::path checkpoint_root);

}  // namespace connectors

class SearchConnectorsTool {
 public:
  static constexpr std::string_view kName = "search_connectors";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kShared = true;  // calls take the gate shared
  using Args = SearchConnectorsArgs;

  // The request names the turn by its session and assistant message ids.
  SearchConnectorsTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                       std::string assistant_message_id, std::shared_ptr<const ConnectorRunState> state)
      : client_(std::move(client)),
        session_id_(std::move(session_id)),
        assistant_message_id_(std::move(assistant_message_id)),
        state_(std::move(state)) {}

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string session_id_;
  std::string assistant_message_id_;
  std::shared_ptr<const ConnectorRunState> state_;
};

class SuggestConnectorsTool {
 public:
  static constexpr std::string_view kName = "suggest_connectors";
  static constexpr bool kCanPauseOrDeny = true;  // its card
  using Args = SuggestConnectorsArgs;

  // `max_suggestions`: 10 for an onboarding session, else 3.
  SuggestConnectorsTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id,
                        std::string assistant_message_id, std::string user_message_id, size_t max_suggestions,
                        std::filesystem::path checkpoint_root);

  static Result<Args> parse_args(const json::Json& record);
  std::string_view description() const { return description_; }
  nlohmann::ordered_json parameters() const;
  size_t schema_key() const { return max_suggestions_; }  // all parameters() reads
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string session_id_;
  std::string assistant_message_id_;
  std::string user_message_id_;
  size_t max_suggestions_;
  std::filesystem::path checkpoint_root_;
  std::string description_;
};

}  // namespace tolvo::agent::tools::actions

#endif  // TOLVO_SRC_AGENT_TOOLS_ACTIONS_CONNECTORS_H_
