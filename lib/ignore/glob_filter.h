// A file filter of one glob with gitignore pattern rules, for callers that
// let a user or a model choose which files a search looks at ("*.rs",
// "src/**/*.{ts,tsx}"). A glob without "/" selects by file name at any depth,
// one with "/" is matched against the whole path below the searched
// directory; a glob negated with "!", a comment ("#...") and a directory-only
// glob ("dir/") select no file.
//
// Immutable once compiled; safe to share between threads.
#ifndef TOLVO_LIB_IGNORE_GLOB_FILTER_H_
#define TOLVO_LIB_IGNORE_GLOB_FILTER_H_

#include <optional>
#include <string_view>

#include "lib/base/error.h"
#include "lib/ignore/rules.h"

namespace tolvo::ignore {

class GlobFilter {
 public:
  // Compiles `glob` (GlobSyntax::kFilter); fails on a malformed glob, such
  // as an unclosed "[" or "{", with a message that says what is wrong.
  static Result<GlobFilter> compile(std::string_view glob);

  // True when the glob selects the file at `path`, "/"-separated and
  // relative to the searched directory.
  bool selects(std::string_view path) const;

 private:
  std::optional<Rule> rule_;  // none for a comment or a blank glob
};

}  // namespace tolvo::ignore

#endif  // TOLVO_LIB_IGNORE_GLOB_FILTER_H_
