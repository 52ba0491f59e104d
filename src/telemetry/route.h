// Which reports one log event becomes: an error event (error level, from
// this system's own modules), a breadcrumb (every other info, warn or error
// event) and, independently, a log record (at or above the logs threshold).
// Trace and debug events are never reported.
//
// Pure; safe from any thread.
#ifndef TOLVO_SRC_TELEMETRY_ROUTE_H_
#define TOLVO_SRC_TELEMETRY_ROUTE_H_

#include <optional>
#include <string>
#include <string_view>

#include "src/telemetry/log.h"

namespace tolvo::telemetry {

// The least level sent as log records; nothing when log records are off.
using LogsThreshold = std::optional<log::Level>;

struct Route {
  bool event = false;
  bool breadcrumb = false;
  bool log = false;
};

// The top-level module names of this system's own code: the library's and the executable's.
inline constexpr std::string_view kOwnModules[] = {"tolvo", "agent"};

// The route of an event at `level` for `target`.
Route event_filter(log::Level level, std::string_view target, LogsThreshold threshold);

// The threshold from the raw SENTRY_LOGS_LEVEL value: "error", "info", "none"
// / "off" (trimmed, any case); warn for anything else, unset or not UTF-8.
LogsThreshold parse_logs_threshold(const std::optional<std::string>& value);

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_ROUTE_H_
