/*
 * Answers lookups in a catalog of connected actions, by exact provider and name or by keyword, and
 * returns Markdown text. parse_text turns JSON into arguments; reply() then sends `select` through
 * normalize_requests, by_provider and render_response, and `query` through render_query, joining
 * both texts when a call has both. Keyword search runs on a SearchTexts, which holds split and
 * lower-cased texts but points back to the catalog's actions, so the catalog must outlive it and
 * stay unchanged. The tool builds it once, when a search first needs it. A name that is not found
 * yields reply text with hints, while malformed or empty requests become errors.
 */
#include "src/agent/tools/actions/tool_search.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/base/utf8.h"
#include "src/agent/tools/integrations/schema_render.h"

namespace tolvo::agent::tools::actions {
namespace tool_search {
namespace {

using integrations::actions::kInternalPrefix;
using json::OrderedJson;

// Measured in bytes and tested before an action is rendered, not after, so a reply can pass this
// size by the length of one rendering and whatever is appended later.
constexpr size_t kReplyLimit = 24576;
constexpr size_t kMaxHits = 10;
constexpr size_t kFullRenderings = 3;
constexpr size_t kSummaryChars = 120;
constexpr size_t kMaxSuggestions = 5;
constexpr size_t kMaxSelect = 20;
constexpr int kReturnsDepth = 6;
constexpr size_t kReturnsLength = 6000;

// The templates with `{}` go through fmt::runtime, so the compiler does not check them. A
// placeholder without a matching argument makes fmt throw at run time, and a literal brace has to
// be doubled.
constexpr std::string_view kNotConnected = "`{}` is not connected. Connected providers: {}.";
constexpr std::string_view kNothingInProvider =
    "Nothing in `{}` matches \"{}\". Its actions: {}. `select` one, or drop `provider` to search everything.";
constexpr std::string_view kProviderActions = "`{}` actions: {}. `select` the ones you need.";
constexpr std::string_view kNoMatch =
    "No action matches \"{}\". Connected providers: {}. Try other keywords, or `select` a name listed in `run_tool`.";
constexpr std::string_view kOtherMatches = "Other matches (`select` any of these to get their inputs):\n";
constexpr std::string_view kLimitNotice =
    "_Response limit reached. Not rendered: {}. Ask for them in a follow-up tool_search call._\n\n";
constexpr std::string_view kClosestNames =
    " Closest names in `{}`: {}. Use the name exactly as `run_tool` lists it.\n\n";
constexpr std::string_view kNoSuchName =
    " `{}` has no action with that name. Use a name exactly as `run_tool` lists it, or search with `query`.\n\n";
constexpr std::string_view kFlowCatalogHint =
    " `mcp-` flow-catalog tools have no schema here: use `flows` `action=catalog` with `providers: [\"{}/{}\"]`.\n\n";
constexpr std::string_view kProviderNotConnected = " `{}` is not connected.\n\n";
constexpr std::string_view kConnectedBlock =
    "Connected providers: {}. Flow-catalog `mcp-<id>` tools and flow nodes (HTTP, CODE, WEBFETCH, …) are in `flows` "
    "`action=catalog`. Don't look these providers up again.\n\n";
constexpr std::string_view kSelectTooMany = "select max is {} per call; got {}";
constexpr std::string_view kSelectBlank = "each selected action requires non-empty provider and name";

// The map is opened on the first call and kept for the life of the process. C++ guarantees that
// initialising a local static is thread-safe, so concurrent first calls open it once.
const UCaseMap* case_map() {
  static const UCaseMap* map = [] {
    UErrorCode error = U_ZERO_ERROR;
    return ucasemap_open("", U_FOLD_CASE_DEFAULT, &error);
  }();
  return map;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Folds ASCII letters only, unlike lower(), so two names that differ in the case of a non-ASCII
// letter do not compare equal here.
bool ascii_iequal(std::string_view a, std::string_view b) { return a.size() == b.size() && utf8::ascii_lower(a) == utf8::ascii_lower(b); }

// "__internal_x" -> "x"; the remainder may be empty.
std::string strip_internal(std::string s) {
  if (s.size() >= kInternalPrefix.size() && s.starts_with(kInternalPrefix)) s.erase(0, kInternalPrefix.size());
  return s;
}

// Below three bytes only equality counts, since a short prefix would hit too much: "id" matches
// "id" but not "identity". From three bytes on, either side may be the prefix, so "issue" and
// "issues" match both ways round.
bool token_matches(std::string_view token, std::string_view word) {
  if (token == word) return true;
  if (token.size() < 3 || word.size() < 3) return false;
  return word.starts_with(token) || token.starts_with(word);
}

bool any_matches(std::string_view token, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& w) { return token_matches(token, w); });
}

// A scored candidate of one search.
struct Hit {
  const proto::Action* action;
  int score;
};

// Keeps the first sentence of the first line. "Creates an issue. Needs a project." becomes
// "Creates an issue", because the cut falls before the full stop. Text with neither ". " nor a
// newline is kept whole, up to the length limit.
std::string summary_of(std::string_view description) {
  std::string_view s = utf8::trim(description);
  if (size_t stop = s.find(". "); stop != std::string_view::npos) s = s.substr(0, stop);
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) {
    s = s.substr(0, nl);
    // A Windows line ending leaves its carriage return in front of the newline that was just cut
    // off.
    if (s.ends_with('\r')) s.remove_suffix(1);
  }
  s = utf8::trim(s);
  // The end is trimmed again after the cut so that no space is left in front of the ellipsis.
  if (utf8::char_count(s) > kSummaryChars) return std::string(utf8::trim_end(utf8::first_chars(s, kSummaryChars))) + "…";
  return std::string(s);
}

std::string names_text(const std::vector<proto::Action>& list) {
  if (list.empty()) return "none listed";
  std::vector<std::string> names;
  for (const proto::Action& a : list) names.push_back(fmt::format("`{}`", a.name()));
  return fmt::format("{}", fmt::join(names, ", "));
}

// The candidates with a score of at least 1, in candidate order.
std::vector<Hit> score(std::span<const SearchTexts::Action> candidates, const std::vector<std::string>& tokens) {
  // Scores add up over all tokens, and a token repeated in the query counts again each time.
  // `named` is overwritten for each token: its first pass has to finish before the second, because
  // the weight of a name match depends on how many candidates matched.
  std::vector<int> scores(candidates.size(), 0);
  std::vector<char> named(candidates.size());
  for (const std::string& token : tokens) {
    size_t count = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      named[i] = any_matches(token, candidates[i].name_words);
      count += named[i];
    }
    // A token found in many names says little about which action is meant, so its name match drops
    // from 3 points to 1. With 12 candidates, 4 matches are common (16 > 12) and 3 are not (12 >
    // 12 fails). The minimum of 3 keeps a small candidate list from marking every match as common.
    const bool common = count >= 3 && 4 * count > candidates.size();
    for (size_t i = 0; i < candidates.size(); ++i) {
      const SearchTexts::Action& c = candidates[i];
      if (named[i]) scores[i] += common ? 1 : 3;
      if (any_matches(token, *c.provider_words)) scores[i] += 2;
      // A plain substring test, so "port" also scores on "report". It relies on both sides being
      // lower-cased: the tokens by words(), the description by the SearchTexts constructor.
      if (c.description.find(token) != std::string::npos) scores[i] += 1;
    }
  }
  std::vector<Hit> hits;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (scores[i] > 0) hits.push_back({candidates[i].action, scores[i]});
  }
  return hits;
}

}  // namespace

