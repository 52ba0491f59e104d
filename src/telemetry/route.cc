#include "src/telemetry/route.h"

#include "lib/base/utf8.h"

namespace tolvo::telemetry {

Route event_filter(log::Level level, std::string_view target, LogsThreshold threshold) {
  Route r;
  if (level == log::Level::Debug || level == log::Level::Trace) return r;
  const std::string_view top = target.substr(0, target.find("::"));
  bool own = false;
  for (std::string_view m : kOwnModules) own = own || top == m;
  if (level == log::Level::Error && own) {
    r.event = true;
  } else {
    r.breadcrumb = true;
  }
  // Lower Level values are more severe.
  r.log = threshold.has_value() && static_cast<int>(level) <= static_cast<int>(*threshold);
  return r;
}

LogsThreshold parse_logs_threshold(const std::optional<std::string>& value) {
  if (!value || !utf8::is_valid(*value)) return log::Level::Warn;
  const std::string v = utf8::ascii_lower(utf8::trim(*value));
  if (v == "error") return log::Level::Error;
  if (v == "info") return log::Level::Info;
  if (v == "none" || v == "off") return std::nullopt;
  return log::Level::Warn;
}

}  // namespace tolvo::telemetry
