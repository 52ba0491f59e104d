// Seeds a FakeWorkspaceManager from JSON text (the standalone binary's seed
// file; the format is in README.md). Not thread-safe against concurrent
// seeding of the same fake; the fake itself stays usable meanwhile.
#ifndef TOLVO_TESTS_SUPPORT_FAKE_WORKSPACE_MANAGER_SEED_H_
#define TOLVO_TESTS_SUPPORT_FAKE_WORKSPACE_MANAGER_SEED_H_

#include <string_view>

#include "lib/base/error.h"
#include "tests/support/fake_workspace_manager/fake_workspace_manager.h"

namespace tolvo::test_support {

// Adds the seed's sessions, messages, models, project files, responses and faults to
// `fake`; fails on text that is not JSON of the documented shape.
Status load_seed(std::string_view json_text, FakeWorkspaceManager& fake);

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_FAKE_WORKSPACE_MANAGER_SEED_H_
