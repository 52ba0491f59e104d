// gRPC's own log lines, routed into the logging pipeline: each becomes an
// event with the target "grpc", gRPC's text as its message and the fields
// `file` and `line` of its call site, so the level filter and the reporting
// layers see it like any other event (an error from gRPC is a breadcrumb,
// never an error event).
//
// The host process calls forward_grpc_logs() once, on the main thread,
// right after init_logging() and before the first gRPC call. gRPC then calls
// the forwarder on any of its threads.
#ifndef TOLVO_SRC_TELEMETRY_GRPC_LOG_H_
#define TOLVO_SRC_TELEMETRY_GRPC_LOG_H_

#include <string_view>

namespace tolvo::telemetry {

inline constexpr std::string_view kGrpcTarget = "grpc";

// Sends gRPC's log lines to the installed pipeline, with gRPC's verbosity
// set to the most verbose level the filter lets through for kGrpcTarget at
// this moment (error at least; GRPC_VERBOSITY no longer applies).
void forward_grpc_logs();

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_GRPC_LOG_H_
