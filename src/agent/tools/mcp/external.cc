/*
 * Turns the JSON list of MCP servers from the settings into typed configs, and later fills
 * `${NAME}` references in them from the host environment. Parsing makes one pass that builds the
 * JSON tree and notes byte positions and repeated keys, which the tree itself does not keep; a
 * per-entry reader then checks fields and uses those notes to place its faults. Loading from
 * settings logs a fault and yields an empty list, whereas resolving returns the fault to the
 * caller. References stay as text until an entry is resolved, and withheld host variables look
 * unset at that point.
 */
#include "src/agent/tools/mcp/external.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/utf8.h"
#include "lib/runtime/deadline.h"
#include "lib/json/depth.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::mcp {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kTarget = "tolvo::agent::tools::mcp::external";
constexpr std::string_view kEnvDidNotParse = "MCP_SERVERS_JSON did not parse as a server list; ignoring";
constexpr std::string_view kInvalidReference = "invalid MCP environment reference";
// The trailing space is part of the prefix. Both the header builder and `expand` use this
// constant, so a header built from a token is recognised when its reference is expanded later.
constexpr std::string_view kBearer = "Bearer ";

// Variables that hold this host's own credentials: never sent to a server.
constexpr std::array<std::string_view, 6> kHostSecrets = {
    "WORKSPACE_TOKEN",   "LITELLM_API_KEY",   "OPENAI_API_KEY",
    "AGENT_SENTRY_DSN",  "BROWSER_MCP_TOKEN", "COMPUTER_MCP_TOKEN",
};

// A char iterator that tells how many bytes the JSON reader has taken, so
// that faults found after parsing still carry a position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // Copies share the caller's counter through the pointer, so the count survives the reader moving
  // or copying the iterator. The counter must outlive the parse.
  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Compares positions only; the end iterator is never advanced, so the shared counter reflects
  // the begin side.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* taken_ = nullptr;
};

// Where each entry and each of its keys ended, and its repeated keys.
struct EntryMarks {
  std::size_t end = 0;
  // Byte count just after the key's value, not after the key. For a repeated key the last value's
  // end stays.
  std::map<std::string, std::size_t, std::less<>> key_end;
  std::vector<std::string> repeated;  // in order of repetition
};

struct ListMarks {
  std::size_t end = 0;
  // Element i describes list element i, including elements that are not objects;
  // `parse_server_list` indexes both with the same i.
  std::vector<EntryMarks> entries;
};

std::string at(std::string_view text, std::size_t offset) {
  // A reader can count the end of input as one more character, which would put the offset past the
  // text.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("at line {} column {}", line, offset - line_start);
}

