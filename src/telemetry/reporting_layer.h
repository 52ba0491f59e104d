// The bridge from log events to the reporting client: the layers that turn
// records into error events, breadcrumbs and log records by their Route, on
// the current hub (hub.h).
//
// The layers are installed whether or not reporting is on; without a client
// they send nothing. Safe from any thread.
#ifndef TOLVO_SRC_TELEMETRY_REPORTING_LAYER_H_
#define TOLVO_SRC_TELEMETRY_REPORTING_LAYER_H_

#include <memory>

#include "src/telemetry/pipeline.h"
#include "src/telemetry/route.h"

namespace tolvo::telemetry {

// The reporting layers, routing each record with `threshold` for log records.
std::unique_ptr<Layer> tracing_layer(LogsThreshold threshold);

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_REPORTING_LAYER_H_
