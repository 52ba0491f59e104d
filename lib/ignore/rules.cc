#include "lib/ignore/rules.h"

#include <utility>

namespace tolvo::ignore {

namespace {

// Drops unescaped trailing spaces (not tabs). A line ending in a lone "\"
// keeps its spaces, as in git.
std::string_view trim_trailing_spaces(std::string_view s) {
  size_t last_space = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (last_space == std::string_view::npos) last_space = i;
      continue;
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) return s;
    }
    last_space = std::string_view::npos;
  }
  return last_space == std::string_view::npos ? s : s.substr(0, last_space);
}

}  // namespace

Result<std::optional<Rule>> parse_rule(std::string_view line, GlobSyntax syntax) {
  if (syntax == GlobSyntax::kGit) line = line.substr(0, line.find('\0'));
  if (line.empty() || line[0] == '#') return std::nullopt;
  std::string_view p = trim_trailing_spaces(line);
  if (p.empty()) return std::nullopt;

  Rule rule;
  if (p[0] == '!') {
    rule.negated = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p.back() == '/') {
    rule.dir_only = true;
    p.remove_suffix(1);
  }
  rule.basename = p.find('/') == std::string_view::npos;
  size_t boundary = 0;
  if (!rule.basename) {
    if (p[0] == '/') p.remove_prefix(1);
    // Git matches the literal head of an anchored pattern on its own and the
    // rest as a fresh pattern, so a "**" right after the head is whole.
    size_t head = p.find_first_of("*?[\\");
    if (head != std::string_view::npos) boundary = head;
  }
  auto glob = Glob::compile(p, syntax, boundary);
  if (!glob) return std::unexpected(std::move(glob.error()));
  rule.glob = std::move(*glob);
  return rule;
}

RuleSet parse_rules(std::string_view contents) {
  if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);
  RuleSet set;
  while (!contents.empty()) {
    size_t end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    contents.remove_prefix(end == std::string_view::npos ? contents.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto rule = parse_rule(line, GlobSyntax::kGit);
    if (rule && *rule) set.rules.push_back(std::move(**rule));
  }
  return set;
}

Verdict match_rules(const RuleSet& set, std::string_view path, bool is_dir) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  for (auto it = set.rules.rbegin(); it != set.rules.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->basename ? name : path)) {
      return it->negated ? Verdict::kKeep : Verdict::kIgnore;
    }
  }
  return Verdict::kNone;
}

}  // namespace tolvo::ignore
