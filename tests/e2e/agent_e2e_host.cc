// agent-e2e-host: the agent host with this process's run seams, the `ask`
// tool and the proposal cards included, for end-to-end tests of pauses and
// resumes. Kept apart from `agent` so a test can give it seams of its own.
#include <memory>

#include "src/host/process.h"
#include "src/runner/seams.h"

int main() { tolvo::host::run_host_process(tolvo::runner::default_run_seams()); }
