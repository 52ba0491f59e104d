/*
 * Pins the exact wording and order of `tool_search` replies, from the word splitter up to whole
 * calls. Small in-memory catalogs go either straight to the free functions or, through ask(), as
 * JSON text to parse_text and then to reply(), the synchronous body of call(), so no coroutine has
 * to run. Expected strings are compared mostly in full, so a reworded sentence or a changed
 * separator in the tool needs the same edit here. Provider lists and ties follow byte order, in
 * which "Zoom" precedes "asana" and "GMAIL" precedes "gmail".
 */
#include "src/agent/tools/actions/tool_search.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/agent/tools/gate.h"

namespace tolvo::agent::tools::actions {
namespace {

using namespace tool_search;

// An action built from provider and name alone renders as its heading followed by `**Input:**
// none`, as the `fr/é` case below shows.
proto::Action action(std::string provider, std::string name, std::string description = "",
                     std::string input_schema = "") {
  proto::Action a;
  a.set_provider(std::move(provider));
  a.set_name(std::move(name));
  a.set_description(std::move(description));
  a.set_input_schema(std::move(input_schema));
  return a;
}

// Puts the catalog under shared ownership, because the tool's search texts hold pointers into it
// and must not outlive it.
integrations::actions::SharedCatalog shared(ActionCatalog catalog) {
  return std::make_shared<const ActionCatalog>(std::move(catalog));
}

// The upper-case `GMAIL_SEND_EMAIL` checks that replies keep the written spelling, `post-message`
// is the one action with an input schema, and `empty` is a provider key with no actions.
ActionCatalog slack_catalog() {
  ActionCatalog c;
  c["slack"] = {action("slack", "list-channels", "List channels."),
                action("slack", "post-message", "Post a message. Mentions work.",
                       R"({"required":["text"],"properties":{"text":{"type":"string"}}})")};
  c["gmail"] = {action("gmail", "GMAIL_SEND_EMAIL", "Send an email")};
  c["empty"] = {};
  return c;
}

// The reply or the error text of one call with `arguments`.
std::string ask(const ActionCatalog& catalog, std::string_view arguments) {
  // The prefix of a failure tells which stage refused: `parse: ` stands for JSON or field errors
  // from parse_text, `error: ` for arguments that parsed but that reply() rejects.
  Result<ToolSearchArgs> args = ToolSearchTool::parse_text(arguments);
  if (!args) return "parse: " + args.error().message();
  ToolResult<std::string> out = ToolSearchTool(shared(catalog)).reply(*args);
  return out ? *out : "error: " + out.error().text();
}

// A run of capitals stays whole, since a split needs a lower-case letter or digit before the
// capital: `APIRequest` is one token, `step2Next` splits after the 2. A digit followed by a
// lower-case letter or preceded by one does not split, so `issue42` stays whole. The non-ASCII
// rows cover vowel signs inside a word, `İ` growing into two code points when lowered, and numeric
// characters such as `½` that are not decimal digits.
TEST(ToolSearchWords, Tokens) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  for (const Case& c : std::vector<Case>{
           {"createIssue", {"create", "issue"}},
           {"post-message", {"post", "message"}},
           {"GMAIL_SEND_EMAIL", {"gmail", "send", "email"}},
           {"APIRequest", {"apirequest"}},
           {"step2Next", {"step2", "next"}},
           {"issue42", {"issue42"}},
           {"42Issues", {"42", "issues"}},
           {"", {}},
           {"---", {}},
           {"_", {}},
           {"ÉtéÉvénement", {"été", "événement"}},
           {"किताब", {"किताब"}},
           {"İstanbul", {"i̇stanbul"}},
           {"ΣΟΦΙΑ x", {"σοφια", "x"}},
           {"Ⅻ½", {"ⅻ½"}},
       }) {
    EXPECT_EQ(words(c.text), c.tokens) << c.text;
  }
}

TEST(ToolSearchNames, Suggestions) {
  ProviderIndex index;
  for (const char* n : {"post-message", "post-reply", "list-channels", "Post-Pin", "archive", "post-a", "post-b",
                        "post-c"}) {
    // The key is lower-cased for lookup while the action keeps its spelling, which is why
    // `Post-Pin` comes back with its capitals.
    index["slack"][lower(n)] = action("slack", n);
  }
  struct Case {
    std::string provider, name;
    std::vector<std::string> names;
  };
  // Six names share `post` with the misspelt `post-mesage`, but at most five are returned, so
  // `post-reply` is missing. The result is in byte order of the written names, which puts
  // `Post-Pin` first. For `a.b` nothing comes back although several names contain an `a`, so
  // pieces that short do not count.
  for (const Case& c : std::vector<Case>{
           {"slack", "post-mesage", {"`Post-Pin`", "`post-a`", "`post-b`", "`post-c`", "`post-message`"}},
           {"SLACK", "channel.list", {"`list-channels`"}},
           {"slack", "do-it", {}},
           {"slack", "a.b", {}},
           {"teams", "post-message", {}},
       }) {
    EXPECT_EQ(suggest_names(index, c.provider, c.name), c.names) << c.name;
  }
  // With two matches the cap of five plays no part, so both `post-` names appear and
  // `list-channels`, which shares no piece, stays out.
  ProviderIndex small;
  for (const char* n : {"post-message", "post-reply", "list-channels"}) small["slack"][n] = action("slack", n);
  EXPECT_EQ(suggest_names(small, "slack", "post-mesage"), (std::vector<std::string>{"`post-message`", "`post-reply`"}));
}

TEST(ToolSearchQuery, NoHitAndFilterTexts) {
  const ActionCatalog c = slack_catalog();
  const std::vector<std::string> connected = {"empty", "gmail", "slack"};
  struct Case {
    std::string query;
    std::optional<std::string> filter;
    std::string reply;
  };
  // The query `a b` finds nothing even though a description contains the word "a", because
  // one-byte tokens are ignored. A known filter is printed as its catalog key (`SLACK` becomes
  // `slack`), an unknown one as the caller wrote it (`Teams`). An empty query with a filter lists
  // that provider's names instead of searching.
  for (const Case& k : std::vector<Case>{
           {"a b", std::nullopt,
            "No action matches \"a b\". Connected providers: empty, gmail, slack. Try other keywords, or `select` a "
            "name listed in `run_tool`."},
           {"a b", "SLACK",
            "Nothing in `slack` matches \"a b\". Its actions: `list-channels`, `post-message`. `select` one, or drop "
            "`provider` to search everything."},
           {"", "Slack", "`slack` actions: `list-channels`, `post-message`. `select` the ones you need."},
           {"", "empty", "`empty` actions: none listed. `select` the ones you need."},
           {"post", "Teams", "`Teams` is not connected. Connected providers: empty, gmail, slack."},
       }) {
    EXPECT_EQ(render_query(k.query, c, connected, k.filter), k.reply) << k.query;
  }
  // One accented letter is a two-byte token.
  ActionCatalog accents;
  accents["fr"] = {action("fr", "é")};
  EXPECT_EQ(render_query("é", accents, {"fr"}, std::nullopt), "## fr/é\n\n**Input:** none");
}

TEST(ToolSearchQuery, RankingRenderingsAndSummaries) {
  ActionCatalog c;
  for (int i = 0; i < 12; ++i) {
    const std::string provider = i % 2 ? "asana" : "Zoom";
    // Even numbers go to `Zoom` and odd ones to `asana`, six each. The special descriptions at 5,
    // 7 and 9 therefore all belong to `asana`, which sorts last.
    c[provider].push_back(action(provider, fmt::format("report-{:02}", i),
                                 i == 5   ? "Use e.g. this tool."
                                 : i == 7 ? std::string(130, 'w') + " tail"
                                 : i == 9 ? "  \n "
                                          : "Line one\r\nline two"));
  }
  for (auto& entry : c) {
    // The search texts keep each provider's list order, so the lists are put in name order first;
    // two-digit padding makes byte order equal numeric order.
    std::stable_sort(entry.second.begin(), entry.second.end(),
                     [](const proto::Action& a, const proto::Action& b) { return a.name() < b.name(); });
  }
  const std::string reply = render_query("report", c, {"Zoom", "asana"}, std::nullopt);
  // A common token weighs 1: all twelve tie and sort by provider ("Zoom" < "asana"), then name.
  EXPECT_TRUE(reply.starts_with("## Zoom/report-00\nLine one\r\nline two\n\n**Input:** none\n\n\n## Zoom/report-02"))
      << reply;
  // Three hits are rendered in full (00, 02, 04) and the next seven become one-line summaries:
  // Zoom 06, 08, 10, then asana 01, 03, 05, 07. A summary ends at the first line break or at the
  // first full stop followed by a space, so "Use e.g. this tool." shrinks to "Use e.g"; the 130
  // `w` are cut to 120 plus an ellipsis.
  EXPECT_NE(reply.find("## Zoom/report-04"), std::string::npos);
  EXPECT_EQ(reply.find("## Zoom/report-06"), std::string::npos);
  EXPECT_NE(reply.find("Other matches (`select` any of these to get their inputs):\n- Zoom/report-06 — Line one\n"
                       "- Zoom/report-08 — Line one\n- Zoom/report-10 — Line one\n- asana/report-01 — Line one\n"
                       "- asana/report-03 — Line one\n- asana/report-05 — Use e.g\n- asana/report-07 — " +
                       std::string(120, 'w') + "…"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find("report-09"), std::string::npos) << "only ten hits";
  // The tenth hit's cut summary is the very end of the reply, so no closing note follows the list.
  EXPECT_TRUE(reply.ends_with("…")) << reply;
}

TEST(ToolSearchQuery, CommonTokensAndFieldWeights) {
  // "issue" names 3 of 20 candidates: not common, so a name match (3) beats a provider match (2).
  ActionCatalog c;
  for (int i = 0; i < 17; ++i) c["misc"].push_back(action("misc", fmt::format("other-{:02}", i)));
  for (const char* n : {"create-issue", "close-issue", "list-issues"}) c["linear"].push_back(action("linear", n));
  c["issue"] = {};
  const std::string reply = render_query("issue", c, {"issue", "linear", "misc"}, std::nullopt);
  // `close-issue` was added after `create-issue` but comes first, so equal scores are ordered by
  // name and not by list position.
  EXPECT_TRUE(reply.starts_with("## linear/close-issue")) << reply;
  // Six of twenty is common: name matches count 1, below a description match plus a provider match.
  ActionCatalog d;
  for (int i = 0; i < 14; ++i) d["misc"].push_back(action("misc", fmt::format("thing-{:02}", i)));
  for (int i = 0; i < 6; ++i) d["misc"].push_back(action("misc", fmt::format("send-{:02}", i)));
  // `sender/zzz` matches through its provider and its description, not its name. `misc` sorts
  // before `sender`, so a mere tie would put a `send-NN` action first; the assertion holds just
  // when the score is strictly higher.
  d["sender"] = {action("sender", "zzz", "send it")};
  const std::string common = render_query("send", d, {"misc", "sender"}, std::nullopt);
  EXPECT_TRUE(common.starts_with("## sender/zzz")) << common;
}

// The first queries of copies on several threads make the shared search
// texts once; every reply is the one a fresh search gives.
TEST(ToolSearchTool, CopiesShareTheirSearchTextsAcrossThreads) {
  const ToolSearchTool tool(shared(slack_catalog()));
  const std::vector<std::string> queries = {"post message", "send email", "channels", "Mentions"};
  // Sized before the threads start, so each thread writes its own element and the vector is not
  // reallocated; no lock is needed.
  std::vector<std::string> replies(queries.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < queries.size(); ++i) {
    // The init-capture copies the tool into the lambda, so the threads race through separate
    // objects that share one Lazy, and with it one once_flag.
    threads.emplace_back([copy = tool, &queries, &replies, i] {
      ToolSearchArgs args;
      args.query = queries[i];
      ToolResult<std::string> out = copy.reply(args);
      replies[i] = out ? *out : out.error().text();
    });
  }
  for (std::thread& t : threads) t.join();
  const ActionCatalog c = slack_catalog();
  for (size_t i = 0; i < queries.size(); ++i) {
    // This overload builds fresh search texts for each call, which makes it an independent
    // reference for the shared ones.
    EXPECT_EQ(replies[i], render_query(queries[i], c, {"empty", "gmail", "slack"}, std::nullopt)) << queries[i];
  }
}

TEST(ToolSearchTool, Lookups) {
  const ActionCatalog c = slack_catalog();
  const std::string post = "## slack/post-message\nPost a message. Mentions work.\n\n**Input:**\n\n- `text` string";
  // Follows the replies for `mcp-12`, `teams` and `empty` once, after the last of them. A wrong
  // name inside `slack` does not bring it.
  const std::string block =
      "Connected providers: empty, gmail, slack. Flow-catalog `mcp-<id>` tools and flow nodes (HTTP, CODE, WEBFETCH, "
      "…) are in `flows` `action=catalog`. Don't look these providers up again.";
  struct Case {
    std::string args, reply;
  };
  // Entries are trimmed, lose an `__internal_` prefix and are de-duplicated ignoring case, so two
  // spellings of `post-message` render once. One blank entry fails the whole call, even beside a
  // valid one. `provider` narrows the query but not `select`, and the selected actions come before
  // the query's hits. `select` and `actions` together are refused even when both are empty.
  for (const Case& k : std::vector<Case>{
           {R"({"select":[{"provider":"Slack","name":"Post-Message"},{"provider":"slack","name":"post-message"}]})",
            post},
           {R"({"actions":[{"provider":" __internal_slack ","name":" post-message "}]})", post},
           {R"({"select":[{"provider":"slack","name":"post-mesage"}]})",
            "## slack/post-mesage\n\nNot found. Closest names in `slack`: `post-message`. Use the name exactly as "
            "`run_tool` lists it."},
           {R"({"select":[{"provider":"slack","name":"zzz"}]})",
            "## slack/zzz\n\nNot found. `slack` has no action with that name. Use a name exactly as `run_tool` lists "
            "it, or search with `query`."},
           {R"({"select":[{"provider":"mcp-12","name":"tool"},{"provider":"teams","name":"x"},)"
            R"({"provider":"empty","name":"y"}]})",
            "## mcp-12/tool\n\nNot found. `mcp-` flow-catalog tools have no schema here: use `flows` `action=catalog` "
            "with `providers: [\"mcp-12/tool\"]`.\n\n## teams/x\n\nNot found. `teams` is not connected.\n\n"
            "## empty/y\n\nNot found. `empty` is not connected.\n\n" + block},
           {R"({"select":[{"provider":"slack","name":"post-message"}],"provider":"gmail"})", post},
           {R"({"select":[{"provider":"slack","name":"list-channels"}],"query":"email","provider":"gmail"})",
            "## slack/list-channels\nList channels.\n\n**Input:** none\n\n## gmail/GMAIL_SEND_EMAIL\nSend an "
            "email\n\n**Input:** none"},
           {R"({"provider":"__internal_gmail"})", "`gmail` actions: `GMAIL_SEND_EMAIL`. `select` the ones you need."},
           {R"({"provider":"  "})", "error: pass `select` (exact actions) or `query` (keywords)"},
           {R"({"select":[]})", "error: pass `select` (exact actions) or `query` (keywords)"},
           {R"({"select":[{"provider":"__internal_","name":"x"}]})",
            "error: each selected action requires non-empty provider and name"},
           {R"({"select":[{"provider":"slack","name":"post-message"},{"provider":"slack","name":" "}]})",
            "error: each selected action requires non-empty provider and name"},
           {R"({"select":[{"provider":"slack"}]})", "parse: missing field `name`"},
           {R"({"select":[{"provider":"slack","name":"a","name":"b"}]})", "parse: duplicate field `name`"},
           {R"({"select":[],"actions":[]})", "parse: duplicate field `select`"},
           {R"({"query":"a","query":"b"})", "parse: duplicate field `query`"},
       }) {
    EXPECT_EQ(ask(c, k.args), k.reply) << k.args;
  }
  std::string many = R"({"select":[)";
  // The 21 entries are identical, so the limit of 20 must be counted before de-duplication;
  // afterwards one would be left.
  for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + R"({"provider":"slack","name":"list-channels"})";
  EXPECT_EQ(ask(c, many + "]}"), "error: select max is 20 per call; got 21");
}

TEST(ToolSearchTool, ResponseLimitNamesTheRest) {
  ActionCatalog c;
  std::string big = R"({"properties":{)";
  for (int i = 0; i < 300; ++i) big += fmt::format(R"({}"field_{:03}":{{"type":"string","description":"{}"}})",
                                                   i ? "," : "", i, std::string(20, 'd'));
  big += "}}";
  std::string args = R"({"select":[)";
  // Nineteen existing actions plus the unknown `zz` make 20 entries, exactly the most that one
  // call accepts.
  for (int i = 0; i < 19; ++i) {
    c["big"].push_back(action("big", fmt::format("a{:02}", i), "", big));
    args += fmt::format(R"({}{{"provider":"big","name":"a{:02}"}})", i ? "," : "", i);
  }
  args += R"(,{"provider":"big","name":"zz"}]})";
  const std::string reply = ask(c, args);
  size_t rendered = 0;
  // Counts headings of rendered actions; the notice lists names without `## `, and `big/zz` does
  // not start with `big/a`, so neither adds to the count.
  for (size_t at = reply.find("## big/a"); at != std::string::npos; at = reply.find("## big/a", at + 1)) ++rendered;
  const size_t one = render_action(c["big"][0]).size();
  ASSERT_LT(one, 24576u);
  // Rounds up, because rendering goes on while the text so far is below the limit. With renderings
  // of 10000 bytes that gives (24576 + 9999) / 10000 = 3, the third ending past 24576.
  EXPECT_EQ(rendered, (24576 + one - 1) / one) << "the last rendering may pass the limit";
  const size_t notice = reply.find("_Response limit reached. Not rendered: big/a");
  ASSERT_NE(notice, std::string::npos);
  // The miss is still reported in full after the limit is reached, behind the notice.
  EXPECT_LT(notice, reply.find("## big/zz\n\nNot found."));
}

TEST(ToolSearchTool, ParametersAndDescription) {
  const ToolSearchTool tool(shared(slack_catalog()));
  // A byte count standing in for the text: an edit to the description that changes its length has
  // to update this number.
  EXPECT_EQ(tool.description().size(), 627u);
  EXPECT_EQ(json::dump(tool.parameters()["properties"]["provider"]["enum"]), R"(["empty","gmail","slack"])");
  EXPECT_EQ(json::dump(tool.parameters()["properties"]["select"]["items"]["required"]), R"(["provider","name"])");
  // No top-level field is mandatory in the schema, since `select`, `query` or `provider` can each
  // carry a call alone; reply() rejects the call that has none.
  EXPECT_FALSE(tool.parameters().contains("required"));
}

}  // namespace
}  // namespace tolvo::agent::tools::actions
