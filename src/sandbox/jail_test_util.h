// Helpers for the tests of the Sandbox and the OS jail: running a prepared
// command to its end, a scratch folder outside /tmp (which every jailed
// command may write anyway), the jail levels, and re-running a test as an
// unprivileged user when the tests run as root.
#ifndef TOLVO_SRC_SANDBOX_JAIL_TEST_UTIL_H_
#define TOLVO_SRC_SANDBOX_JAIL_TEST_UTIL_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "src/sandbox/child.h"
#include "src/sandbox/jail.h"
#include "src/sandbox/output.h"
#include "tests/support/run_awaitable.h"
#include "tests/support/run_process.h"

namespace tolvo::sandbox::testing {

// The level a case runs a command under.
enum class Level { kNone, kLandlock, kBwrap };

inline const char* level_name(Level l) {
  switch (l) {
    case Level::kNone: return "none";
    case Level::kLandlock: return "landlock";
    case Level::kBwrap: return "bwrap";
  }
  return "?";
}

// Selects `level` for the next commands (kNone: the caller leaves os_jail
// off). Returns why the level cannot run here, empty when it can.
inline std::string use_level(Level level) {
  os::testing::Overrides o;
  o.wrapper = TOLVO_JAIL_WRAPPER;
  o.bwrap = level == Level::kBwrap;
  os::testing::set_overrides(o);
  if (level == Level::kNone) return "";
  const os::JailLevel now = os::current_level();
  return now.name == level_name(level) ? "" : now.reason;
}

// Spawns `command` and waits for it with bounded output.
inline output::ProcessOutput run(const Command& command) {
  auto child = spawn(command);
  EXPECT_TRUE(child) << child.error().chain();
  if (!child) return {};
  auto r = test_support::run_awaitable(output::wait_with_bounded_output(std::move(*child)), 1);
  EXPECT_TRUE(r) << r.error().chain();
  return r ? std::move(*r) : output::ProcessOutput{};
}

inline Command shell(std::string script, const std::filesystem::path& cwd = {}) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.cwd = cwd.native();
  return c;
}

// A new empty folder below TOLVO_JAIL_FIXTURE_BASE, else the current folder,
// removed again by the destructor.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TOLVO_JAIL_FIXTURE_BASE");
    std::string tmpl = ((base ? std::filesystem::path(base) : std::filesystem::current_path()) / "jail-XXXXXX").native();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = std::filesystem::canonical(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline constexpr uid_t kNobody = 65534;

struct Rerun {
  bool done = false;     // stop here: the test ran in the other process
  std::string skipped;   // why that run skipped, if it did
};

// As root: runs the current test again in a new process as user 65534 and
// reports its failures here; done unless `also_here`. Otherwise (not root,
// or that process) does nothing. Use the macros below first thing in a test.
inline Rerun rerun_unprivileged(bool also_here) {
  if (::getuid() != 0) return {};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  ScratchDir base;
  EXPECT_EQ(::chown(base.path().c_str(), kNobody, kNobody), 0);
  test_support::ProcessSpec setpriv;
  setpriv.program = "/usr/bin/setpriv";
  setpriv.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
               std::filesystem::read_symlink("/proc/self/exe").native(), "--gtest_filter=" + name};
  setpriv.env = {{"TOLVO_JAIL_FIXTURE_BASE", base.path().native()}, {"HOME", base.path().native()}};
  const auto r = test_support::run_process(setpriv);
  if (r.out.find("[  SKIPPED ]") != std::string::npos) return {true, "unprivileged run skipped:\n" + r.out};
  EXPECT_EQ(r.exit_status, 0) << "unprivileged run failed:\n" << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  return {!also_here, ""};
}

}  // namespace tolvo::sandbox::testing

// The test runs as user 65534 also (as root: here and in a new process).
#define TOLVO_ALSO_UNPRIVILEGED()                                                     \
  if (auto rerun = ::tolvo::sandbox::testing::rerun_unprivileged(true); rerun.done) { \
    if (!rerun.skipped.empty()) GTEST_SKIP() << rerun.skipped;                       \
    return;                                                                           \
  }

// The test runs as an ordinary user only (as root: in a new process as 65534).
#define TOLVO_ONLY_UNPRIVILEGED()                                                      \
  if (auto rerun = ::tolvo::sandbox::testing::rerun_unprivileged(false); rerun.done) { \
    if (!rerun.skipped.empty()) GTEST_SKIP() << rerun.skipped;                        \
    return;                                                                            \
  }

#endif  // TOLVO_SRC_SANDBOX_JAIL_TEST_UTIL_H_
