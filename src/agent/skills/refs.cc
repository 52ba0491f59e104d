/*
 * Finds skill tags in text and either collects their slugs or cuts them out. Both public
 * operations run the same left-to-right scan, which hands each syntactic match to a callback. The
 * tag syntax is looser than the slug rule: "<<skill:a/b/c>>" is a tag and gets stripped, but its
 * three segments keep it out of the collected slugs.
 */
#include "src/agent/skills/refs.h"

#include <algorithm>

#include "src/agent/skills/file.h"

namespace tolvo::agent::skills::refs {
namespace {

constexpr std::string_view kOpen = "<<skill:";

bool segment_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool segment_byte(char c) { return segment_start(c) || c == '-'; }

// One tag found by a left-to-right scan: [begin, end) in the text and its slug candidate.
struct Tag {
  // Offsets and the candidate refer to the scanned text, which must outlive the tag.
  size_t begin = 0;
  size_t end = 0;
  std::string_view candidate;
};

// The tag syntax "<<skill:" seg ("/" seg)+ ">>", seg = [a-z0-9_][a-z0-9_-]*,
// matched at `at` (which holds "<<skill:").
std::optional<Tag> match_at(std::string_view text, size_t at) {
  size_t pos = at + kOpen.size();
  const size_t start = pos;
  size_t segments = 0;
  while (true) {
    // Rejects an empty segment, as in "a//b", and one that starts with "-".
    if (pos >= text.size() || !segment_start(text[pos])) return std::nullopt;
    ++pos;
    while (pos < text.size() && segment_byte(text[pos])) ++pos;
    ++segments;
    if (pos < text.size() && text[pos] == '/') {
      ++pos;
      continue;
    }
    break;
  }
  if (segments < 2 || text.substr(pos, 2) != ">>") return std::nullopt;
  // For "<<skill:ops/deploy>>" at 0, start is 8, pos stops at 18 and end is 20.
  return Tag{at, pos + 2, text.substr(start, pos - start)};
}

// Calls `on_tag` for each tag in order, without overlap.
template <class F>
void for_each_tag(std::string_view text, F on_tag) {
  size_t pos = 0;
  while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
    if (const auto tag = match_at(text, pos)) {
      on_tag(*tag);
      pos = tag->end;
    } else {
      // Moves one byte only, so a tag opening inside a failed one is still found: in
      // "<<skill:<<skill:a/b>>" the second opener matches at 8.
      ++pos;
    }
  }
}

}  // namespace

bool is_valid_skill_path(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
  return file::is_valid_skill_name(text.substr(0, slash)) && file::is_valid_skill_name(text.substr(slash + 1));
}

std::vector<std::string> parse_skill_refs(std::string_view text) {
  std::vector<std::string> out;
  for_each_tag(text, [&](const Tag& tag) {
    if (is_valid_skill_path(tag.candidate) && std::find(out.begin(), out.end(), tag.candidate) == out.end()) {
      out.emplace_back(tag.candidate);
    }
  });
  return out;
}

std::string strip_skill_refs(std::string_view text) {
  std::string out;
  size_t kept = 0;
  for_each_tag(text, [&](const Tag& tag) {
    // Copies the text between the previous tag and this one; the append after the scan adds the
    // rest, or everything when there was no tag.
    out.append(text.substr(kept, tag.begin - kept));
    kept = tag.end;
  });
  out.append(text.substr(kept));
  return out;
}

}  // namespace tolvo::agent::skills::refs
