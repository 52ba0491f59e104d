/*
 * Runs a skill's setup script in the sandbox and turns the outcome into one note, kept in memory
 * for later callers. ensure_skill_env consults the shared cache and, on a miss, awaits run_setup
 * and stores what comes back. run_setup prepares the data folder, starts the child, races its
 * output against a deadline and words the result. Failures come back as note text too, so they are
 * cached just like a success.
 */
#include "src/agent/tools/skills/skill_env.h"

#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/runtime/first_of.h"
#include "src/sandbox/env.h"
#include "src/sandbox/output.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::skills::skill_env {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::agent::tools::skills::skill_env";
constexpr std::string_view kNoHome = "Skill environment: no HOME; skipped dependency setup.";
constexpr std::string_view kCannotCreate = "Skill environment: cannot create {}: {}";
constexpr std::string_view kCouldNotRun = "Skill environment: setup could not run ({}).";
constexpr std::string_view kTimedOutNote = "Skill environment: setup timed out after {}s.";
constexpr std::string_view kFailedNote = "Skill environment: setup failed ({}).";
constexpr std::string_view kSpawnFailedEvent = "skill setup failed to spawn";
constexpr std::string_view kFailedEvent = "skill setup failed";
constexpr std::string_view kTimedOutEvent = "skill setup timed out";
constexpr std::string_view kFinishedEvent = "skill environment setup finished";

// An entry's presence marks the folder as done, so the empty note of a setup that printed nothing
// is still a hit.
struct NoteCache {
  std::mutex mu;
  std::map<fs::path, std::string> notes;
};

NoteCache& cache() {
  static NoteCache kCache;
  return kCache;
}

// What a setup may write: its own skill folder, as the skill's scripts may,
// and the install folders of the per-user data folder that later scripts
// find (the virtual environment, whose bin is on the child search path, and
// the node modules of NODE_PATH), made when missing. The rest of that
// folder, which holds main clones and other skills, stays read-only to it.
std::vector<fs::path> setup_writable(const fs::path& folder, const fs::path& home) {
  std::vector<fs::path> out = {folder};
  for (const char* name : {"skills-venv", "skills-node"}) {
    std::error_code ec;
    // Makes a single level, which is enough because run_setup has already created home. A failure
    // here is not reported, and the path is listed either way.
    fs::create_directory(home / name, ec);
    out.push_back(home / name);
  }
  return out;
}

}  // namespace

boost::asio::awaitable<std::string> ensure_skill_env(const fs::path& folder, load_skill::ScriptRun run) {
  NoteCache& c = cache();
  {
    // This block ends the lock before run_setup is awaited. Held across the suspension, the mutex
    // would block other lookups for the whole setup, and the coroutine could resume on a thread
    // that does not own it.
    std::lock_guard lock(c.mu);
    if (auto it = c.notes.find(folder); it != c.notes.end()) co_return it->second;
  }
  std::string note = co_await run_setup(folder, std::move(run));
  std::lock_guard lock(c.mu);
  c.notes.insert_or_assign(folder, note);
  co_return note;
}

boost::asio::awaitable<std::string> run_setup(const fs::path& folder, load_skill::ScriptRun run) {
  const std::optional<fs::path> home = run.sandbox.host_dirs.tolvo_home;
  if (!home) co_return std::string(kNoHome);
  std::error_code ec;
  fs::create_directories(*home, ec);
  if (ec) co_return fmt::format(kCannotCreate, utf8::lossy(home->native()), ec.message());

  const std::string skill = utf8::lossy(folder.native());
  sandbox::Command command;
  command.program = sandbox::tools::python_program(*run.sandbox.environment);
  command.args = {(folder / kSetupScript).native()};
  command.cwd = folder.native();
  const sandbox::Sandbox box = run.sandbox.with_project_session(run.project_id, run.session_id);
  box.apply(&command, setup_writable(folder, *home));
  command.stdin_mode = sandbox::Stdio::kNull;
  command.stdout_mode = sandbox::Stdio::kPipe;
  command.stderr_mode = sandbox::Stdio::kPipe;
  command.env["TOLVO_SKILL_DIR"] = folder.native();
  command.env["TOLVO_HOME"] = home->native();
  auto child = sandbox::spawn(command);
  if (!child) {
    log::warn(kTarget, kSpawnFailedEvent, {{"skill", skill}, {"error", child.error().chain()}});
    co_return fmt::format(kCouldNotRun, child.error().chain());
  }

  auto wait = sandbox::output::wait_with_bounded_output(std::move(*child));
  auto deadline = run.clock->sleep_for(run.timeout);
  auto done = co_await runtime::first_of(std::move(wait), std::move(deadline));
  // Index 1 means the deadline finished first; the note then gives the limit in seconds and no
  // output.
  if (done.index() == 1) {
    log::warn(kTarget, kTimedOutEvent, {{"skill", skill}});
    co_return fmt::format(kTimedOutNote, run.timeout.count());
  }
  auto& out = std::get<0>(done);
  if (!out) {
    log::warn(kTarget, kFailedEvent, {{"skill", skill}, {"error", out.error().chain()}});
    co_return fmt::format(kFailedNote, out.error().chain());
  }
  const bool ok = out->status.success();
  std::string text = utf8::lossy(out->out);
  std::uint64_t dropped = out->out_dropped;
  // Stderr and its dropped bytes count only when the script failed. With stdout "a" and stderr
  // "b", exit status 1 gives "a\nb" and status 0 gives "a".
  if (std::string err = utf8::lossy(out->err); !ok && !err.empty()) {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += err;
    dropped += out->err_dropped;
  }
  log::info(kTarget, kFinishedEvent, {{"skill", skill}, {"ok", ok}});
  // Masking precedes the cut, because a credential cut in two might no longer match its pattern.
  co_return load_skill::truncate_output(load_skill::redact_secrets(utf8::trim(text)), kNoteCap, dropped);
}

}  // namespace tolvo::agent::tools::skills::skill_env
