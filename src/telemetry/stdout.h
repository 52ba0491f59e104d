// The process's standard output, shared by log lines and the control
// protocol's notification lines. Every writer goes through write_line so that
// no two lines ever interleave.
#ifndef TOLVO_SRC_TELEMETRY_STDOUT_H_
#define TOLVO_SRC_TELEMETRY_STDOUT_H_

#include <string_view>

namespace tolvo::telemetry {

// Writes `line` and a line feed to standard output in one write under the
// process-wide standard-output lock, then flushes. A full non-blocking pipe
// is waited for; a failed write is ignored.
void write_line(std::string_view line);

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_STDOUT_H_
