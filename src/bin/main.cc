// Process entry point of the agent host.
#include "src/host/process.h"

int main() { tolvo::host::run_host_process(nullptr); }
