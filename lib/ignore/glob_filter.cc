/*
 * Runs one glob through the ignore-line parser and selects a file only when a plain rule comes out
 * and matches.
 */
#include "lib/ignore/glob_filter.h"

#include <utility>

namespace tolvo::ignore {

Result<GlobFilter> GlobFilter::compile(std::string_view glob) {
  auto rule = parse_rule(glob, GlobSyntax::kFilter);
  if (!rule) return std::unexpected(std::move(rule.error()));
  GlobFilter filter;
  filter.rule_ = std::move(*rule);
  return filter;
}

bool GlobFilter::selects(std::string_view path) const {
  if (!rule_ || rule_->negated || rule_->dir_only) return false;
  // Without a "/", rfind gives npos and npos + 1 wraps to 0: the whole path.
  return rule_->glob.matches(rule_->basename ? path.substr(path.rfind('/') + 1) : path);
}

}  // namespace tolvo::ignore
