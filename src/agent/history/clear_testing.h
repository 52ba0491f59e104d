// The clearable check for tests below the tool table, which holds the real
// one (tools::registry::clearable): results of "read", "grep" and "bash".
#ifndef TOLVO_SRC_AGENT_HISTORY_CLEAR_TESTING_H_
#define TOLVO_SRC_AGENT_HISTORY_CLEAR_TESTING_H_

#include <string_view>

namespace tolvo::agent::history {

inline bool test_clearable(std::string_view name) { return name == "read" || name == "grep" || name == "bash"; }

}  // namespace tolvo::agent::history

#endif  // TOLVO_SRC_AGENT_HISTORY_CLEAR_TESTING_H_
