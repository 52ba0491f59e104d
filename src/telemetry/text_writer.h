// The text form of a log line: time stamp, level, target, message, fields,
// e.g. `2026-01-02T03:04:05.678901Z  WARN tolvo::config::env: ignoring ... env=X`.
// With colour, the level is coloured and the rest dimmed or set in italics.
//
// Pure; safe from any thread.
#ifndef TOLVO_SRC_TELEMETRY_TEXT_WRITER_H_
#define TOLVO_SRC_TELEMETRY_TEXT_WRITER_H_

#include <string>
#include <string_view>

#include "src/telemetry/pipeline.h"

namespace tolvo::telemetry {

// The line for `record`, without the line feed. Field values that are not
// plain (blanks, quotes, control characters such as a line feed) are quoted
// and escaped, so no value can break or forge a line.
std::string format_line(const Record& record, bool color);

// True when the raw NO_COLOR value switches colour off (set and non-empty).
bool no_color(const char* value);

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_TEXT_WRITER_H_