// Pure ASCII text skips ICU. Other text goes through ICU's full case mapping, which can change the
// byte length, so the result may be longer or shorter than the input.
std::string lower(std::string_view text) {
  if (is_ascii(text)) return utf8::ascii_lower(text);
  std::string out(text.size() + 16, '\0');
  UErrorCode error = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &error);
  // On overflow ICU returns the length it needs, so the second call gets a buffer of exactly that
  // size. The missing room for a terminator only raises a warning, which U_FAILURE does not count
  // as an error.
  if (error == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    error = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(case_map(), out.data(), n, text.data(), static_cast<int32_t>(text.size()), &error);
  }
  // If ICU still fails, the ASCII letters are lowered and the function returns a usable string
  // instead of an error.
  if (U_FAILURE(error)) return utf8::ascii_lower(text);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Splits at characters that are neither letters nor digits, and at an upper-case letter that
// follows a lower-case letter or an ASCII digit. "createIssue" gives "create" and "issue",
// "v2Beta" gives "v2" and "beta", but "HTTPServer" stays "httpserver" because no lower-case letter
// precedes the S. Empty words are not produced.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool after_lower = false;
  auto flush = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it must be cleared before the next word is
    // collected.
    current.clear();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = utf8::decode(text, &pos);
    bool word_char, upper, lower_case;
    if (c < 0x80) {
      upper = c >= 'A' && c <= 'Z';
      lower_case = c >= 'a' && c <= 'z';
      word_char = upper || lower_case || (c >= '0' && c <= '9');
    } else {
      const int8_t type = u_charType(static_cast<UChar32>(c));
      word_char = u_isUAlphabetic(static_cast<UChar32>(c)) || type == U_DECIMAL_DIGIT_NUMBER ||
                  type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
      upper = u_isUUppercase(static_cast<UChar32>(c));
      lower_case = u_isULowercase(static_cast<UChar32>(c));
    }
    if (!word_char) {
      flush();
      after_lower = false;
      continue;
    }
    // Must run before the letter is appended, so that the capital starts the new word instead of
    // ending the old one.
    if (upper && after_lower) flush();
    if (c < 0x80) {
      current += static_cast<char>(upper ? c - 'A' + 'a' : c);
    } else {
      current += lower(text.substr(start, pos - start));
    }
    after_lower = lower_case || (c >= '0' && c <= '9');
  }
  flush();
  return out;
}

