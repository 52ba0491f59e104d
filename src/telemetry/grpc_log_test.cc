// gRPC's own lines through the logging pipeline and its level filter.
#include "src/telemetry/grpc_log.h"

#include <grpc/support/log.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <string>

#include "src/telemetry/capture.h"

namespace tolvo::telemetry {
namespace {

TEST(GrpcLog, LinesPassTheFilterLikeAnyOther) {
  struct Case {
    const char* filter;
    bool error, info, debug;
  } cases[] = {
      {"info", true, true, false},
      {"debug", true, true, true},
      {"error", true, false, false},
      {"info,grpc=off", false, false, false},
      {"warn,grpc=debug", true, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case installs its own pipeline, so forward_grpc_logs has to run again after it: the
    // verbosity is taken from the filter in place at that moment. The parse result is dereferenced
    // unchecked, so each filter text must be valid.
    LogCapture lines(*Filter::parse(c.filter));
    forward_grpc_logs();
    const std::string tag = "case " + std::to_string(++n);
    gpr_log(GPR_ERROR, "%s failed at error", tag.c_str());
    gpr_log(GPR_INFO, "%s said at info", tag.c_str());
    gpr_log(GPR_DEBUG, "%s said at debug", tag.c_str());
    const auto error = lines.grep(tag + " failed at error");
    EXPECT_EQ(error.size(), c.error ? 1u : 0u) << c.filter;
    EXPECT_EQ(lines.grep(tag + " said at info").size(), c.info ? 1u : 0u) << c.filter;
    EXPECT_EQ(lines.grep(tag + " said at debug").size(), c.debug ? 1u : 0u) << c.filter;
    // Looks at gRPC's own verbosity, since a missing line could also have been dropped by the
    // filter. With "info,grpc=off" gRPC still produces the error line, and only the filter stops
    // it.
    EXPECT_EQ(gpr_should_log(GPR_LOG_SEVERITY_DEBUG) != 0, c.debug) << c.filter;
    if (!error.empty()) {
      EXPECT_NE(error[0].find("ERROR"), std::string::npos) << error[0];
      EXPECT_NE(error[0].find(" grpc:"), std::string::npos) << error[0];
      EXPECT_NE(error[0].find("grpc_log_test.cc"), std::string::npos) << error[0];
    }
  }
}

// The lines gRPC writes itself (those of its start-up, which building a
// server runs) arrive with their call sites in gRPC's sources.
TEST(GrpcLog, GrpcsOwnLinesArrive) {
  LogCapture lines(*Filter::parse("debug"));
  forward_grpc_logs();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:/nonexistent-tolvo-dir/grpc.sock", grpc::InsecureServerCredentials());
  // The socket's directory is not expected to exist, so the bind fails and no server comes back
  // that would need a shutdown.
  EXPECT_EQ(builder.BuildAndStart(), nullptr);
  const auto from_grpc = lines.grep(" grpc: ");
  // Without a line the loop below would pass having checked nothing.
  ASSERT_FALSE(from_grpc.empty());
  for (const std::string& l : from_grpc) {
    EXPECT_NE(l.find(" file="), std::string::npos) << l;
    // A line naming this test file would come from a gpr_log call here, not from gRPC itself.
    EXPECT_EQ(l.find("grpc_log_test.cc"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace tolvo::telemetry
