// A scope: what the reports made through one hub carry with them.
//
// A plain value, guarded by the hub that owns it.
#ifndef TOLVO_LIB_REPORTING_SCOPE_H_
#define TOLVO_LIB_REPORTING_SCOPE_H_

#include <deque>
#include <optional>
#include <string>

#include "lib/reporting/protocol.h"
#include "lib/reporting/span.h"

namespace tolvo::reporting {

struct Scope {
  Pairs tags{};
  std::deque<Breadcrumb> breadcrumbs{};  // oldest first, at most the client's limit
  std::optional<Span> span{};            // the span in progress, named by reports
  std::string trace_id{};                // the scope's own trace, named when no span is set
  std::string span_id{};

  // The trace and span that reports made now name.
  const std::string& current_trace_id() const { return span ? span->trace_id() : trace_id; }
  const std::string& current_span_id() const { return span ? span->span_id() : span_id; }
};

}  // namespace tolvo::reporting

#endif  // TOLVO_LIB_REPORTING_SCOPE_H_
