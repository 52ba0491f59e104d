// The `tool_search` tool and the search and rendering of actions it and
// run_tool share: one action in full (render_action), the closest names of a
// provider (suggest_names), the keyword tokeniser (words) and the keyword
// search with its reply (render_query).
//
// The tool reads only the run's ActionCatalog, shared read-only; it makes no
// remote call. Registered as Gated<ToolSearchTool> (shared access) when the
// run's catalog has a provider. Pure functions and a const tool whose search
// texts are made once (std::call_once); thread-safe.
#ifndef TOLVO_SRC_AGENT_TOOLS_ACTIONS_TOOL_SEARCH_H_
#define TOLVO_SRC_AGENT_TOOLS_ACTIONS_TOOL_SEARCH_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/json/strict.h"
#include "lib/llm/tool.h"
#include "src/agent/tools/integrations/actions.h"
#include "src/agent/tools/tool_error.h"

namespace tolvo::agent::tools::actions {

namespace tool_search {

using integrations::actions::ActionCatalog;

// Lower-cased provider -> lower-cased action name -> the action.
using ProviderIndex = std::map<std::string, std::map<std::string, proto::Action>>;

// One `select` entry after normalisation, texts as written (trimmed).
struct SelectionRequest {
  std::string provider;
  std::string name;
  friend bool operator==(const SelectionRequest&, const SelectionRequest&) = default;
};

// Full Unicode lower-casing (one character may become several).
std::string lower(std::string_view text);

// The lower-case tokens of `text`: split at characters that are neither
// alphabetic nor numeric, and before an upper-case letter that follows a
// lower-case letter or an ASCII digit.
std::vector<std::string> words(std::string_view text);

// "## provider/name", the description, the Input and the Returns sections.
std::string render_action(const proto::Action& action);

// Up to five "`name`" of `provider` in `index` that share pieces of `name`.
std::vector<std::string> suggest_names(const ProviderIndex& index, std::string_view provider, std::string_view name);

// The lowered texts the keyword search reads, made once per catalog: per
// action its name words and lower-cased description, per provider field its
// words. Holds pointers into `catalog`, which must outlive it. Immutable.
class SearchTexts {
 public:
  explicit SearchTexts(const ActionCatalog& catalog);

  struct Action {
    const proto::Action* action;
    std::vector<std::string> name_words;
    const std::vector<std::string>* provider_words;
    std::string description;
  };

  const ActionCatalog& catalog() const { return *catalog_; }
  // The actions of `key`'s catalog entry (`key` from catalog()), in list order.
  std::span<const Action> of(const ActionCatalog::value_type& key) const;
  // Every action: providers in key order, each provider's in list order.
  std::span<const Action> all() const { return actions_; }

 private:
  const ActionCatalog* catalog_;
  std::map<std::string, std::vector<std::string>> provider_words_;
  std::vector<Action> actions_;
  std::map<std::string_view, std::pair<size_t, size_t>> ranges_;  // catalog key -> [begin, end)
};

// The keyword search over `texts`' catalog (limited to `filter`'s provider
// when given) and its reply. `query` is trimmed; `connected` is only printed.
std::string render_query(std::string_view query, const SearchTexts& texts, const std::vector<std::string>& connected,
                         const std::optional<std::string>& filter);

// The same over `catalog`, its texts made for this one call.
std::string render_query(std::string_view query, const ActionCatalog& catalog,
                         const std::vector<std::string>& connected, const std::optional<std::string>& filter);

// The `select` entries de-duplicated (case-insensitively), or the message error.
ToolResult<std::vector<SelectionRequest>> normalize_requests(const std::vector<SelectionRequest>& select);

// The lookup reply of `requests` against `index`.
std::string render_response(const std::vector<SelectionRequest>& requests, const ProviderIndex& index,
                            const std::vector<std::string>& connected);

}  // namespace tool_search

struct ToolSearchArgs {
  std::vector<tool_search::SelectionRequest> select;  // raw entries; `actions` is accepted for `select`
  std::optional<std::string> query;
  std::optional<std::string> provider;
};

class ToolSearchTool {
 public:
  static constexpr std::string_view kName = "tool_search";
  static constexpr bool kShared = true;  // calls take the gate shared
  using Args = ToolSearchArgs;

  // Copies share the catalog and its search texts, made at the first query.
  explicit ToolSearchTool(integrations::actions::SharedCatalog catalog);

  // Duplicate keys anywhere, `select` with `actions`, and entries without
  // `provider` or `name` fail here, naming the field.
  static Result<Args> parse_text(std::string_view arguments);
  std::string_view description() const;
  nlohmann::ordered_json parameters() const;
  boost::asio::awaitable<ToolResult<std::string>> call(const llm::ToolContext& ctx, Args args) const;

  // The index of the catalog's providers that `requests` name (ASCII case ignored).
  tool_search::ProviderIndex by_provider(const std::vector<tool_search::SelectionRequest>& requests) const;

  // What a call replies (the body of call()).
  ToolResult<std::string> reply(const Args& args) const;

 private:
  const tool_search::SearchTexts& texts() const;

  struct Lazy {
    std::once_flag once;
    std::unique_ptr<const tool_search::SearchTexts> texts;
  };
  integrations::actions::SharedCatalog catalog_;
  std::shared_ptr<Lazy> lazy_;
};

}  // namespace tolvo::agent::tools::actions

#endif  // TOLVO_SRC_AGENT_TOOLS_ACTIONS_TOOL_SEARCH_H_