// The reader's own description of a syntax error, without its quote of the
// text last read.
std::string syntax_fault(const Json::parse_error& e) {
  std::string_view what = e.what();
  // The first ": " ends the library's exception id and its own position; the caller appends a
  // position from `at` instead.
  if (const auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  if (const auto quote = what.find("; last read"); quote != std::string_view::npos) what = what.substr(0, quote);
  return std::string(what);
}

// Names a value's type for messages without quoting the value itself.
std::string_view kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Reads one entry, stopping at the first fault. It holds references to the text, the tree and the
// marks, so all three must outlive it.
class EntryReader {
 public:
  EntryReader(std::string_view text, const Json& entry, const EntryMarks& marks)
      : text_(text), entry_(entry), marks_(marks) {}

  Result<McpServerConfig> read() {
    // The tag decides which repeated keys count.
    const std::set<std::string_view>* variant_keys = nullptr;
    static const std::set<std::string_view> kStdioKeys = {"command", "args", "env"};
    static const std::set<std::string_view> kRemoteKeys = {"url", "headers", "bearer_token"};
    int tag = -1;
    if (const auto it = entry_.find("transport"); it != entry_.end()) {
      if (auto t = read_tag(*it); !t) {
        // Held back, so that repeated keys and faults in name or timeout_secs are reported before
        // a bad tag.
        tag_error_ = t.error().message();
      } else {
        tag = *t;
        variant_keys = tag == 0 ? &kStdioKeys : &kRemoteKeys;
      }
    }
    for (const std::string& key : marks_.repeated) {
      // Keys of the other variant do not count: a stdio entry with `url` twice is accepted, and a
      // remote one is refused. With a bad tag just the three common keys count.
      const bool counts = key == "name" || key == "timeout_secs" || key == "transport" ||
                          (variant_keys != nullptr && variant_keys->contains(key));
      if (counts) return fail(fault_at_key(key, fmt::format("duplicate field `{}`", key)));
    }

    McpServerConfig config;
    auto name = string_field("name");
    if (!name) return std::unexpected(name.error());
    config.name = std::move(*name);
    if (const auto it = entry_.find("timeout_secs"); it != entry_.end()) {
      // The JSON library stores a non-negative integer as unsigned, so -5 is refused as an integer
      // and 30.0 as floating point. A number above the 64-bit range is read as floating point and
      // refused too.
      if (!it->is_number_unsigned()) {
        return fail(fault_at_key("timeout_secs", type_fault(*it, "u64")));
      }
      config.timeout_secs = it->get<std::uint64_t>();
    }
    if (!entry_.contains("transport")) return fail(missing("transport"));
    if (tag < 0) return fail(fault_at_key("transport", tag_error_));

    if (tag == 0) {
      StdioServerConfig stdio;
      auto command = string_field("command");
      if (!command) return std::unexpected(command.error());
      stdio.command = std::move(*command);
      if (const auto it = entry_.find("args"); it != entry_.end()) {
        if (!it->is_array()) return fail(fault_at_key("args", type_fault(*it, "a sequence")));
        for (const Json& arg : *it) {
          if (!arg.is_string()) return fail(fault_at_key("args", type_fault(arg, "a string")));
          stdio.args.push_back(arg.get<std::string>());
        }
      }
      auto env = string_map("env");
      if (!env) return std::unexpected(env.error());
      stdio.env = std::move(*env);
      config.transport = std::move(stdio);
    } else {
      RemoteServerConfig remote;
      auto url = string_field("url");
      if (!url) return std::unexpected(url.error());
      remote.url = std::move(*url);
      auto headers = string_map("headers");
      if (!headers) return std::unexpected(headers.error());
      remote.headers = std::move(*headers);
      // Null means the same as leaving the token out, unlike the string and map fields, where null
      // is a type fault.
      if (const auto it = entry_.find("bearer_token"); it != entry_.end() && !it->is_null()) {
        if (!it->is_string()) return fail(fault_at_key("bearer_token", type_fault(*it, "a string or null")));
        remote.bearer_token = it->get<std::string>();
      }
      config.transport = std::move(remote);
    }
    return config;
  }

 private:
  // Accepts the variant's name or its index, so "remote" and 1 both give 1.
  static Result<int> read_tag(const Json& v) {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (s == "stdio") return 0;
      if (s == "remote") return 1;
      return fail("unknown variant, expected `stdio` or `remote`");
    }
    if (v.is_number_integer()) {
      // The range is checked at 64 bits before narrowing to int, so a huge index cannot wrap round
      // to 0 or 1.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() < 2) return static_cast<int>(v.get<std::uint64_t>());
      return fail("invalid value: integer, expected variant index 0 <= i < 2");
    }
    return fail(fmt::format("invalid type: {}, expected variant identifier", kind(v)));
  }

  static std::string type_fault(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", kind(v), expected);
  }

  std::string fault_at_key(std::string_view key, std::string_view fault) const {
    const auto it = marks_.key_end.find(key);
    // Falls back to the entry's end when no position was noted for the key.
    const std::size_t offset = it == marks_.key_end.end() ? marks_.end : it->second;
    return fmt::format("{} {}", fault, at(text_, offset));
  }

  std::string missing(std::string_view key) const {
    return fmt::format("missing field `{}` {}", key, at(text_, marks_.end));
  }

  Result<std::string> string_field(std::string_view key) const {
    const auto it = entry_.find(key);
    if (it == entry_.end()) return fail(missing(key));
    if (!it->is_string()) return fail(fault_at_key(key, type_fault(*it, "a string")));
    return it->get<std::string>();
  }

  // An absent key gives an empty map. A key repeated inside the map is not a fault: the tree
  // already holds its last value.
  Result<std::map<std::string, std::string>> string_map(std::string_view key) const {
    std::map<std::string, std::string> out;
    const auto it = entry_.find(key);
    if (it == entry_.end()) return out;
    if (!it->is_object()) return fail(fault_at_key(key, type_fault(*it, "a map")));
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return fail(fault_at_key(key, type_fault(v, "a string")));
      out.emplace(k, v.get<std::string>());
    }
    return out;
  }

  std::string_view text_;
  const Json& entry_;
  const EntryMarks& marks_;
  std::string tag_error_;
};

