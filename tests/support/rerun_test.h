// Tests: the running test run again, alone, in a new process of the same
// test binary whose environment is this process's changed by `env`. For
// behaviour that libc reads from the environment (TZ, the locale), which a
// test must not change in its own process while other threads may read it.
//
// The other run executes the same test body, so the body decides by what it
// sees which run it is in, for example:
//
//   tzset();
//   if (timezone == 0) return test_support::rerun_test({{"TZ", "JST-9"}});
//   ... the checks, in a zone east of UTC ...
//
// Call from a test body on its own thread; the other run's output is part of
// the failure message here.
#ifndef TOLVO_TESTS_SUPPORT_RERUN_TEST_H_
#define TOLVO_TESTS_SUPPORT_RERUN_TEST_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_process.h"

namespace tolvo::test_support {

// Fails the current test unless the other run ran exactly it and it passed.
inline void rerun_test(std::map<std::string, std::optional<std::string>> env) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  ProcessSpec spec;
  spec.program = std::filesystem::read_symlink("/proc/self/exe").native();
  spec.args = {std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  spec.env = std::move(env);
  // A sharded run would leave the one test out of the other run.
  for (const char* name : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"}) {
    spec.env.emplace(name, std::nullopt);
  }
  const ProcessResult r = run_process(spec);
  EXPECT_EQ(r.exit_status, 0) << "the other run failed:\n" << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
}

}  // namespace tolvo::test_support

#endif  // TOLVO_TESTS_SUPPORT_RERUN_TEST_H_
