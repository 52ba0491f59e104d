#include "src/runner/seams.h"

#include "src/runner/external_mcp.h"

namespace tolvo::runner {

std::shared_ptr<const RunSeams> default_run_seams() {
  static const std::shared_ptr<const RunSeams> seams = [] {
    auto s = std::make_shared<RunSeams>();
    // Modules wired into the host fill their hooks here.
    s->connect_external_mcp = connect_external_mcp;
    return s;
  }();
  return seams;
}

}  // namespace tolvo::runner