// ASCII only and independent of locale; a leading digit is allowed.
bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A bearer token replaces every authorization header, taken as written.
void apply_bearer_token(RemoteServerConfig& remote) {
  if (!remote.bearer_token) return;
  // The map's keys are case-sensitive but HTTP header names are not, so "authorization" and
  // "Authorization" could otherwise both remain.
  std::erase_if(remote.headers, [](const auto& h) { return utf8::ascii_lower(h.first) == "authorization"; });
  remote.headers.insert_or_assign("Authorization", std::string(kBearer) + *remote.bearer_token);
  // Clearing the token makes a second call do nothing, which matters because loading and resolving
  // both call this.
  remote.bearer_token.reset();
}

}  // namespace

// Zero stands for the 60 second default. Other values go through a saturating conversion, since
// 64-bit seconds can exceed a clock that counts nanoseconds in 64 signed bits, which ends near 292
// years.
std::chrono::steady_clock::duration McpServerConfig::timeout() const {
  if (timeout_secs == 0) return std::chrono::seconds(60);
  return runtime::saturating_duration(std::chrono::duration<std::uint64_t>(timeout_secs));
}

// All or nothing: one faulty entry fails the whole list. An empty array gives an empty list.
// Tokens are left in `bearer_token` here; folding them into headers is the callers' step.
Result<std::vector<McpServerConfig>> parse_server_list(std::string_view text) {
  // Containers open at this point: true for an object.
  std::vector<bool> open;
  ListMarks marks;
  std::size_t taken = 0;
  std::string current_key;
  std::set<std::string, std::less<>> seen;

  // Records the end of a value that just completed at the current depth.
  const auto completed = [&](std::size_t depth) {
    // A non-object element gets its marks here; an object got them when it opened. This keeps one
    // mark per list element.
    if (depth == 1 && !open.empty() && !open[0]) marks.entries.emplace_back().end = taken;
    if (depth == 2 && !open[0] && open[1] && !marks.entries.empty()) {
      marks.entries.back().key_end.insert_or_assign(current_key, taken);
    }
    if (depth == 0) marks.end = taken;
  };
  const Json::parser_callback_t cb = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        open.push_back(event == Json::parse_event_t::object_start);
        // Depth 2 with an array outside and an object inside means a list entry has just opened.
        if (open.size() == 2 && !open[0] && open[1]) {
          marks.entries.emplace_back();
          seen.clear();
        }
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        // Popped first, so the remaining depth is that of the container holding the finished
        // value.
        open.pop_back();
        if (open.size() == 1 && !open[0] && event == Json::parse_event_t::object_end) {
          marks.entries.back().end = taken;  // an entry object closed
        } else {
          completed(open.size());
        }
        break;
      case Json::parse_event_t::key:
        // Keys of nested maps are skipped, so `current_key` is still "env" when the env object
        // closes and its end is noted under that name.
        if (open.size() == 2 && !open[0]) {
          current_key = parsed.get<std::string>();
          if (!seen.insert(current_key).second) marks.entries.back().repeated.push_back(current_key);
        }
        break;
      case Json::parse_event_t::value: completed(open.size()); break;
    }
    // Returning false would drop the value from the tree and shift later elements away from their
    // marks.
    return true;
  };

  // Checked before parsing, so a text it rejects never reaches the tree builder.
  if (Result<void> bounded = json::check_depth(text); !bounded) return fail(std::move(bounded.error()));
  Json list;
  try {
    list = Json::parse(CountingIterator(text.data(), &taken), CountingIterator(text.data() + text.size(), &taken), cb);
  } catch (const Json::parse_error& e) {
    return fail(fmt::format("{} {}", syntax_fault(e), at(text, e.byte)));
  } catch (const Json::exception& e) {
    return fail(fmt::format("invalid JSON {}", at(text, taken)));
  }
  if (!list.is_array()) {
    return fail(fmt::format("invalid type: {}, expected a sequence {}", kind(list), at(text, marks.end)));
  }
  std::vector<McpServerConfig> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const EntryMarks& entry_marks = marks.entries.at(i);
    if (!list[i].is_object()) {
      return fail(fmt::format("invalid type: {}, expected struct McpServerConfig {}", kind(list[i]),
                              at(text, entry_marks.end)));
    }
    auto config = EntryReader(text, list[i], entry_marks).read();
    if (!config) return std::unexpected(config.error());
    out.push_back(std::move(*config));
  }
  return out;
}