std::string render_action(const proto::Action& action) {
  std::string out = fmt::format("## {}/{}\n", action.provider(), action.name());
  if (std::string_view d = utf8::trim(action.description()); !d.empty()) {
    out += d;
    out += "\n";
  }
  integrations::schema_render::write_skill_input_section(out, action.input_schema());
  integrations::schema_render::write_skill_returns_section(out, action.name(), action.output_schema(), kReturnsDepth,
                                                           kReturnsLength);
  return out;
}

// Ranks the provider's actions by how many pieces of the wanted name occur in theirs.
// "create-new-issue" gives "create", "new" and "issue", so `create-issue` counts 2 and
// `list-issues` counts 1. Camel case is not split here, and an unknown provider or a name without
// a usable piece gives an empty list.
std::vector<std::string> suggest_names(const ProviderIndex& index, std::string_view provider, std::string_view name) {
  auto entry = index.find(lower(provider));
  if (entry == index.end()) return {};
  const std::string lowered = lower(name);
  // These views point into `lowered`, which must stay unchanged while they are in use.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= lowered.size(); ++i) {
    // The loop runs one step past the end so that the last piece is closed as if a separator
    // followed it.
    if (i == lowered.size() || lowered[i] == '-' || lowered[i] == '_' || lowered[i] == ' ' || lowered[i] == '.') {
      if (i - start >= 3) pieces.push_back(std::string_view(lowered).substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<std::pair<int, const proto::Action*>> scored;
  for (const auto& [key, action] : entry->second) {
    const std::string action_name = lower(action.name());
    int n = 0;
    for (std::string_view p : pieces) n += action_name.find(p) != std::string::npos;
    if (n > 0) scored.emplace_back(n, &action);
  }
  // More matching pieces come first, and equal counts are ordered by name, so the five names kept
  // do not depend on the map's order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->name() < b.second->name();
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < kMaxSuggestions; ++i) {
    out.push_back(fmt::format("`{}`", scored[i].second->name()));
  }
  return out;
}

// Does the splitting and lower-casing once so that each search only compares. Every record points
// to its action in the catalog and to a provider word list shared by all actions of that provider;
// neither is copied.
SearchTexts::SearchTexts(const ActionCatalog& catalog) : catalog_(&catalog) {
  for (const auto& entry : catalog) {
    const size_t begin = actions_.size();
    for (const proto::Action& a : entry.second) {
      auto [it, fresh] = provider_words_.try_emplace(a.provider());
      if (fresh) it->second = words(a.provider());
      actions_.push_back({&a, words(a.name()), &it->second, lower(a.description())});
    }
    // Actions of one catalog entry lie next to each other, so a begin and end index (end excluded)
    // is enough for of() to hand out a provider's slice without copying.
    ranges_.emplace(entry.first, std::make_pair(begin, actions_.size()));
  }
}

std::span<const SearchTexts::Action> SearchTexts::of(const ActionCatalog::value_type& key) const {
  auto it = ranges_.find(key.first);
  if (it == ranges_.end()) return {};
  return std::span<const Action>(actions_).subspan(it->second.first, it->second.second - it->second.first);
}

// Builds the search texts for this one call, which processes the entire catalog. Callers that
// search repeatedly should keep a SearchTexts and use the other overload.
std::string render_query(std::string_view query, const ActionCatalog& catalog,
                         const std::vector<std::string>& connected, const std::optional<std::string>& filter) {
  return render_query(query, SearchTexts(catalog), connected, filter);
}

std::string render_query(std::string_view query, const SearchTexts& texts, const std::vector<std::string>& connected,
                         const std::optional<std::string>& filter) {
  const std::string connected_text = fmt::format("{}", fmt::join(connected, ", "));
  const ActionCatalog::value_type* only = nullptr;
  if (filter) {
    // The filter is compared without regard to ASCII case, and messages then use the catalog's
    // spelling. A filter that matches no entry ends the call here instead of widening the search
    // to all providers.
    for (const auto& entry : texts.catalog()) {
      if (ascii_iequal(entry.first, *filter)) {
        only = &entry;
        break;
      }
    }
    if (only == nullptr) return fmt::format(fmt::runtime(kNotConnected), *filter, connected_text);
  }

  std::vector<std::string> tokens;
  for (std::string& t : words(query)) {
    // Single ASCII letters and digits are dropped as too vague. The size is in bytes, so a word of
    // one non-ASCII character still passes.
    if (t.size() >= 2) tokens.push_back(std::move(t));
  }

  std::vector<Hit> hits;
  if (!tokens.empty()) {
    hits = score(only != nullptr ? texts.of(*only) : texts.all(), tokens);
    // Provider and name break ties, so equal scores give the same order whatever the catalog's
    // order, and the cut to ten hits is repeatable.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.action->provider() != b.action->provider()) return a.action->provider() < b.action->provider();
      return a.action->name() < b.action->name();
    });
    if (hits.size() > kMaxHits) hits.resize(kMaxHits);
  }

  // Also reached when the query had no usable token. With a provider, an empty query is a request
  // to list its actions, while a non-empty one is reported as unmatched.
  if (hits.empty()) {
    if (only != nullptr) {
      if (query.empty()) return fmt::format(fmt::runtime(kProviderActions), only->first, names_text(only->second));
      return fmt::format(fmt::runtime(kNothingInProvider), only->first, query, names_text(only->second));
    }
    return fmt::format(fmt::runtime(kNoMatch), query, connected_text);
  }

  std::string reply;
  std::vector<std::string> others;
  for (size_t i = 0; i < hits.size(); ++i) {
    const proto::Action& a = *hits[i].action;
    // Normally the top three hits are shown with their schemas. If the first rendering already
    // reaches the limit, the second and third drop to one-line entries in `others`, so no kept hit
    // disappears from the reply.
    if (i < kFullRenderings && reply.size() < kReplyLimit) {
      reply += render_action(a);
      reply += "\n";
      continue;
    }
    const std::string summary = summary_of(a.description());
    others.push_back(summary.empty() ? fmt::format("- {}/{}", a.provider(), a.name())
                                     : fmt::format("- {}/{} — {}", a.provider(), a.name(), summary));
  }
  if (!others.empty()) reply += fmt::format("{}{}", kOtherMatches, fmt::join(others, "\n"));
  return std::string(utf8::trim_end(reply));
}

