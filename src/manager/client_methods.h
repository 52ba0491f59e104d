// The per-method constants of WorkspaceManagerClient: gRPC method name,
// per-attempt time-out and retry switch. One row per method, so the table
// test and the method bodies read the same values.
#ifndef TOLVO_SRC_MANAGER_CLIENT_METHODS_H_
#define TOLVO_SRC_MANAGER_CLIENT_METHODS_H_

#include <chrono>

#include "src/manager/call_path.h"

namespace tolvo::manager::methods {

using std::chrono::seconds;

// Sessions and messages.
inline constexpr MethodInfo kGetSession{"GetSession", seconds(10), false};
inline constexpr MethodInfo kGetSessionMessages{"GetSessionMessages", seconds(10), false};
inline constexpr MethodInfo kGetPendingMessages{"GetPendingMessages", seconds(10), false};
inline constexpr MethodInfo kCreateAssistantMessage{"CreateAssistantMessage", seconds(10), true};
inline constexpr MethodInfo kFinalizeMessage{"FinalizeMessage", seconds(15), false};
inline constexpr MethodInfo kUpdateMessageStatus{"UpdateMessageStatus", seconds(10), false};
inline constexpr MethodInfo kUpdateSessionSummary{"UpdateSessionSummary", seconds(10), false};
inline constexpr MethodInfo kGetSessionLastFileConflicts{"GetSessionLastFileConflicts",
                                                         seconds(10), false};
inline constexpr MethodInfo kGetToolCallResult{"GetToolCallResult", seconds(10), false};
inline constexpr MethodInfo kGetChatObject{"GetChatObject", seconds(30), false};
inline constexpr MethodInfo kCreateSubagentSession{"CreateSubagentSession", seconds(15), true};

// Runs and events.
inline constexpr MethodInfo kCreateAgentRun{"CreateAgentRun", seconds(10), true};
inline constexpr MethodInfo kGetAgentRun{"GetAgentRun", seconds(10), false};
inline constexpr MethodInfo kPublishAgentEvent{"PublishAgentEvent", seconds(10), true};

// Models, connections, actions, skills.
inline constexpr MethodInfo kGetModelConfig{"GetModelConfig", seconds(5), false};
inline constexpr MethodInfo kGetModelInfo{"GetModelInfo", seconds(10), false};
inline constexpr MethodInfo kGetConnections{"GetConnections", seconds(10), false};
inline constexpr MethodInfo kGetActions{"GetActions", seconds(10), false};
inline constexpr MethodInfo kListSkills{"ListSkills", seconds(15), false};

// PII.
inline constexpr MethodInfo kProtectPii{"ProtectPii", seconds(30), false};
inline constexpr MethodInfo kRevealPii{"RevealPii", seconds(30), false};
inline constexpr MethodInfo kPersonTokens{"PersonTokens", seconds(30), false};

// Project files and git sessions.
inline constexpr MethodInfo kGetSessionFileState{"GetSessionFileState", seconds(10), false};
inline constexpr MethodInfo kGetProjectFilesMetadata{"GetProjectFilesMetadata", seconds(10),
                                                     false};
// The same method when it carries file content.
inline constexpr MethodInfo kGetProjectFilesContent{"GetProjectFilesMetadata", seconds(60),
                                                    false};
inline constexpr MethodInfo kMarkProjectFilesDeleted{"MarkProjectFilesDeleted", seconds(10),
                                                     false};
inline constexpr MethodInfo kUpsertProjectFilesMetadata{"UpsertProjectFilesMetadata", seconds(10),
                                                        false};
inline constexpr MethodInfo kGitSessionInit{"GitSessionInit", seconds(15), false};
inline constexpr MethodInfo kGitSessionFinalize{"GitSessionFinalize", seconds(15), true};
inline constexpr MethodInfo kGetGitCloneCredentials{"GetGitCloneCredentials", seconds(30), false};

}  // namespace tolvo::manager::methods

#endif  // TOLVO_SRC_MANAGER_CLIENT_METHODS_H_
