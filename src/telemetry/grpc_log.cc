/*
 * Makes gRPC hand its log lines to a forwarder that turns them into log events, after lowering or
 * raising gRPC's verbosity to suit the current filter.
 */
#include "src/telemetry/grpc_log.h"

#include <grpc/support/log.h>

#include "src/telemetry/log.h"

namespace tolvo::telemetry {
namespace {

log::Level level_of(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG: return log::Level::Debug;
    case GPR_LOG_SEVERITY_INFO: return log::Level::Info;
    default: return log::Level::Error;
  }
}

void forward(gpr_log_func_args* args) {
  // A null C string cannot be read as text, so an empty one stands in.
  const char* message = args->message != nullptr ? args->message : "";
  const char* file = args->file != nullptr ? args->file : "";
  log::event(level_of(args->severity), kGrpcTarget, message, {{"file", file}, {"line", args->line}});
}

}  // namespace

void forward_grpc_logs() {
  gpr_log_severity verbosity = GPR_LOG_SEVERITY_ERROR;
  // The most verbose level is tried first, because a filter that passes debug passes info too.
  if (log::enabled(log::Level::Debug, kGrpcTarget)) {
    verbosity = GPR_LOG_SEVERITY_DEBUG;
  } else if (log::enabled(log::Level::Info, kGrpcTarget)) {
    verbosity = GPR_LOG_SEVERITY_INFO;
  }
  gpr_set_log_verbosity(verbosity);
  gpr_set_log_function(forward);
}

}  // namespace tolvo::telemetry