// Trims the entries, strips the internal prefix and removes repeats, keeping first-seen order and
// spelling. The limit is tested on the raw list, so 21 copies of one action are refused even
// though one would remain.
ToolResult<std::vector<SelectionRequest>> normalize_requests(const std::vector<SelectionRequest>& select) {
  if (select.size() > kMaxSelect) {
    return std::unexpected(ToolError::msg(fmt::format(fmt::runtime(kSelectTooMany), kMaxSelect, select.size())));
  }
  std::vector<SelectionRequest> out;
  std::set<std::string> seen;
  for (const SelectionRequest& entry : select) {
    std::string provider = strip_internal(std::string(utf8::trim(entry.provider)));
    std::string name(utf8::trim(entry.name));
    // Tested after stripping, so a provider made up of the internal prefix alone counts as blank.
    // One blank entry rejects the whole call.
    if (provider.empty() || name.empty()) return std::unexpected(ToolError::msg(std::string(kSelectBlank)));
    if (!seen.insert(fmt::format("{}::{}", lower(provider), lower(name))).second) continue;
    out.push_back({std::move(provider), std::move(name)});
  }
  return out;
}

// Expects requests from normalize_requests and an index whose keys went through lower(), because
// lookups lower only the requested side. Found actions come first in request order, then the names
// left out for size, then the misses, which are added whatever the length.
std::string render_response(const std::vector<SelectionRequest>& requests, const ProviderIndex& index,
                            const std::vector<std::string>& connected) {
  std::string reply;
  std::vector<std::string> not_rendered;
  std::vector<const SelectionRequest*> missing;
  for (const SelectionRequest& r : requests) {
    const proto::Action* found = nullptr;
    if (auto p = index.find(lower(r.provider)); p != index.end()) {
      if (auto a = p->second.find(lower(r.name)); a != p->second.end()) found = &a->second;
    }
    if (found == nullptr) {
      missing.push_back(&r);
    } else if (reply.size() < kReplyLimit) {
      reply += render_action(*found);
    } else {
      not_rendered.push_back(fmt::format("{}/{}", r.provider, r.name));
    }
  }
  if (!not_rendered.empty()) reply += fmt::format(fmt::runtime(kLimitNotice), fmt::join(not_rendered, ", "));
  bool block = false;
  for (const SelectionRequest* r : missing) {
    reply += fmt::format("## {}/{}\n\nNot found.", r->provider, r->name);
    auto p = index.find(lower(r->provider));
    // With actions in the index the provider is right and only the name is wrong, so the hint
    // concerns names. An absent provider, or one with an empty entry, falls through to the
    // provider hints below.
    if (p != index.end() && !p->second.empty()) {
      const std::vector<std::string> names = suggest_names(index, r->provider, r->name);
      reply += names.empty() ? fmt::format(fmt::runtime(kNoSuchName), r->provider)
                             : fmt::format(fmt::runtime(kClosestNames), r->provider, fmt::join(names, ", "));
    } else if (lower(r->provider).starts_with("mcp-")) {
      reply += fmt::format(fmt::runtime(kFlowCatalogHint), r->provider, r->name);
      block = true;
    } else {
      reply += fmt::format(fmt::runtime(kProviderNotConnected), r->provider);
      block = true;
    }
  }
  // The list of connected providers is added once at the end, however many entries missed their
  // provider.
  if (block) reply += fmt::format(fmt::runtime(kConnectedBlock), fmt::join(connected, ", "));
  return std::string(utf8::trim_end(reply));
}

}  // namespace tool_search

