// The reporting hub of the code running now. The process has one, made by
// init(); an agent run has one of its own (trace.h's in_transaction), bound
// to the run's tasks through lib/runtime's TaskLocal, so that what the run
// logs, on whichever thread, reports on the run's scope and nothing else.
//
// Safe from any thread.
#ifndef TOLVO_SRC_TELEMETRY_HUB_H_
#define TOLVO_SRC_TELEMETRY_HUB_H_

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "lib/reporting/client.h"
#include "lib/reporting/hub.h"

namespace tolvo::telemetry {

// The running task's hub when it has one, else the process's; null while
// reporting is off.
std::shared_ptr<reporting::Hub> current_hub();

// The process's client; null while reporting is off.
std::shared_ptr<reporting::Client> current_client();

// Makes `hub` the process's hub; null turns reporting off.
void set_process_hub(std::shared_ptr<reporting::Hub> hub);

// `ex` with `hub` current in every job it runs and in the tasks those start.
boost::asio::any_io_executor bind_hub(boost::asio::any_io_executor ex, std::shared_ptr<reporting::Hub> hub);

}  // namespace tolvo::telemetry

#endif  // TOLVO_SRC_TELEMETRY_HUB_H_
