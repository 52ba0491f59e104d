/*
 * Turns directive text into a list of target and level pairs and decides from it whether an event
 * passes. Parsing is all or nothing: one bad directive rejects the whole text, and from_env_value
 * then falls back to info. parse leaves the list sorted by target length, and enabled relies on
 * that order to stop at the first match.
 */
#include "src/telemetry/filter.h"

#include <algorithm>

#include "lib/base/utf8.h"

namespace tolvo::telemetry {
namespace {

std::optional<int> parse_level(std::string_view s) {
  const std::string l = utf8::ascii_lower(s);
  if (l.size() == 1 && l[0] >= '0' && l[0] <= '5') return l[0] - '0';  // 0 = off .. 5 = trace
  if (l == "off") return 0;
  if (l == "error") return static_cast<int>(log::Level::Error);
  if (l == "warn") return static_cast<int>(log::Level::Warn);
  if (l == "info") return static_cast<int>(log::Level::Info);
  if (l == "debug") return static_cast<int>(log::Level::Debug);
  if (l == "trace") return static_cast<int>(log::Level::Trace);
  return std::nullopt;
}

// A target is a module path: identifier characters and "::" separators.
bool is_target(std::string_view s) {
  if (s.empty() || s.front() == ':' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ':') {
      // A colon needs a second one right after it, and both are consumed together: "a::b" passes,
      // "a:b" and "a:::b" fail.
      if (i + 1 >= s.size() || s[i + 1] != ':') return false;
      ++i;
      continue;
    }
    const bool ident = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ident) return false;
  }
  return true;
}

bool matches(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  // A prefix counts only at a module boundary, so "tolvo::config" covers "tolvo::config::env" but
  // not "tolvo::configx".
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size()).starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  size_t start = 0;
  // start may equal text.size(), as after a trailing comma; that pass sees an empty piece, then
  // start moves one past the size and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view d = utf8::trim(text.substr(start, comma - start));
    start = comma + 1;
    if (d.empty()) continue;
    const size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(d);
      if (!level) return std::nullopt;
      // The empty target matches everything and sorts last, so a bare level is the fallback.
      f.directives_.push_back({"", *level});
      continue;
    }
    const std::string_view target = utf8::trim(d.substr(0, eq));
    const auto level = parse_level(utf8::trim(d.substr(eq + 1)));
    if (!is_target(target) || !level) return std::nullopt;
    f.directives_.push_back({std::string(target), *level});
  }
  if (f.directives_.empty()) return std::nullopt;
  // Longest target first; among equal targets the later directive wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  // Equal targets need not be adjacent after the sort, so the whole run of equal lengths is
  // scanned. "ab=1,cd=2,ab=3" gives the first "ab" level 3; the later entry stays but is never
  // reached.
  for (size_t i = 0; i + 1 < f.directives_.size(); ++i) {
    for (size_t j = i + 1; j < f.directives_.size() &&
                           f.directives_[j].target.size() == f.directives_[i].target.size();
         ++j) {
      if (f.directives_[j].target == f.directives_[i].target) {
        f.directives_[i].max_level = f.directives_[j].max_level;
      }
    }
  }
  return f;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", static_cast<int>(log::Level::Info)});
  return f;
}

Filter Filter::from_env_value(const std::optional<std::string>& value) {
  if (!value || !utf8::is_valid(*value)) return info();
  if (auto f = parse(*value)) return *std::move(f);
  return info();
}

bool Filter::enabled(log::Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    // The first match decides even when it refuses: with "tolvo::a=error,tolvo=debug", a debug
    // event of tolvo::a is dropped without trying "tolvo".
    if (matches(d.target, target)) return static_cast<int>(level) <= d.max_level;
  }
  return false;
}

}  // namespace tolvo::telemetry
