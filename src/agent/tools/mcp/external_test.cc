/*
 * Checks how server entries are parsed from JSON, how `${NAME}` references in them are resolved,
 * and how server names are sanitized. Several tests walk a table in one loop, so a new case is one
 * more row, and the row's input is printed on failure to identify it. The resolution tests chain
 * the real steps: parse_server_list makes the entries, then resolve_environment rewrites them
 * against a lookup, which is either a fixed map or referable_env over an Environment built in the
 * test.
 */
#include "src/agent/tools/mcp/external.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tolvo::agent::tools::mcp {
namespace {

// The map is moved into the closure, so the returned lookup owns its variables and may outlive the
// argument. An absent name gives nullopt and a present but empty one gives "", a difference the
// Expand cases rely on.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // The map's default comparator takes std::string alone, hence the conversion of the view.
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Entry `a` has a numeric `headers` beside a stdio transport: the other variant's fields are
// passed over without a type check, as is the unknown `other` in `b`. The transport may be given
// by name or by index, 0 being stdio and 1 remote. A null `bearer_token` reads as absent.
TEST(ServerList, ParsesBothVariants) {
  auto list = parse_server_list(R"([
    {"name": "a", "transport": "stdio", "command": "run", "url": "ignored", "headers": 5},
    {"name": "b", "transport": 1, "url": "http://x/mcp", "timeout_secs": 7,
     "headers": {"K": "1", "K": "2"}, "bearer_token": null, "other": [1]},
    {"name": "c", "transport": 0, "command": "c", "args": ["-v", "x"], "env": {"A": "${B}"}}
  ])");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  const auto& a = std::get<StdioServerConfig>((*list)[0].transport);
  EXPECT_EQ(a.command, "run");
  EXPECT_TRUE(a.args.empty());
  EXPECT_TRUE(a.env.empty());
  // The entry gives no timeout_secs, so the field keeps its 0 and timeout() turns that into 60 s;
  // `b` below keeps its own 7 s.
  EXPECT_EQ((*list)[0].timeout(), std::chrono::seconds(60));
  const auto& b = std::get<RemoteServerConfig>((*list)[1].transport);
  EXPECT_EQ(b.url, "http://x/mcp");
  EXPECT_EQ(b.headers.at("K"), "2");  // the later value wins inside a map
  EXPECT_FALSE(b.bearer_token);
  EXPECT_EQ((*list)[1].timeout(), std::chrono::seconds(7));
  const auto& c = std::get<StdioServerConfig>((*list)[2].transport);
  EXPECT_EQ(c.args, (std::vector<std::string>{"-v", "x"}));
  // Parsing leaves references as text; they are looked up in resolve_environment, so a list parses
  // whatever the environment holds.
  EXPECT_EQ(c.env.at("A"), "${B}");
  EXPECT_TRUE(parse_server_list(" [] ")->empty());
}

