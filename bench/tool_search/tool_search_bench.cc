// Not a test: times tool_search's keyword search (a `query` call of the tool,
// its search texts made by the first call) over 5,000 actions made in code
// beside a plain linear scan that ASCII-lower-cases each action's texts and
// looks for each query word: the least work any index-free search does.
// Prints the first call, per-query medians and the median ratio.
//
//   tool_search_bench [--dump FILE]   (FILE: one action's texts per line, for rg)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/agent/tools/actions/tool_search.h"

namespace {

using tolvo::agent::tools::integrations::actions::ActionCatalog;
using Clock = std::chrono::steady_clock;

// The fixed count and the fixed seed in make_catalog give each run of one build the same catalog,
// so timings from separate runs can be compared.
constexpr int kActions = 5000;
// Divides kActions evenly, giving 100 actions per provider. It is even, so i and i % kProviders
// have the same parity and each number keeps one prefix: 50 distinct provider names, not 100.
constexpr int kProviders = 50;
// Odd, so the median in median_us is a real middle sample: index 7 of 15.
constexpr int kRounds = 15;

const std::vector<std::string> kVerbs = {"create", "list", "get", "update", "delete", "send", "search", "archive",
                                         "post", "reply", "upload", "share", "assign", "close", "merge"};
const std::vector<std::string> kNouns = {"issue", "message", "channel", "file", "folder", "event", "invoice",
                                         "contact", "deal", "task", "comment", "page", "record", "user", "report"};
const std::vector<std::string> kFiller = {"the", "workspace", "returns", "items", "account", "with", "optional",
                                          "filters", "fields", "selected", "current", "project", "team"};
const std::vector<std::string> kAccented = {"réunion", "überprüfen", "façade", "señal", "ÉTÉ", "İstanbul", "किताब"};

// The distribution includes both ends, hence size() - 1. An empty list would wrap that to a huge
// index, so `from` must hold at least one entry.
std::string pick(std::mt19937& rng, const std::vector<std::string>& from) {
  return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
}

// Cycles through three naming styles by index, such as create-issue-0, createIssue1 and
// CREATE_ISSUE_2, so that word splitting and case handling are both exercised. The index at the
// end keeps the names distinct.
std::string name_of(std::mt19937& rng, int i) {
  const std::string verb = pick(rng, kVerbs), noun = pick(rng, kNouns);
  switch (i % 3) {
    case 0: return fmt::format("{}-{}-{}", verb, noun, i);
    // Subtracting 32 upper-cases an ASCII letter ('i' 105 becomes 'I' 73), so each noun must begin
    // with a lower-case ASCII letter.
    case 1: return fmt::format("{}{}{}{}", verb, char(noun[0] - 32), noun.substr(1), i);
    default: {
      std::string upper = fmt::format("{}_{}_{}", verb, noun, i);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return upper;
    }
  }
}

std::string schema_of(std::mt19937& rng) {
  // A lower limit for the schema's size: the loop stops at the first field that reaches it, so the
  // result can run over by part of a field and the closing braces.
  const size_t target = std::uniform_int_distribution<size_t>(1024, 8192)(rng);
  std::string s = R"({"type":"object","required":["id"],"properties":{"id":{"type":"string"})";
  for (int f = 0; s.size() < target; ++f) {
    s += fmt::format(R"(,"field_{}":{{"type":"string","description":"{} {} {}"}})", f, pick(rng, kFiller),
                     pick(rng, kFiller), pick(rng, kNouns));
  }
  // Closes `properties` and then the outer object; the fields added in the loop close themselves.
  return s + "}}";
}

ActionCatalog make_catalog() {
  std::mt19937 rng(20261226);
  ActionCatalog catalog;
  for (int i = 0; i < kActions; ++i) {
    const std::string provider = fmt::format("{}{}", i % 2 ? "Service" : "app-", i % kProviders);
    tolvo::proto::Action a;
    a.set_provider(provider);
    a.set_name(name_of(rng, i));
    std::string d = fmt::format("{} {} {} the {}.", pick(rng, kVerbs), pick(rng, kFiller), pick(rng, kFiller),
                                pick(rng, kNouns));
    // One action in 20, 250 in all, gets a word with non-ASCII letters, so lower-casing meets
    // multi-byte text too.
    if (i % 20 == 0) d += " " + pick(rng, kAccented);
    a.set_description(d);
    a.set_input_schema(schema_of(rng));
    a.set_output_schema(schema_of(rng));
    catalog[provider].push_back(std::move(a));
  }
  for (auto& entry : catalog) {
    // Orders each provider's actions by the bytes of their names, so the all-capitals names come
    // before the lower-case ones.
    std::stable_sort(entry.second.begin(), entry.second.end(),
                     [](const auto& x, const auto& y) { return x.name() < y.name(); });
  }
  return catalog;
}

// The plain scan: each action's texts ASCII-lower-cased into one reused
// buffer, each query word looked for.
size_t linear_scan(const ActionCatalog& catalog, const std::vector<std::string>& query_words) {
  size_t hits = 0;
  std::string text;
  auto append_lower = [&text](std::string_view s) {
    for (char c : s) text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // The space keeps a word from matching across the end of one text and the start of the next.
    text += ' ';
  };
  for (const auto& entry : catalog) {
    for (const auto& a : entry.second) {
      // clear() keeps the capacity, so after the longest action the scan no longer allocates.
      text.clear();
      append_lower(a.name());
      append_lower(a.provider());
      append_lower(a.description());
      for (const std::string& w : query_words) hits += text.find(w) != std::string::npos;
    }
  }
  return hits;
}

template <class F>
double median_us(F&& f) {
  std::vector<double> t;
  for (int r = 0; r < kRounds; ++r) {
    const auto start = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const ActionCatalog catalog = make_catalog();
  // Dumping does not replace the benchmark: the timings still run afterwards.
  if (argc == 3 && std::string_view(argv[1]) == "--dump") {
    std::ofstream out(argv[2]);
    for (const auto& entry : catalog) {
      for (const auto& a : entry.second) out << a.name() << ' ' << a.provider() << ' ' << a.description() << '\n';
    }
  }
  // The tool gets its own copy of the catalog, and the local one stays for linear_scan, so both
  // sides search equal data.
  const tolvo::agent::tools::actions::ToolSearchTool tool(std::make_shared<const ActionCatalog>(catalog));
  auto query_call = [&tool](const std::string& q) {
    tolvo::agent::tools::actions::ToolSearchArgs args;
    args.query = q;
    auto reply = tool.reply(args);
    return reply ? reply->size() : 0;
  };
  const auto first_start = Clock::now();
  // Must come before the measured loop, so that the one-time cost of making the search texts is
  // reported here and not in the first query's samples. Adding to `sink`, which is printed at the
  // end, keeps the compiler from dropping the work.
  size_t sink = query_call("create issue");
  std::printf("first call (search texts made): %.0f us\n",
              std::chrono::duration<double, std::micro>(Clock::now() - first_start).count());
  const std::vector<std::string> queries = {
      "create issue", "send message", "list channels", "upload file", "delete folder", "search contacts",
      "update deal", "archive task", "post comment", "get page", "merge record", "share report",
      "close invoice", "assign user", "reply message", "créer réunion", "IssueComment", "GMAIL SEND EMAIL",
      "workspace project", "ÉTÉ"};
  std::vector<double> ratios;
  for (const std::string& q : queries) {
    std::vector<std::string> plain_words;
    // The words are prepared outside the timed code, so the scan is not charged for splitting the
    // query, while query_call pays for its whole path.
    for (std::string& w : tolvo::agent::tools::actions::tool_search::words(q)) plain_words.push_back(tolvo::utf8::ascii_lower(w));
    const double ours = median_us([&] { sink += query_call(q); });
    const double scan = median_us([&] { sink += linear_scan(catalog, plain_words); });
    // Below 1 means the tool beat the plain scan: 400 us against 800 us gives 0.50.
    ratios.push_back(ours / scan);
    std::printf("%-20s tool_search %9.0f us  linear scan %9.0f us  ratio %.2f\n", q.c_str(), ours, scan, ours / scan);
  }
  std::sort(ratios.begin(), ratios.end());
  // With 20 queries this takes index 10, the upper of the two middle ratios.
  std::printf("median ratio (tool_search / linear scan): %.2f  (sink %zu)\n", ratios[ratios.size() / 2], sink);
}
