// The fake workspace manager's handlers of the flow catalog, triggers and
// schedules, over FakeState's flow_catalog, triggers and schedules.
#ifndef TOLVO_TESTS_SUPPORT_FAKE_WORKSPACE_MANAGER_FLOW_HANDLERS_H_
#define TOLVO_TESTS_SUPPORT_FAKE_WORKSPACE_MANAGER_FLOW_HANDLERS_H_

#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::test_support {

void install_flow_handlers(FakeWorkspaceManager& fake);

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_FAKE_WORKSPACE_MANAGER_FLOW_HANDLERS_H_
