// The process-wide level filter, parsed from directive syntax:
// comma-separated directives, each a bare level ("info") or a target, an
// equals sign and a level ("tolvo::config=debug"). Levels: off, error, warn,
// info, debug, trace (any case), or 0 (off) to 5 (trace). A bare word that is not a level does not
// parse (rather than silently naming a target).
//
// For an event, the directive with the longest target that is the event's
// target or a module-path prefix of it wins; a bare level applies to every
// target no directive names; with no bare level such targets are off.
//
// A Filter is an immutable value: const methods are safe from any thread.
#ifndef TOLVO_SRC_TELEMETRY_FILTER_H_
#define TOLVO_SRC_TELEMETRY_FILTER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/telemetry/log.h"

namespace tolvo::telemetry {

class Filter {
 public:
  // Parses `text` as a whole; nothing when any directive does not parse or
  // when `text` holds no directive at all.
  static std::optional<Filter> parse(std::string_view text);

  // The filter of the single directive `info`.
  static Filter info();

  // The filter for the raw variable value: `info` when unset or unparsable.
  static Filter from_env_value(const std::optional<std::string>& value);

  // True when an event at `level` for `target` passes.
  bool enabled(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for a bare level
    int max_level;       // 0 = off, else the highest Level value that passes
  };
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_FILTER_H_
