// The --manager mode of tolvo-tool: integration tools over a session's
// catalog fetched from a workspace manager. See tool_manager_main.cc.
#ifndef TOLVO_SRC_BIN_TOOL_MANAGER_MAIN_H_
#define TOLVO_SRC_BIN_TOOL_MANAGER_MAIN_H_

#include <string_view>

namespace tolvo::bin {

// Runs `tolvo-tool --manager ADDR --session ID NAME ARGS`; the exit status.
int manager_tool_main(int argc, char** argv);

// Whether `name` is a built-in tool that a run of the host may offer.
bool builtin_name(std::string_view name);

}  // namespace tolvo::bin

#endif  // TOLVO_SRC_BIN_TOOL_MANAGER_MAIN_H_
