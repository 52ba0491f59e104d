// agent-e2e-host: the agent host with the stand-in `ask` tool, for end-to-end
// tests of pauses and resumes. Everything else is the `agent` binary.
#include <memory>

#include "src/host/process.h"
#include "src/runner/seams.h"
#include "tests/e2e/ask_stand_in.h"

int main() {
  auto seams = std::make_shared<tolvo::runner::RunSeams>(*tolvo::runner::default_run_seams());
  seams->ask = tolvo::e2e::ask_stand_in_maker();
  tolvo::host::run_host_process(std::move(seams));
}