namespace {

constexpr std::string_view kDescription =
    "Find connected integration and MCP actions and get their input fields and return type. `select` looks up exact "
    "actions — put every action you are about to use in ONE call (up to 20, across providers). `query` searches "
    "action names and descriptions by keywords when you don't know the name; pass `provider` with it when you know "
    "which service has the action. Needed before `run_tool` unless the action's inputs are already in this "
    "conversation, and before wiring ACTION nodes in a flow. Lookup only — this does not run anything. Flow-catalog "
    "`mcp-<id>` tools and flow node types (HTTP, CODE) are in `flows` `action=catalog`.";
constexpr std::string_view kSelectDescription =
    "Exact actions to look up, all in one call (max 20). Entries may span providers.";
constexpr std::string_view kSelectProviderDescription =
    "Connected provider, as listed in `run_tool` (an integration or `mcp_<server>`).";
constexpr std::string_view kSelectNameDescription = "Action name exactly as listed in `run_tool` (e.g. post-message).";
constexpr std::string_view kQueryDescription =
    "Keywords to search action names and descriptions, e.g. \"create issue\". Returns the best matches; the top ones "
    "with their schemas.";
constexpr std::string_view kProviderDescription =
    "Limits `query` to this provider (an integration or `mcp_<server>`). Pass it whenever you know the service, e.g. a "
    "tagged connection. Alone, it lists the provider's action names.";
constexpr std::string_view kNothingToDo = "pass `select` (exact actions) or `query` (keywords)";

std::vector<std::string> provider_list(const tool_search::ActionCatalog& catalog) {
  std::vector<std::string> out;
  for (const auto& entry : catalog) out.push_back(entry.first);
  return out;
}

}  // namespace

