// Helpers for the tests of the Sandbox and the OS jail: running a prepared
// command to its end, scratch folders at a chosen place relative to the
// host's /tmp (which the jail treats apart), the jail levels, and re-running
// a test as an unprivileged user when the tests run as root.
#ifndef TOLVO_SRC_SANDBOX_JAIL_TEST_UTIL_H_
#define TOLVO_SRC_SANDBOX_JAIL_TEST_UTIL_H_

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/env.h"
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

// Whether `path` is the host's temporary folder or lies below it.
inline bool below_host_tmp(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::canonical("/tmp", ec);
  const std::filesystem::path c = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  const std::string rel = c.lexically_relative(tmp).native();
  return !rel.empty() && rel != ".." && !rel.starts_with("../");
}

// Where a test's folders lie: the jail treats the host's /tmp apart.
enum class Place { kOutsideTmp, kBelowTmp };

inline const char* place_name(Place p) { return p == Place::kBelowTmp ? "below /tmp" : "outside /tmp"; }

// A folder at `place` that this user may write in, or why there is none:
// below /tmp that is /tmp itself; outside it, the first of
// TOLVO_JAIL_FIXTURE_BASE, the current folder and /var/tmp that lies
// outside /tmp.
struct Base {
  std::filesystem::path path;
  std::string missing;
};
inline Base base_at(Place place) {
  if (place == Place::kBelowTmp) return {"/tmp", ""};
  std::vector<std::filesystem::path> candidates;
  if (std::optional<std::string> env = config::env::raw("TOLVO_JAIL_FIXTURE_BASE")) candidates.emplace_back(*env);
  std::error_code ec;
  candidates.push_back(std::filesystem::current_path(ec));
  candidates.emplace_back("/var/tmp");
  for (const auto& c : candidates) {
    if (!c.empty() && !below_host_tmp(c) && ::access(c.c_str(), W_OK | X_OK) == 0) return {c, ""};
  }
  return {{}, "no writable folder outside /tmp here (tried TOLVO_JAIL_FIXTURE_BASE, the current folder, /var/tmp)"};
}

// A new empty folder below `base` (default: the place outside /tmp, else
// /tmp), removed again by the destructor.
class ScratchDir {
 public:
  ScratchDir() : ScratchDir(default_base()) {}
  explicit ScratchDir(const std::filesystem::path& base) {
    std::string tmpl = (base / "jail-XXXXXX").native();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr) << tmpl;
    path_ = std::filesystem::canonical(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static std::filesystem::path default_base() {
    const Base outside = base_at(Place::kOutsideTmp);
    return outside.missing.empty() ? outside.path : base_at(Place::kBelowTmp).path;
  }
  std::filesystem::path path_;
};

inline constexpr uid_t kNobody = 65534;

struct Rerun {
  bool done = false;     // stop here: the test ran in the other process
  std::string skipped;   // why that run skipped or could not start, if so
};

// Why user 65534 cannot run `exe` with `base` as its folder; empty when it can.
inline std::string nobody_cannot_reach(const std::filesystem::path& exe, const std::filesystem::path& base) {
  test_support::ProcessSpec probe;
  probe.program = "/usr/bin/setpriv";
  probe.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c",
                "test -x \"$1\" && cd \"$2\" && test -w .", "probe", exe.native(), base.native()};
  if (test_support::run_process(probe).exit_status == 0) return "";
  return "user 65534 cannot reach " + exe.native() + " or write " + base.native();
}

// As root: runs the current test again in a new process as user 65534 and
// reports its failures here; done unless `also_here`. When that user cannot
// reach the test binary (a checkout in a 0700 home), the other run is
// skipped with the reason. Otherwise (not root, or that process) does
// nothing. Use the macros below first thing in a test.
inline Rerun rerun_unprivileged(bool also_here) {
  if (::getuid() != 0) return {};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  // Its folders outside /tmp where the system has a place for them.
  const std::filesystem::path parent = ::access("/var/tmp", W_OK) == 0 ? "/var/tmp" : "/tmp";
  ScratchDir base(parent);
  EXPECT_EQ(::chown(base.path().c_str(), kNobody, kNobody), 0);
  if (const std::string why = nobody_cannot_reach(exe, base.path()); !why.empty()) {
    if (also_here) std::printf("unprivileged run skipped: %s\n", why.c_str());
    return {!also_here, "unprivileged run skipped: " + why};
  }
  test_support::ProcessSpec setpriv;
  setpriv.program = "/usr/bin/setpriv";
  setpriv.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", exe.native(), "--gtest_filter=" + name};
  setpriv.env = {{"TOLVO_JAIL_FIXTURE_BASE", base.path().native()}, {"HOME", base.path().native()}};
  setpriv.cwd = base.path().native();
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