// Unset or blank settings give an empty list without a warning.
std::vector<McpServerConfig> McpServerConfig::from_settings(const config::Settings& settings) {
  const std::optional<std::string>& raw = settings.mcp_servers_json;
  if (!raw || utf8::trim(*raw).empty()) return {};
  auto list = parse_server_list(*raw);
  if (!list) {
    log::warn(kTarget, kEnvDidNotParse, {{"error", list.error().message()}});
    return {};
  }
  for (McpServerConfig& entry : *list) {
    // Done at load time, so a token of `${TOK}` becomes the header "Bearer ${TOK}", which
    // `resolve_environment` can then expand.
    if (auto* remote = std::get_if<RemoteServerConfig>(&entry.transport)) apply_bearer_token(*remote);
  }
  return std::move(*list);
}

// A withheld name gives the same empty result as an unset variable, so `expand` reports it as not
// set.
std::optional<std::string> referable_env(const config::Environment& host, std::string_view name) {
  if (std::ranges::find(kHostSecrets, name) != kHostSecrets.end()) return std::nullopt;
  return host.utf8(name);
}

// Replaces a reference only when it is the whole value, or all that follows "Bearer ". In "Bearer
// ${TOK}" the rest is 6 bytes, the name is the 3 from index 2, and a value of abc gives "Bearer
// abc". "x${TOK}" comes back unchanged. The found text is not scanned again.
Result<std::string> expand(std::string_view value, const EnvLookup& lookup) {
  std::string_view prefix;
  std::string_view rest = value;
  if (value.starts_with(kBearer)) {
    prefix = kBearer;
    rest.remove_prefix(kBearer.size());
  }
  if (rest.size() < 3 || !rest.starts_with("${") || !rest.ends_with('}')) return std::string(value);
  const std::string_view name = rest.substr(2, rest.size() - 3);
  // "${}" and "${A}${B}" pass the shape test above but fail here; the second yields the name
  // "A}${B".
  if (name.empty() || !std::ranges::all_of(name, is_ident_char)) return fail(std::string(kInvalidReference));
  std::optional<std::string> found = lookup(name);
  if (!found) return fail(fmt::format("MCP environment variable {} is not set", name));
  return std::string(prefix) + *found;
}

// Works on its own copy, so a failure part way leaves the caller's entry untouched. It expands env
// and header values; command, args and url stay as written.
Result<McpServerConfig> resolve_environment(McpServerConfig entry, const EnvLookup& lookup) {
  const auto expand_all = [&](std::map<std::string, std::string>& values) -> Status {
    for (auto& [key, value] : values) {
      auto expanded = expand(value, lookup);
      if (!expanded) return std::unexpected(expanded.error());
      value = std::move(*expanded);
    }
    return {};
  };
  if (auto* stdio = std::get_if<StdioServerConfig>(&entry.transport)) {
    if (auto s = expand_all(stdio->env); !s) return std::unexpected(s.error());
  } else {
    auto& remote = std::get<RemoteServerConfig>(entry.transport);
    if (auto s = expand_all(remote.headers); !s) return std::unexpected(s.error());
    // Runs after the expansion, so a token still held in `bearer_token` is used literally even if
    // it looks like a reference.
    apply_bearer_token(remote);
  }
  return entry;
}

Result<McpServerConfig> McpServerConfig::resolve_environment(McpServerConfig entry, const config::Environment& host) {
  const EnvLookup lookup = [&host](std::string_view name) { return referable_env(host, name); };
  // The namespace qualifier is needed: inside this member the plain name would find the member
  // itself.
  return mcp::resolve_environment(std::move(entry), lookup);
}

// Maps each code point outside ASCII letters and digits to one underscore, so "my-srv é" becomes
// "my_srv__", where é is two bytes but one underscore. Different names can give the same result,
// as "a-b" and "a.b" do.
std::string sanitize_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char c = name[pos];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      ++pos;
      continue;
    }
    // The loop ends because this moves `pos` past the character.
    utf8::decode(name, &pos);
    out.push_back('_');
  }
  return out;
}

}  // namespace tolvo::agent::tools::mcp
