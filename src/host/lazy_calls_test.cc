#include "src/host/lazy_calls.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_process.h"

namespace tolvo::host {
namespace {

using test_support::ProcessSpec;
using test_support::run_process;

// library prefix -> the probe's target of each slot, in order
using Slots = std::map<std::string, std::vector<std::string>>;

Slots probe(bool bind_now_by_loader) {
  ProcessSpec spec;
  spec.program = TOLVO_LAZY_CALLS_PROBE;
  if (bind_now_by_loader) {
    spec.env["LD_BIND_NOW"] = "1";
  } else {
    spec.args.push_back("--bind");
    spec.env["LD_BIND_NOW"] = std::nullopt;
  }
  for (std::string_view prefix : first_turn_libraries()) spec.args.emplace_back(prefix);
  const auto result = run_process(spec);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  Slots slots;
  // The target is the rest of the line: an object's file name may hold spaces
  // (the probe's own, in a checkout whose path has one).
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string library, target;
    size_t index = 0;
    if (!(in >> library >> index) || !std::getline(in >> std::ws, target)) {
      ADD_FAILURE() << "unreadable probe line: " << line;
      continue;
    }
    auto& list = slots[library];
    EXPECT_EQ(index, list.size());
    list.push_back(target);
  }
  return slots;
}

// Each slot bound ahead goes where the loader itself binds it when told to
// bind every call at start. Slots are left lazy only where the lookups
// disagree (a sanitizer's unversioned stand-ins for the C library's calls).
TEST(LazyCalls, BindsEachSlotWhereTheLoaderWouldBindIt) {
  const Slots loader = probe(true);
  const Slots ours = probe(false);
  ASSERT_EQ(loader.size(), first_turn_libraries().size());
  size_t slots = 0, lazy = 0;
  for (const auto& [library, expected] : loader) {
    SCOPED_TRACE(library);
    const auto it = ours.find(library);
    ASSERT_NE(it, ours.end());
    const std::vector<std::string>& got = it->second;
    ASSERT_EQ(got.size(), expected.size());
    ASSERT_FALSE(expected.empty());
    slots += got.size();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NE(expected[i], "lazy") << i;
      if (got[i] == "lazy") {
        ++lazy;
      } else {
        EXPECT_EQ(got[i], expected[i]) << "slot " << i;
      }
    }
  }
  EXPECT_LE(lazy * 10, slots) << lazy << " of " << slots << " slots left lazy";
}

TEST(LazyCalls, BindsOnlyMatchingLibrariesAndOnlyOnce) {
  const std::string_view none[] = {"libnot-loaded-here.so."};
  const LazyCallsBound missing = bind_lazy_calls(none);
  EXPECT_EQ(missing.libraries, 0u);
  EXPECT_EQ(missing.slots, 0u);
  EXPECT_TRUE(call_slots(none[0]).empty());

  const std::string_view runtime[] = {"libstdc++.so."};
  const LazyCallsBound first = bind_lazy_calls(runtime);
  EXPECT_EQ(first.libraries, 1u);
  const LazyCallsBound again = bind_lazy_calls(runtime);
  EXPECT_EQ(again.libraries, 1u);
  EXPECT_EQ(again.slots, 0u);
  // Calls through the bound slots still work.
  std::ostringstream out;
  out << std::string(3, 'x') << 42;
  EXPECT_EQ(out.str(), "xxx42");
}

}  // namespace
}  // namespace tolvo::host
