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
inline constexpr MethodSpec kGetSession{"GetSession", seconds(10), false};
inline constexpr MethodSpec kGetSessionMessages{"GetSessionMessages", seconds(10), false};
inline constexpr MethodSpec kGetPendingMessages{"GetPendingMessages", seconds(10), false};
inline constexpr MethodSpec kCreateAssistantMessage{"CreateAssistantMessage", seconds(10), true};
inline constexpr MethodSpec kFinalizeMessage{"FinalizeMessage", seconds(15), false};
inline constexpr MethodSpec kUpdateMessageStatus{"UpdateMessageStatus", seconds(10), false};
inline constexpr MethodSpec kUpdateSessionSummary{"UpdateSessionSummary", seconds(10), false};
inline constexpr MethodSpec kGetSessionLastFileConflicts{"GetSessionLastFileConflicts",
                                                         seconds(10), false};
inline constexpr MethodSpec kGetToolCallResult{"GetToolCallResult", seconds(10), false};
inline constexpr MethodSpec kGetChatObject{"GetChatObject", seconds(30), false};
inline constexpr MethodSpec kCreateSubagentSession{"CreateSubagentSession", seconds(15), true};

// Runs and events.
inline constexpr MethodSpec kCreateAgentRun{"CreateAgentRun", seconds(10), true};
inline constexpr MethodSpec kGetAgentRun{"GetAgentRun", seconds(10), false};
inline constexpr MethodSpec kPublishAgentEvent{"PublishAgentEvent", seconds(10), true};

// Models, connections, actions, skills.
inline constexpr MethodSpec kGetModelConfig{"GetModelConfig", seconds(5), false};
inline constexpr MethodSpec kGetModelInfo{"GetModelInfo", seconds(10), false};
inline constexpr MethodSpec kGetConnections{"GetConnections", seconds(10), false};
inline constexpr MethodSpec kGetActions{"GetActions", seconds(10), false};
inline constexpr MethodSpec kListSkills{"ListSkills", seconds(15), false};

// PII.
inline constexpr MethodSpec kProtectPii{"ProtectPii", seconds(30), false};
inline constexpr MethodSpec kRevealPii{"RevealPii", seconds(30), false};
inline constexpr MethodSpec kPersonTokens{"PersonTokens", seconds(30), false};

// Project files and git sessions.
inline constexpr MethodSpec kGetSessionFileState{"GetSessionFileState", seconds(10), false};
inline constexpr MethodSpec kGetProjectFilesMetadata{"GetProjectFilesMetadata", seconds(10),
                                                     false};
// The same method when it carries file content.
inline constexpr MethodSpec kGetProjectFilesContent{"GetProjectFilesMetadata", seconds(60),
                                                    false};
inline constexpr MethodSpec kMarkProjectFilesDeleted{"MarkProjectFilesDeleted", seconds(10),
                                                     false};
inline constexpr MethodSpec kUpsertProjectFilesMetadata{"UpsertProjectFilesMetadata", seconds(10),
                                                        false};
inline constexpr MethodSpec kGitSessionInit{"GitSessionInit", seconds(15), false};
inline constexpr MethodSpec kGitSessionFinalize{"GitSessionFinalize", seconds(15), true};
inline constexpr MethodSpec kGetGitCloneCredentials{"GetGitCloneCredentials", seconds(30), false};

}  // namespace tolvo::manager::methods

#endif  // TOLVO_SRC_MANAGER_CLIENT_METHODS_H_