// The lazy state sits behind a shared pointer because a std::once_flag can be neither copied nor
// moved.
ToolSearchTool::ToolSearchTool(integrations::actions::SharedCatalog catalog)
    : catalog_(std::move(catalog)), lazy_(std::make_shared<Lazy>()) {}

// Concurrent first callers wait until one of them has built the texts. If building throws,
// call_once leaves the flag unset and a later call tries again.
const tool_search::SearchTexts& ToolSearchTool::texts() const {
  std::call_once(lazy_->once, [this] { lazy_->texts = std::make_unique<const tool_search::SearchTexts>(*catalog_); });
  return *lazy_->texts;
}

Result<ToolSearchArgs> ToolSearchTool::parse_text(std::string_view arguments) {
  ToolSearchArgs args;
  // A bare `null` means no arguments. It parses successfully, and reply() is what rejects a call
  // that asks for nothing.
  if (utf8::trim(arguments) == "null") return args;
  Result<json::Json> parsed = json::parse_unique(arguments);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_object()) return fail("invalid type: expected a map");
  const json::Json& record = *parsed;
  // `actions` is accepted as another name for `select`. Giving both is an error even if one of
  // them is null, since only the presence of the keys is tested.
  if (record.contains("select") && record.contains("actions")) return fail("duplicate field `select`");
  const char* select_key = record.contains("actions") ? "actions" : "select";
  // A null list counts as absent and leaves `select` empty.
  if (auto it = record.find(select_key); it != record.end() && !it->is_null()) {
    if (!it->is_array()) return fail(fmt::format("invalid type: expected a sequence for field `{}`", select_key));
    for (const json::Json& entry : *it) {
      if (!entry.is_object()) return fail("invalid type: expected a map for an entry of `select`");
      Result<std::string> provider = json::required_string(entry, "provider");
      if (!provider) return std::unexpected(std::move(provider.error()));
      Result<std::string> name = json::required_string(entry, "name");
      if (!name) return std::unexpected(std::move(name.error()));
      args.select.push_back({std::move(*provider), std::move(*name)});
    }
  }
  Result<std::optional<std::string>> query = json::optional_string(record, "query");
  if (!query) return std::unexpected(std::move(query.error()));
  Result<std::optional<std::string>> provider = json::optional_string(record, "provider");
  if (!provider) return std::unexpected(std::move(provider.error()));
  args.query = std::move(*query);
  args.provider = std::move(*provider);
  return args;
}

std::string_view ToolSearchTool::description() const { return kDescription; }

