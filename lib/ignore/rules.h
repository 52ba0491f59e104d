// Ignore rules: the lines of one .gitignore, .ignore or info/exclude file,
// read exactly as git reads them, and the verdict of one file's rules on a path.
//
// Pure functions over immutable values; safe to share between threads.
#ifndef TOLVO_LIB_IGNORE_RULES_H_
#define TOLVO_LIB_IGNORE_RULES_H_

#include <optional>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/ignore/glob.h"

namespace tolvo::ignore {

struct Rule {
  Glob glob;
  bool negated = false;   // "!": a match takes the path back in
  bool dir_only = false;  // trailing "/": only directories match
  bool basename = false;  // no inner "/": matched against the last component, at any depth
};

// Parses one line without its line ending: nullopt for a blank line or a
// comment. Only GlobSyntax::kFilter can fail.
Result<std::optional<Rule>> parse_rule(std::string_view line, GlobSyntax syntax);

// The rules of one ignore file, in file order.
struct RuleSet {
  std::vector<Rule> rules;
};

// Parses a whole ignore file: lines end at "\n" (a "\r" before it is
// dropped), a leading UTF-8 byte order mark is skipped.
RuleSet parse_rules(std::string_view contents);

enum class Verdict { kNone, kIgnore, kKeep };

// What the last matching rule says of `path`, a "/"-separated path relative
// to the ignore file's directory; kNone when no rule matches.
Verdict match_rules(const RuleSet& set, std::string_view path, bool is_dir);

}  // namespace tolvo::ignore

#endif  // TOLVO_LIB_IGNORE_RULES_H_
