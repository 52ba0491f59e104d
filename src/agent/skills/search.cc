/*
 * Keeps the skill catalog as a JSON-lines file and ranks its lines against a query. The writer
 * renders the catalog entries into one string, compares it with the file and replaces the file
 * only when the bytes differ. The search streams that file, scores line by line and holds the best
 * hits in a bounded heap. The two sides share nothing in memory, only the line format, so a key
 * changed in write_catalog_index must change in parse_line too.
 */
#include "src/agent/skills/search.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <queue>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "lib/json/strict.h"
#include "src/agent/skills/file.h"
#include "src/agent/skills/refs.h"

namespace tolvo::agent::skills::search {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCompatibilityChars = 500;
constexpr std::string_view kEllipsis = "…";

constexpr std::array<std::string_view, 32> kStopWords = {
    "a",  "an",  "the", "for",  "to",   "of",   "and",   "or",   "in",   "on",    "with", "how", "do",   "i",  "my", "we",
    "you", "your", "is", "are", "be", "this", "that", "it", "use", "using", "help", "want", "needs", "need", "me", "please"};

// One writer at a time in this process: two runs never mix their lines.
std::mutex& writer_mutex() {
  static std::mutex mu;
  return mu;
}

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The first `chars` characters of valid UTF-8 `s`.
std::string_view first_chars(std::string_view s, size_t chars) {
  // Takes one lead byte, then its continuation bytes (10xxxxxx), so a cut never splits a
  // character: 2 characters of "a…b" are 4 bytes.
  size_t i = 0;
  for (size_t n = 0; n < chars && i < s.size(); ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

size_t char_count(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The description of a hit: whole up to 240 characters, else cut at the
// last ASCII blank that has at least 120 characters before it, and "…".
std::string hit_description(std::string_view description) {
  const std::string_view d = utf8::trim(description);
  if (char_count(d) <= kHitDescriptionChars) return std::string(d);
  // With blanks at characters 100 and 200 of a 300-character text, only the second has 120
  // characters before it, so the result is 200 characters and "…". With no such blank the full 240
  // stay and the "…" comes on top.
  std::string_view head = first_chars(d, kHitDescriptionChars);
  size_t chars = 0, cut = std::string_view::npos;
  for (size_t i = 0; i < head.size(); ++i) {
    // Continuation bytes are skipped so that `chars` counts characters while `i` stays a byte
    // offset for substr.
    if ((static_cast<unsigned char>(head[i]) & 0xC0) == 0x80) continue;
    if (ascii_space(head[i]) && chars >= kHitDescriptionChars / 2) cut = i;
    ++chars;
  }
  if (cut != std::string_view::npos) head = head.substr(0, cut);
  return std::string(head) + std::string(kEllipsis);
}

// The cached copy's compatibility text, trimmed and cut to 500 characters.
std::string cached_compatibility(const fs::path& skill_md) {
  // A copy that is missing, unreadable or without usable front matter gives an empty text, which
  // the writer takes as nothing to add.
  auto text = file::read_text(skill_md);
  if (!text) return {};
  const auto split = file::split_frontmatter(*text);
  if (!split) return {};
  auto front = file::parse_frontmatter(split->frontmatter);
  if (!front) return {};
  return std::string(first_chars(utf8::trim(front->compatibility), kCompatibilityChars));
}

struct Entry {
  std::string path, description;
};

// The line as an index entry; none when it is not one.
std::optional<Entry> parse_line(std::string_view line) {
  auto value = json::parse_unique(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto path = json::required_string(*value, "path");
  auto description = json::string_or(*value, "description", "");
  // The version is not kept in the entry, but a line whose version cannot be read as a string is
  // still dropped.
  auto version = json::string_or(*value, "version", "");
  if (!path || !description || !version) return std::nullopt;
  return Entry{std::move(*path), std::move(*description)};
}

// Whether `index` is a regular file (not a link) holding exactly `bytes`.
bool holds_exactly(const fs::path& index, std::string_view bytes) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(index, ec);
  // The size is compared first, so a file of another length is never read. symlink_status does not
  // follow links, so a link counts as different content.
  if (ec || !fs::is_regular_file(st) || fs::file_size(index, ec) != bytes.size() || ec) return false;
  Result<std::string> current = read_file(index, bytes.size());
  return current && *current == bytes;
}

// Heap order: the lowest score is the greatest, then the greatest slug.
struct RankedLess {
  bool operator()(const SkillHit& a, const SkillHit& b) const {
    // Turned round on purpose: top() of the heap is then the weakest hit, the one to evict. Among
    // scores 25, 5 and 5 it is the 5 with the greater slug.
    if (a.score != b.score) return a.score > b.score;
    return a.slug < b.slug;
  }
};

}  // namespace

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string token;
  for (char c : text) {
    // Bytes outside ASCII end a token like punctuation does: "Café-2" gives "caf" and "2".
    if (ascii_alnum(static_cast<unsigned char>(c))) {
      token.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (!token.empty()) {
      out.push_back(std::move(token));
      // A moved-from string has an unspecified value, so it is emptied before the next token.
      token.clear();
    }
  }
  if (!token.empty()) out.push_back(std::move(token));
  return out;
}

std::vector<std::string> query_tokens(std::string_view lowered) {
  // "how do i use the csv export" leaves "csv" and "export". A query of stop words alone leaves no
  // tokens, and then only the whole-query rules of the search can score.
  std::vector<std::string> out = tokenize(lowered);
  std::erase_if(out, [](const std::string& t) {
    return std::find(kStopWords.begin(), kStopWords.end(), t) != kStopWords.end();
  });
  return out;
}

Status write_catalog_index(const fs::path& index, std::span<const proto::SkillCatalogEntry> entries) {
  // Held from the comparison to the write, so no other writer in this process can change the file
  // in between.
  std::lock_guard lock(writer_mutex());
  std::string out;
  std::set<std::string, std::less<>> seen;
  for (const proto::SkillCatalogEntry& entry : entries) {
    const std::string slug(utf8::trim(entry.path()));
    // The slug becomes part of a path below, so it is validated first. insert comes last: an
    // invalid slug is never recorded as seen.
    if (slug.empty() || !refs::is_valid_skill_path(slug) || !seen.insert(slug).second) continue;
    std::string description(utf8::trim(entry.description()));
    const std::string needs = cached_compatibility(index.parent_path() / slug / "SKILL.md");
    // A description that already contains the text gets no second copy of it.
    if (!needs.empty() && description.find(needs) == std::string::npos) {
      description = description.empty() ? fmt::format("(requires: {})", needs)
                                        : fmt::format("{} (requires: {})", description, needs);
    }
    nlohmann::ordered_json line;
    line["path"] = slug;
    line["description"] = std::move(description);
    line["version"] = entry.version();
    out += json::dump(line);
    out += '\n';
  }
  // Most runs see the catalog of the run before: an index that already holds
  // these lines is left alone (no rewrite, no sync). So is a missing one when
  // there are none: a search finds nothing in either.
  std::error_code ec;
  if (holds_exactly(index, out)) return Status{};
  // An index with old lines is not missing, so an empty catalog goes on and overwrites it with an
  // empty file.
  if (out.empty() && fs::symlink_status(index, ec).type() == fs::file_type::not_found) return Status{};
  if (index.has_parent_path()) {
    fs::create_directories(index.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value()).context(fmt::format("create {}", index.parent_path().string())));
  }
  return write_file_atomic(index, out);
}

std::vector<SkillHit> search_catalog_index(const fs::path& index, std::string_view query, uint64_t limit) {
  const std::string_view q = utf8::trim(query);
  if (q.empty()) return {};
  const std::string ql = utf8::ascii_lower(q);
  const std::vector<std::string> tokens = query_tokens(ql);
  // At least 1, so held.top() below is never called on an empty heap.
  const uint64_t keep = limit == 0 ? 1 : std::min(limit, kMaxHits);

  std::ifstream in(index, std::ios::binary);
  if (!in) return {};
  std::priority_queue<SkillHit, std::vector<SkillHit>, RankedLess> held;
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    if (!utf8::is_valid(line)) continue;
    const std::string_view trimmed = utf8::trim(line);
    if (trimmed.empty()) continue;
    auto entry = parse_line(trimmed);
    if (!entry || !refs::is_valid_skill_path(entry->path)) continue;
    const std::string sl = utf8::ascii_lower(entry->path);
    const std::string dl = utf8::ascii_lower(entry->description);
    // Query "deploy" on slug "ops/deploy" with description "Deploy a service": 50 for the
    // substring, 20 for the slug token, 5 for the description, 75 in all.
    int32_t score = 0;
    if (sl == ql) score += 100;
    // One- and two-letter queries are left out, as they occur inside too many slugs.
    if (ql.size() >= 3 && sl.find(ql) != std::string::npos) score += 50;
    const std::vector<std::string> slug_tokens = tokenize(sl);
    // Repeated query words are not merged, so each repetition scores again.
    for (const std::string& t : tokens) {
      if (std::find(slug_tokens.begin(), slug_tokens.end(), t) != slug_tokens.end()) score += 20;
      // A substring test, unlike the whole-token test on the slug: "port" also matches "export".
      if (dl.find(t) != std::string::npos) score += 5;
    }
    if (score < 1) continue;
    if (held.size() < keep) {
      held.push(SkillHit{std::move(entry->path), hit_description(entry->description), score});
    } else if (score > held.top().score) {
      held.pop();
      held.push(SkillHit{std::move(entry->path), hit_description(entry->description), score});
    }
  }
  // The end of the file or a read error ends the loop: the hits so far stand.
  std::vector<SkillHit> out;
  out.reserve(held.size());
  // The heap gives up its weakest hit first; the sort below puts the best first.
  while (!held.empty()) {
    out.push_back(held.top());
    held.pop();
  }
  std::stable_sort(out.begin(), out.end(), [](const SkillHit& a, const SkillHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.slug < b.slug;
  });
  return out;
}

}  // namespace tolvo::agent::skills::search