nlohmann::ordered_json ToolSearchTool::parameters() const {
  using json::OrderedJson;
  const std::vector<std::string> providers = provider_list(*catalog_);
  OrderedJson item_properties = OrderedJson::object();
  item_properties["provider"] = {{"type", "string"}, {"enum", providers}, {"description", kSelectProviderDescription}};
  item_properties["name"] = {{"type", "string"}, {"description", kSelectNameDescription}};
  OrderedJson items = OrderedJson::object();
  items["type"] = "object";
  items["properties"] = std::move(item_properties);
  // A braced list of plain strings becomes a JSON array. The lists of pairs above become objects,
  // because each of their elements has two parts and starts with a string.
  items["required"] = {"provider", "name"};
  OrderedJson select = OrderedJson::object();
  select["type"] = "array";
  select["description"] = kSelectDescription;
  // Has to agree with kMaxSelect, which normalize_requests enforces, and with the number given in
  // the description texts.
  select["maxItems"] = 20;
  select["items"] = std::move(items);
  OrderedJson properties = OrderedJson::object();
  properties["select"] = std::move(select);
  properties["query"] = {{"type", "string"}, {"description", kQueryDescription}};
  properties["provider"] = {{"type", "string"}, {"enum", providers}, {"description", kProviderDescription}};
  // No top-level `required` is set because any one of the three fields may be missing; reply()
  // checks that at least one usable request remains.
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  return schema;
}

// Copies only the providers that the requests name, which avoids duplicating the whole catalog on
// each call. Requests must already be trimmed and stripped of the prefix, or their provider will
// not match a key.
tool_search::ProviderIndex ToolSearchTool::by_provider(const std::vector<tool_search::SelectionRequest>& requests) const {
  tool_search::ProviderIndex index;
  for (const auto& [key, list] : *catalog_) {
    const bool named = std::any_of(requests.begin(), requests.end(), [&](const tool_search::SelectionRequest& r) {
      return tool_search::ascii_iequal(key, r.provider);
    });
    if (!named) continue;
    std::map<std::string, proto::Action>& entry = index[tool_search::lower(key)];
    // If two catalog keys become equal once lowered, the later one replaces the earlier instead of
    // mixing their actions. Likewise, the last of several actions with the same lowered name wins.
    entry.clear();
    for (const proto::Action& a : list) entry[tool_search::lower(a.name())] = a;
  }
  return index;
}

// `select` is answered first and a query result is appended after a blank line, each part with its
// own size limit. An invalid `select` fails the call even if the query is good. Without a query,
// `provider` matters only when `select` is empty, and then lists that provider's actions.
ToolResult<std::string> ToolSearchTool::reply(const Args& args) const {
  const std::vector<std::string> connected = provider_list(*catalog_);
  const std::string query(args.query ? utf8::trim(*args.query) : std::string_view());
  std::optional<std::string> filter;
  if (args.provider) {
    std::string trimmed(utf8::trim(*args.provider));
    if (!trimmed.empty()) filter = tool_search::strip_internal(std::move(trimmed));
  }
  if (!args.select.empty()) {
    ToolResult<std::vector<tool_search::SelectionRequest>> requests = tool_search::normalize_requests(args.select);
    if (!requests) return std::unexpected(std::move(requests.error()));
    std::string out = tool_search::render_response(*requests, by_provider(*requests), connected);
    if (!query.empty()) out += "\n\n" + tool_search::render_query(query, texts(), connected, filter);
    return out;
  }
  if (!query.empty() || filter) return tool_search::render_query(query, texts(), connected, filter);
  return std::unexpected(ToolError::msg(std::string(kNothingToDo)));
}

// The arguments are taken by value so that they live in the coroutine frame, since the body does
// not start until the awaitable is awaited. The tool itself must stay alive until then. Nothing is
// awaited inside, so the lookup runs in one go on the executor's thread.
boost::asio::awaitable<ToolResult<std::string>> ToolSearchTool::call(const llm::ToolContext&, Args args) const {
  co_return reply(args);
}

}  // namespace tolvo::agent::tools::actions
