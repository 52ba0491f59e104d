#include "src/runner/seams.h"

namespace tolvo::runner {

std::shared_ptr<const RunSeams> default_run_seams() {
  static const std::shared_ptr<const RunSeams> seams = [] {
    auto s = std::make_shared<RunSeams>();
    // Modules wired into the host fill their hooks here.
    return s;
  }();
  return seams;
}

}  // namespace tolvo::runner
