// The --manager mode of tolvo-tool: integration tools over a session's
// catalog fetched from a workspace manager. See tool_manager_main.cc.
#ifndef TOLVO_SRC_BIN_TOOL_MANAGER_MAIN_H_
#define TOLVO_SRC_BIN_TOOL_MANAGER_MAIN_H_

namespace tolvo::bin {

// Runs `tolvo-tool --manager ADDR --session ID NAME ARGS`; the exit status.
int manager_tool_main(int argc, char** argv);

}  // namespace tolvo::bin

#endif  // TOLVO_SRC_BIN_TOOL_MANAGER_MAIN_H_
