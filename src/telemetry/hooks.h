// The client hooks that throttle reports per call site: error events keyed
// by target and message (and then fingerprinted by them), log records keyed
// by source file and line.
//
// Safe from any thread; the throttles lock their own mutexes.
#ifndef TOLVO_SRC_TELEMETRY_HOOKS_H_
#define TOLVO_SRC_TELEMETRY_HOOKS_H_

#include "lib/reporting/protocol.h"
#include "src/telemetry/throttle.h"

namespace tolvo::telemetry {

inline constexpr uint32_t kEventsPerSite = 1;
inline constexpr uint32_t kLogsPerSite = 20;

// False when `event` must be dropped. Events with an exception, or without a
// logger name or message, pass untouched.
bool event_hook(SiteThrottle& throttle, reporting::Event& event, SiteThrottle::Clock::time_point now);

// False when `record` must be dropped.
bool log_hook(SiteThrottle& throttle, const reporting::LogRecord& record,
              SiteThrottle::Clock::time_point now);

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_HOOKS_H_
