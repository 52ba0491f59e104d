// Glob patterns compiled once into a small automaton; the matcher behind
// ignore rules and behind the file filter of the search tools.
//
// The syntax is git's wildmatch with path semantics: "*" and "?" never match
// "/"; "[...]" classes with ranges, "!" or "^" negation and "[:name:]" classes
// never match "/"; "\" escapes the next character; "**" as a whole path
// component crosses directories ("**/x", "a/**/b", "a/**"), elsewhere it is a
// plain "*". Matching runs the automaton over the text once, so its cost is
// bounded by pattern length times text length whatever the pattern holds.
//
// A Glob is immutable after compile(); const methods may be called from
// several threads at once.
#ifndef TOLVO_LIB_IGNORE_GLOB_H_
#define TOLVO_LIB_IGNORE_GLOB_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace tolvo::ignore {

enum class GlobSyntax {
  // As git reads ignore files: bytes are matched one by one, and a malformed
  // pattern (unclosed class, unknown class name, trailing "\") compiles to a
  // glob that matches nothing.
  kGit,
  // For patterns typed by a user or a model: "{a,b}" alternatives as well,
  // "?" and classes match one UTF-8 character, and a malformed pattern is an error.
  kFilter,
};

class Glob {
 public:
  // Compiles `pattern`. Only kFilter can fail. With kGit, a "**" that starts
  // at byte `boundary` counts as a whole component, as git does for the part
  // of an anchored pattern that follows its literal prefix (0: no such offset).
  static Result<Glob> compile(std::string_view pattern, GlobSyntax syntax, size_t boundary = 0);

  // True when the whole of `text` matches.
  bool matches(std::string_view text) const;

  // The automaton's parts, named here for the compiler in glob.cc.
  enum class Kind : uint8_t { kUnit, kAnyButSlash, kAny, kClass };
  struct State {
    Kind kind;
    uint32_t value;  // the unit for kUnit, the index into classes_ for kClass
  };
  struct Class {
    bool negated = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // inclusive
    uint32_t named = 0;                                 // bit set of [:name:] classes
  };

 private:

  bool run(std::string_view text) const;
  bool accepts(const State& s, uint32_t unit) const;

  enum class Fast : uint8_t { kNever, kLiteral, kSuffix, kAutomaton };
  Fast fast_ = Fast::kNever;
  bool unicode_ = false;
  std::string literal_;            // kLiteral: the text; kSuffix: what follows the "*"
  std::vector<State> states_;      // consuming states; bit states_.size() is "accept"
  std::vector<Class> classes_;
  size_t words_ = 0;               // 64-bit words per state set
  std::vector<uint32_t> initial_;  // the states before the first unit
  // The states after state i consumed a unit: follow_data_[follow_offsets_[i], follow_offsets_[i + 1]).
  std::vector<uint32_t> follow_offsets_;
  std::vector<uint32_t> follow_data_;
  // The same sets as bit rows of words_ words each, used instead when small
  // or when closures are large: a step then costs states times words at most.
  std::vector<uint64_t> follow_rows_;
};

}  // namespace tolvo::ignore

#endif  // TOLVO_LIB_IGNORE_GLOB_H_
