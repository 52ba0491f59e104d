// The per-method constants of WorkspaceManagerClient: gRPC method name,
// per-attempt time-out and retry switch. One row per method, so the table
// test and the method bodies read the same values. Rows marked "ids" are
// called with provenance (x-session-id, x-assistant-message-id).
#ifndef TOLVO_SRC_MANAGER_CLIENT_METHODS_H_
#define TOLVO_SRC_MANAGER_CLIENT_METHODS_H_

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "lib/runtime/deadline.h"
#include "src/config/env.h"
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
// Carries only ids: a re-send changes nothing, so a lost one is sent again.
inline constexpr MethodInfo kGitSessionFinalize{"GitSessionFinalize", seconds(15), false};
inline constexpr MethodInfo kGetGitCloneCredentials{"GetGitCloneCredentials", seconds(30), false};

// Canvases and manager-side MCP tools.
inline constexpr MethodInfo kGetCanvas{"GetCanvas", seconds(15), false};
inline constexpr MethodInfo kListCanvases{"ListCanvases", seconds(15), false};
inline constexpr MethodInfo kSaveCanvas{"SaveCanvas", seconds(60), true};
inline constexpr MethodInfo kListMcpTools{"ListMCPTools", seconds(15), false};
inline constexpr MethodInfo kCallMcpTool{"CallMCPTool", seconds(60), true};

// Flows and triggers.
inline constexpr MethodInfo kListFlows{"ListFlows", seconds(15), false};
inline constexpr MethodInfo kGetFlow{"GetFlow", seconds(15), false};
inline constexpr MethodInfo kCreateFlow{"CreateFlow", seconds(150), true};  // ids
inline constexpr MethodInfo kUpdateFlow{"UpdateFlow", seconds(150), true};  // ids
inline constexpr MethodInfo kGetFlowCatalog{"GetFlowCatalog", seconds(15), false};
inline constexpr MethodInfo kTestFlowTrigger{"TestFlowTrigger", seconds(150), false};
inline constexpr MethodInfo kGetTriggers{"GetTriggers", seconds(10), false};

// Schedules.
inline constexpr MethodInfo kGetSchedules{"GetSchedules", seconds(15), false};
inline constexpr MethodInfo kCreateSchedule{"CreateSchedule", seconds(15), true};  // ids
inline constexpr MethodInfo kUpdateSchedule{"UpdateSchedule", seconds(15), false};
inline constexpr MethodInfo kDeleteSchedule{"DeleteSchedule", seconds(15), false};

// Channels, project chat, workspace information and instructions.
inline constexpr MethodInfo kListChannels{"ListChannels", seconds(15), false};                // ids
inline constexpr MethodInfo kListChannelMessages{"ListChannelMessages", seconds(15), false};  // ids
inline constexpr MethodInfo kListProjectMessages{"ListProjectMessages", seconds(15), false};  // ids
inline constexpr MethodInfo kPostProjectMessage{"PostProjectMessage", seconds(15), true};     // ids
inline constexpr MethodInfo kGetWorkspaceInfo{"GetWorkspaceInfo", seconds(15), false};        // ids
inline constexpr MethodInfo kSetProjectInstructions{"SetProjectInstructions", seconds(10), false};

// Approvals, actions, client tools and questions.
inline constexpr MethodInfo kAuthorizeMcpTool{"AuthorizeMcpTool", seconds(15), false};  // ids
inline constexpr MethodInfo kRunAction{"RunAction", seconds(30), true};                 // ids
inline constexpr MethodInfo kRequestClientTool{"RequestClientTool", seconds(30), true};  // ids
inline constexpr MethodInfo kAskUser{"AskUser", seconds(30), true};                      // ids
inline constexpr MethodInfo kAuthorizeComputerApp{"AuthorizeComputerApp", seconds(15),
                                                  false};  // ids
// The caller gives the time-out of each attempt; one longer than
// milliseconds hold is clamped, far past any deadline the clock can show.
inline MethodInfo wait_for_tool_call_decision(config::env::Seconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::saturating_duration(timeout));
  return MethodInfo{"WaitForToolCallDecision", ms, false};
}

// Web, memory, image, skill and connector services.
inline constexpr MethodInfo kWebFetch{"WebFetch", seconds(60), false};
inline constexpr MethodInfo kWebSearch{"WebSearch", seconds(15), false};
inline constexpr MethodInfo kSearchFacts{"SearchFacts", seconds(30), false};
inline constexpr MethodInfo kGenerateImage{"GenerateImage", seconds(150), true};
inline constexpr MethodInfo kDownloadSkill{"DownloadSkill", seconds(15), false};
inline constexpr MethodInfo kSearchConnectors{"SearchConnectors", seconds(10), false};
inline constexpr MethodInfo kGitHubQuery{"GitHubQuery", seconds(45), false};

// The row of `rpc` (for GetProjectFilesMetadata the one without content), or
// null. WaitForToolCallDecision has none: its time-out is the caller's.
inline const MethodInfo* find(std::string_view rpc) {
  static constexpr const MethodInfo* kAll[] = {
      &kGetSession, &kGetSessionMessages, &kGetPendingMessages, &kCreateAssistantMessage,
      &kFinalizeMessage, &kUpdateMessageStatus, &kUpdateSessionSummary,
      &kGetSessionLastFileConflicts, &kGetToolCallResult, &kGetChatObject,
      &kCreateSubagentSession, &kCreateAgentRun, &kGetAgentRun, &kPublishAgentEvent,
      &kGetModelConfig, &kGetModelInfo, &kGetConnections, &kGetActions, &kListSkills,
      &kProtectPii, &kRevealPii, &kPersonTokens, &kGetSessionFileState,
      &kGetProjectFilesMetadata, &kMarkProjectFilesDeleted, &kUpsertProjectFilesMetadata,
      &kGitSessionInit, &kGitSessionFinalize, &kGetGitCloneCredentials,
      &kGetCanvas, &kListCanvases, &kSaveCanvas, &kListMcpTools, &kCallMcpTool,
      &kListFlows, &kGetFlow, &kCreateFlow, &kUpdateFlow, &kGetFlowCatalog, &kTestFlowTrigger,
      &kGetTriggers, &kGetSchedules, &kCreateSchedule, &kUpdateSchedule, &kDeleteSchedule,
      &kListChannels, &kListChannelMessages, &kListProjectMessages, &kPostProjectMessage,
      &kGetWorkspaceInfo, &kSetProjectInstructions, &kAuthorizeMcpTool, &kRunAction,
      &kRequestClientTool, &kAskUser, &kAuthorizeComputerApp, &kWebFetch, &kWebSearch,
      &kSearchFacts, &kGenerateImage, &kDownloadSkill, &kSearchConnectors,
      &kGitHubQuery,
  };
  for (const MethodInfo* m : kAll) {
    if (m->rpc == rpc) return m;
  }
  return nullptr;
}

}  // namespace tolvo::manager::methods

#endif  // TOLVO_SRC_MANAGER_CLIENT_METHODS_H_