// A single bad entry costs the whole list: in the `missing field command` row the first and third
// entries are valid, yet nothing is returned. The timeout_secs rows mark its range: negative,
// fractional and null are refused, and 18446744073709551616, which is 2^64 and one more than a
// uint64 can hold, is reported as a floating number instead of wrapping to 0.
TEST(ServerList, FaultsFailTheWholeListWithoutQuotingIt) {
  const struct {
    const char* text;
    const char* error_start;
  } cases[] = {
      {"", "syntax error"},
      {"   ", "syntax error"},
      {R"([{"name": "a", "transport": "stdio", "command": "secret-token"}] x)", "syntax error"},
      {R"({"name": "a"})", "invalid type: map, expected a sequence"},
      {R"(["secret-token"])", "invalid type: string, expected struct McpServerConfig"},
      {R"([{"transport": "stdio"}])", "missing field `name`"},
      {R"([{"name": "a"}])", "missing field `transport`"},
      {R"([{"name": "a", "transport": "stdio", "command": "x"},
           {"name": "b", "transport": "stdio"},
           {"name": "c", "transport": "stdio", "command": "x"}])",
       "missing field `command`"},
      {R"([{"name": "a", "transport": "remote"}])", "missing field `url`"},
      {R"([{"name": "a", "name": "b", "transport": "stdio", "command": "x"}])", "duplicate field `name`"},
      {R"([{"name": "a", "transport": "stdio", "command": "x", "command": "y"}])", "duplicate field `command`"},
      {R"([{"name": "a", "transport": "Stdio", "command": "x"}])", "unknown variant, expected `stdio` or `remote`"},
      {R"([{"name": "a", "transport": 2, "command": "x"}])", "invalid value: integer, expected variant index"},
      {R"([{"name": "a", "transport": true, "command": "x"}])", "invalid type: boolean, expected variant identifier"},
      {R"([{"name": "a", "timeout_secs": null, "transport": "stdio", "command": "x"}])", "invalid type: null"},
      {R"([{"name": "a", "timeout_secs": -1, "transport": "stdio", "command": "x"}])", "invalid type: integer"},
      {R"([{"name": "a", "timeout_secs": 1.5, "transport": "stdio", "command": "x"}])", "invalid type: floating"},
      {R"([{"name": "a", "timeout_secs": 18446744073709551616, "transport": "stdio", "command": "x"}])",
       "invalid type: floating"},
      {R"([{"name": 1, "transport": "stdio", "command": "x"}])", "invalid type: integer, expected a string"},
      {R"([{"name": "a", "transport": "stdio", "command": "x", "args": ["a", 1]}])", "invalid type: integer"},
      {R"([{"name": "a", "transport": "stdio", "command": "x", "env": {"K": 1}}])", "invalid type: integer"},
      {R"([{"name": "a", "transport": "remote", "url": "u", "headers": []}])", "invalid type: sequence"},
      {R"([{"name": "a", "transport": "remote", "url": "u", "bearer_token": 3}])", "invalid type: integer"},
  };
  for (const auto& c : cases) {
    auto list = parse_server_list(c.text);
    ASSERT_FALSE(list) << c.text;
    const std::string& error = list.error().message();
    // Compared as a prefix because the position, and in some rows the expected type, follows the
    // listed text.
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.text << "\n -> " << error;
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    // Has force in the rows whose input contains this text, one failing on syntax and one on type:
    // neither message may repeat it.
    EXPECT_EQ(error.find("secret-token"), std::string::npos) << error;
  }
}

TEST(ServerList, PositionPointsAtTheFault) {
  auto list = parse_server_list("[\n{\"name\": \"a\", \"transport\": \"stdio\"}\n]");
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("missing field `command` at line 2 column 3"))
      << list.error().message();
}

// Duplicates count as a fault just among the fields of the chosen transport. Two `url` keys, even
// with numbers as values, pass in a stdio entry, whereas two `command` keys fail in the table
// above.
TEST(ServerList, OtherVariantsRepeatedKeysAreIgnored) {
  auto list = parse_server_list(R"([{"name": "a", "transport": "stdio", "command": "x", "url": 1, "url": 2}])");
  EXPECT_TRUE(list) << list.error().message();
}

