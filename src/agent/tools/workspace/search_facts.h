// The `search_memory` tool: looks up what the workspace remembers from past
// conversations (SearchFacts, with the run's session id) and lists the facts
// in the manager's order, each with its score when it has one. The query and
// the limit go as the model wrote them; the manager applies the limit and
// its default. Facts are other people's words: relayed with every 0x01
// byte replaced by U+FFFD.
//
// The runner builds one SearchFactsTool per run (child runs too); const and
// shared by the run's calls (Gated takes the gate shared, so several
// searches of one reply run at once).
#ifndef TOLVO_SRC_AGENT_TOOLS_WORKSPACE_SEARCH_FACTS_H_
#define TOLVO_SRC_AGENT_TOOLS_WORKSPACE_SEARCH_FACTS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "proto/proto.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::manager {
class WorkspaceManagerClient;
}

namespace tolvo::agent::tools::workspace {

struct SearchFactsArgs {
  std::string query;
  std::optional<int32_t> limit;
};

namespace search_facts {

// "No memories found.", or one "{n}. {fact}[ (score: {:.4})]" line per result.
std::string format_facts(const proto::SearchFactsResponse& reply);

}  // namespace search_facts

class SearchFactsTool {
 public:
  static constexpr std::string_view kName = "search_memory";
  static constexpr bool kFixedSchema = true;  // parameters() reads nothing of the tool
  static constexpr bool kShared = true;  // calls take the gate shared
  using Args = SearchFactsArgs;

  SearchFactsTool(std::shared_ptr<manager::WorkspaceManagerClient> client, std::string session_id);

  // An object, or an array of the fields in order (query, limit).
  static Result<Args> parse_text(std::string_view text);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

 private:
  std::shared_ptr<manager::WorkspaceManagerClient> client_;
  std::string session_id_;
};

}  // namespace tolvo::agent::tools::workspace

#endif  // TOLVO_SRC_AGENT_TOOLS_WORKSPACE_SEARCH_FACTS_H_
