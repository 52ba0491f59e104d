/*
 * Builds a key for a report's call site and lets a SiteThrottle decide whether the report passes.
 */
#include "src/telemetry/hooks.h"

namespace tolvo::telemetry {
namespace {

std::string attribute_text(const reporting::LogRecord& r, const char* name) {
  // A missing attribute gives empty text, so records lacking both file and line share the key ":".
  // The replace handler keeps dump from throwing on invalid UTF-8.
  const auto it = r.attributes.find(name);
  return it == r.attributes.end() ? std::string()
                                  : it->dump(-1, ' ', false, reporting::Json::error_handler_t::replace);
}

}  // namespace

bool event_hook(SiteThrottle& throttle, reporting::Event& event, SiteThrottle::Clock::time_point now) {
  if (!event.exceptions.empty()) return true;
  if (event.logger.empty() || event.message.empty()) return true;
  std::string key = event.logger;
  // The NUL separator keeps "ab" with "c" apart from "a" with "bc".
  key.push_back('\0');
  key += event.message;
  if (!throttle.allow(key, now)) return false;
  event.fingerprint = {event.logger, event.message};
  return true;
}

bool log_hook(SiteThrottle& throttle, const reporting::LogRecord& record,
              SiteThrottle::Clock::time_point now) {
  const std::string key =
      attribute_text(record, "code.file.path") + ":" + attribute_text(record, "code.line.number");
  return throttle.allow(key, now);
}

}  // namespace tolvo::telemetry