// The value must be the reference and nothing else, save for the exact prefix "Bearer " with its
// capital and single space; "x${TOKEN}" stays literal. Once a value has the `${`...`}` shape, a
// bad name is an error and not literal text: "${A}}" yields the name `A}`, which is refused. A
// variable set to "" is a valid result, unlike an unset one.
TEST(Expand, WholeValueReferencesOnly) {
  const auto env = env_of({{"TOKEN", "v4l"}, {"EMPTY", ""}});
  const struct {
    const char* value;
    const char* want;  // nullptr: want the error below
    const char* error;
  } cases[] = {
      {"${TOKEN}", "v4l", nullptr},
      {"Bearer ${TOKEN}", "Bearer v4l", nullptr},
      {"${EMPTY}", "", nullptr},
      {"Bearer ${EMPTY}", "Bearer ", nullptr},
      {"x${TOKEN}", "x${TOKEN}", nullptr},
      {"${TOKEN}x", "${TOKEN}x", nullptr},
      {"bearer ${TOKEN}", "bearer ${TOKEN}", nullptr},
      {"Bearer  ${TOKEN}", "Bearer  ${TOKEN}", nullptr},
      {"Bearer ", "Bearer ", nullptr},
      {"plain", "plain", nullptr},
      {"$}", "$}", nullptr},
      {"${}", nullptr, "invalid MCP environment reference"},
      {"${A-B}", nullptr, "invalid MCP environment reference"},
      {"${A B}", nullptr, "invalid MCP environment reference"},
      {"${A}}", nullptr, "invalid MCP environment reference"},
      {"${\xc3\xa9}", nullptr, "invalid MCP environment reference"},
      {"${UNSET}", nullptr, "MCP environment variable UNSET is not set"},
      {"Bearer ${UNSET}", nullptr, "MCP environment variable UNSET is not set"},
  };
  for (const auto& c : cases) {
    auto got = expand(c.value, env);
    // A null `want` selects the error branch, so a row fills in either `want` or `error`.
    if (c.want != nullptr) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().message(), c.error) << c.value;
    }
  }
}

// Names that belong to the host itself must look unset to a workspace entry, or a shared
// configuration could put their values into a header for a server of its choice.
TEST(Expand, HostSecretsCountAsUnset) {
  const char* const secrets[] = {"WORKSPACE_TOKEN",  "LITELLM_API_KEY",   "OPENAI_API_KEY",
                                 "AGENT_SENTRY_DSN", "BROWSER_MCP_TOKEN", "COMPUTER_MCP_TOKEN"};
  config::Environment::Vars vars{{"TOLVO_TEST_MCP_VAR", "fine"}};
  // Each name does get a value, so the "is not set" error below can come from referable_env
  // holding it back and not from a variable that is absent.
  for (const char* name : secrets) vars.emplace(name, "host-secret");
  const config::Environment host(std::move(vars));
  // Captures `host` by reference, so the lookup must not be used after `host` is gone.
  const EnvLookup lookup = [&host](std::string_view name) { return referable_env(host, name); };
  for (const char* name : secrets) {
    auto got = expand(std::string("Bearer ${") + name + "}", lookup);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), std::string("MCP environment variable ") + name + " is not set");
  }
  EXPECT_EQ(expand("${TOLVO_TEST_MCP_VAR}", lookup).value(), "fine");
  // The member resolves against the same lookup.
  auto list = parse_server_list(R"([{"name": "r", "transport": "remote", "url": "u",
                                     "headers": {"A": "${TOLVO_TEST_MCP_VAR}", "B": "${WORKSPACE_TOKEN}"}}])");
  ASSERT_TRUE(list) << list.error().message();
  // Header A resolves and B does not, which fails the entry as a whole: no partly resolved
  // configuration is handed out.
  auto resolved = McpServerConfig::resolve_environment((*list)[0], host);
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message(), "MCP environment variable WORKSPACE_TOKEN is not set");
}

// Shows which fields are expanded and which pass through. Stdio `env` values and remote `headers`
// values are; `args`, `url` and `bearer_token` keep a `${K}` as text.
TEST(ResolveEnvironment, ReplacesReferencesAndAppliesTheBearerToken) {
  const auto env = env_of({{"K", "v"}});
  auto list = parse_server_list(R"([
    {"name": "s", "transport": "stdio", "command": "c", "args": ["${K}"], "env": {"A": "${K}", "B": "lit"}},
    {"name": "r", "transport": "remote", "url": "${K}", "bearer_token": "${K}",
     "headers": {"authorization": "x", "AUTHORIZATION": "y", "X-Other": "Bearer ${K}"}},
    {"name": "e", "transport": "remote", "url": "u", "bearer_token": ""},
    {"name": "u", "transport": "remote", "url": "u", "bearer_token": "t", "headers": {"authorization": "${NOPE}"}}
  ])");
  ASSERT_TRUE(list) << list.error().message();
  auto s = resolve_environment((*list)[0], env);
  ASSERT_TRUE(s);
  const auto& stdio = std::get<StdioServerConfig>(s->transport);
  EXPECT_EQ(stdio.args, std::vector<std::string>{"${K}"});
  EXPECT_EQ(stdio.env, (std::map<std::string, std::string>{{"A", "v"}, {"B", "lit"}}));

  auto r = resolve_environment((*list)[1], env);
  ASSERT_TRUE(r);
  const auto& remote = std::get<RemoteServerConfig>(r->transport);
  EXPECT_EQ(remote.url, "${K}");
  // The token replaces both spellings of the header, so the match on the name ignores case and a
  // single "Authorization" remains. Its `${K}` stays literal while the one in X-Other becomes "v".
  EXPECT_EQ(remote.headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer ${K}"}, {"X-Other", "Bearer v"}}));
  EXPECT_FALSE(remote.bearer_token);

  auto e = resolve_environment((*list)[2], env);
  ASSERT_TRUE(e);
  // An empty token still counts as present and yields the bare prefix.
  EXPECT_EQ(std::get<RemoteServerConfig>(e->transport).headers.at("Authorization"), "Bearer ");

  auto u = resolve_environment((*list)[3], env);
  // The token "t" would replace this header anyway, yet its unset reference fails the entry:
  // header values are expanded before the token is applied.
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "MCP environment variable NOPE is not set");
}

// Unset, blank, non-UTF-8 and unparsable settings all end in an empty list instead of an error, so
// a bad host setting leaves the caller with no host servers.
TEST(FromSettings, ParsesTheHostList) {
  const struct {
    const char* value;  // nullptr: unset
    size_t servers;
  } cases[] = {
      {nullptr, 0},
      {"  \n", 0},
      {"\xff", 0},
      {"not json", 0},
      {R"( [{"name": "a", "transport": "remote", "url": "u", "headers": {"H": "${X}"}}] )", 1},
  };
  // A null value leaves the variable out of the environment, which differs from setting it to an
  // empty string.
  const auto settings_of = [](const char* value) {
    config::Environment::Vars vars;
    if (value != nullptr) vars.emplace("MCP_SERVERS_JSON", value);
    return config::Settings::load(std::make_shared<const config::Environment>(std::move(vars)));
  };
  for (const auto& c : cases) {
    EXPECT_EQ(McpServerConfig::from_settings(settings_of(c.value)).size(), c.servers) << (c.value ? c.value : "(unset)");
  }
  // Used as written, but the bearer token still becomes the header.
  auto list = McpServerConfig::from_settings(
      settings_of(R"([{"name": "a", "transport": "remote", "url": "u", "headers": {"authorization": "${X}"},
                       "bearer_token": "${T}"}])"));
  ASSERT_EQ(list.size(), 1u);
  // `${T}` survives because host entries are not expanded; the header rule for the token,
  // including the removal of the lower-case spelling, applies all the same.
  EXPECT_EQ(std::get<RemoteServerConfig>(list[0].transport).headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer ${T}"}}));
}

// The count goes by character and not by byte: the two bytes of "\xc3\xa9" give one underscore, as
// do the four of the last non-empty row. Different names can therefore meet in one result, and a
// non-empty name such as "!!!" does not become empty.
TEST(SanitizeIdent, OneUnderscorePerCharacter) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"abc-XYZ 09", "abc_XYZ_09"}, {"!!!", "___"}, {"my_srv", "my_srv"}, {"caf\xc3\xa9", "caf_"},
      {"\xf0\x9f\x98\x80", "_"},    {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_ident(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace tolvo::agent::tools::mcp
