/*
 * Runs a command through the configured shell under the sandbox, either to its end within a time
 * limit or as a background job that outlives the call. A foreground call gathers both streams,
 * cuts the text to size and adds a note on the exit. A background start takes a slot in the
 * process-wide job counts, then creates a log, then spawns. Three tasks take over from there: two
 * copy the streams to the log, and one owns the child and the slot until the command ends or its
 * deadline passes.
 */
#include "src/agent/tools/shell/bash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/runtime/first_of.h"
#include "lib/runtime/task.h"
#include "src/agent/tools/shell/bash_text.h"
#include "src/paths/beneath.h"
#include "src/sandbox/jail.h"
#include "src/sandbox/output.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tools::shell {
namespace {

// The model reads these limits as fixed text. The enforced ones are default_timeout_secs_ and the
// caps in bash::foreground_timeout, so a change there needs a change here.
constexpr std::string_view kBashDescription =
    "Execute a bash command in the session working directory. The shell is isolated from the host git/ssh "
    "profile (no ~/.gitconfig, osxkeychain, ssh-agent, or GH_TOKEN). git push/fetch/clone have no credentials — "
    "use the session commit/push UI and the git_project tool for remotes. Returns stdout and stderr. Times out "
    "after 60s by default (set `timeout` to override; capped at 600s). For a command that keeps running or takes "
    "longer (a dev server, a long build or test run), set `background` to true: the call returns at once with a "
    "pid and a log file, and you read the log to follow it. For throwaway helper scripts or intermediate output "
    "that shouldn't become a project file, run them under `.tolvo/scratch/` — it's excluded from project file "
    "sync.";


namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvo::agent::tools::shell::bash";
constexpr std::string_view kStartFailed = "bash: failed to start the shell";
constexpr std::string_view kCouldNotStart = "bash: could not start the shell in {}: {}";
constexpr std::string_view kCouldNotCreate = "bash: could not create {}: {}";
constexpr std::string_view kTimedOut = "Command timed out after {} seconds";
constexpr std::string_view kReadFailed = "bash: reading command output failed: {}";
// A negative number makes kill signal a whole process group, which also reaches what the command
// itself started.
constexpr std::string_view kStarted =
    "Started in the background (pid {}). Output goes to {}: check it with `tail -n 50 {}`. It is stopped after {} "
    "seconds; stop it sooner with `kill -- -{}`.";
// A jailed command cannot signal what an earlier call started: its processes
// live in a namespace (or Landlock domain) of their own.
constexpr std::string_view kStartedConfined =
    "Started in the background (pid {}). Output goes to {}: check it with `tail -n 50 {}`. It is stopped after {} "
    "seconds.";
constexpr size_t kLogChunk = 8192;
// Names tried after bg-<ms>.log before giving up.
constexpr unsigned kMaxLogSuffix = 1000;

std::unexpected<ToolError> msg(std::string text) { return std::unexpected(ToolError::msg(std::move(text))); }

// The same failure goes to the log for operators and to the model as the tool's error.
std::unexpected<ToolError> spawn_failed(const fs::path& cwd, const Error& e) {
  log::warn(kTarget, kStartFailed, {{"error", e.chain()}, {"cwd", cwd.native()}});
  return msg(fmt::format(fmt::runtime(kCouldNotStart), cwd.native(), e.chain()));
}

// In both refusals the first placeholder is the current count and the second is the advice,
// kEndAJob or kEndAJobConfined.
constexpr std::string_view kJobsPerSession =
    "bash: not started: {} background jobs of this session are running, the most it may run at once "
    "(TOLVO_BASH_JOBS_PER_SESSION). {}";
constexpr std::string_view kJobsPerHost =
    "bash: not started: {} background jobs are running on this host, the most it may run at once "
    "(TOLVO_BASH_JOBS_PER_HOST). {}";
constexpr std::string_view kEndAJob =
    "Stop one with `kill -- -PID` (the pid its start named), or run this command in the foreground.";
constexpr std::string_view kEndAJobConfined =
    "A job ends when its command exits or at the time-out it was started with: run this command in the "
    "foreground, or start it once a job has ended.";

// The background jobs running now, by session and in the whole process.
struct Jobs {
  // Guards both fields below; the total is the sum of the counts by session.
  std::mutex mu;
  std::map<std::string, std::uint64_t, std::less<>> by_session;  // no zero counts
  std::uint64_t total = 0;
};

Jobs& jobs() {
  static Jobs* j = new Jobs;  // leaked: jobs may end after main
  return *j;
}

// A running background job's place in the counts, given back when it ends.
class JobSlot {
 public:
  // Make one only after raising the counts, since the destructor lowers them unconditionally while
  // held_ is true.
  explicit JobSlot(std::string session) : session_(std::move(session)) {}
  // The source loses its claim, so a slot passed from owner to owner is given back once.
  JobSlot(JobSlot&& other) noexcept : session_(std::move(other.session_)), held_(std::exchange(other.held_, false)) {}
  JobSlot& operator=(JobSlot&&) = delete;
  ~JobSlot() {
    // A moved-from slot returns before locking. This matters in take_job_slot, where such a
    // temporary dies while the mutex, which is not recursive, is still locked.
    if (!held_) return;
    Jobs& j = jobs();
    std::lock_guard lock(j.mu);
    // Erasing at zero keeps the map from growing with each session that ever ran a job.
    if (auto it = j.by_session.find(session_); it != j.by_session.end() && --it->second == 0) j.by_session.erase(it);
    --j.total;
  }

 private:
  std::string session_;
  bool held_ = true;
};

// A slot for one more job of `session`, or the refusal naming the cap it
// would pass.
ToolResult<JobSlot> take_job_slot(const std::string& session, const config::CommandLimits& limits, bool confined) {
  const std::string_view end_one = confined ? kEndAJobConfined : kEndAJob;
  Jobs& j = jobs();
  // One lock covers both the checks and the increments, so two starts at once cannot both take the
  // last place.
  std::lock_guard lock(j.mu);
  // The cap is the number allowed: with a cap of 3, a start is accepted at 2 running and refused
  // at 3.
  if (j.total >= limits.jobs_per_host) return msg(fmt::format(fmt::runtime(kJobsPerHost), j.total, end_one));
  auto it = j.by_session.find(session);
  const std::uint64_t mine = it == j.by_session.end() ? 0 : it->second;
  if (mine >= limits.jobs_per_session) return msg(fmt::format(fmt::runtime(kJobsPerSession), mine, end_one));
  // The entry is inserted only after both caps have passed, so a refusal leaves no zero count
  // behind.
  if (it == j.by_session.end()) it = j.by_session.emplace(session, 0).first;
  ++it->second;
  ++j.total;
  return JobSlot(session);
}

// Owns a background command until it ends or its deadline passes, then
// stops what is left of its group. When the task is dropped before that,
// the child goes with it, and so does its group. The job's slot is given
// back at the end, and the child's descriptors are closed.
asio::awaitable<void> watch(sandbox::Child child, std::uint64_t secs, std::shared_ptr<runtime::Clock> clock,
                            JobSlot slot) {
  // A local is destroyed when the coroutine body ends, but a parameter lives until the frame is
  // destroyed. The move therefore ties the slot to the end of the job.
  [[maybe_unused]] const JobSlot held = std::move(slot);
  // Which side won does not matter, because both outcomes need the same clean-up.
  [[maybe_unused]] const auto ended =
      co_await runtime::first_of(sandbox::output::wait_for_exit(&child), clock->sleep_for(std::chrono::seconds(secs)));
  sandbox::output::kill_process_group(child.group(), co_await asio::this_coro::executor);
  // After a deadline this waits for the killed child to exit, so its slot stays taken until then.
  [[maybe_unused]] auto status = co_await sandbox::output::wait_for_exit(&child);
}

}  // namespace

namespace bash {

// Absent and zero both mean the default, and the cap applies to the default as well. With a
// default of 60 and a cap of 600, 0 gives 60 and 900 gives 600.
std::uint64_t foreground_timeout(std::optional<std::uint64_t> timeout, std::uint64_t default_secs) {
  const std::uint64_t t = timeout && *timeout > 0 ? *timeout : default_secs;
  return std::min(t, kMaxForegroundSecs);
}

// Absent, zero and too large all give the cap, unlike in the foreground. With a cap of 3600, 120
// stays 120 while 0 and 5000 become 3600.
std::uint64_t background_timeout(std::optional<std::uint64_t> timeout) {
  if (timeout && *timeout >= 1 && *timeout < kMaxBackgroundSecs) return *timeout;
  return kMaxBackgroundSecs;
}

// Tries bg-<ms>.log, then bg-<ms>-1.log and so on up to the suffix kMaxLogSuffix. The returned
// name is relative to `cwd`, which is where the model's next command runs.
ToolResult<CreatedLog> create_log(const fs::path& cwd, std::uint64_t ms) {
  const std::string stem = fmt::format("{}/bg-{}", kLogFolder, ms);
  std::string name = stem + ".log";
  // Captures the name by reference, so the message shows the name tried last.
  const auto failed = [&name](int e) { return msg(fmt::format(fmt::runtime(kCouldNotCreate), name, std::strerror(e))); };
  // The folder is the command's to change: nothing in it may lead the log
  // out of the working folder.
  auto root = paths::beneath::Root::open(cwd, paths::beneath::Links::kInside);
  if (!root) return failed(paths::beneath::error_code(root.error()));
  if (auto dir = root->make_dirs(cwd / kLogFolder); !dir) return failed(paths::beneath::error_code(dir.error()));
  for (unsigned k = 1;; ++k) {
    // O_EXCL fails on an existing file, so two starts in the same millisecond never share a log.
    Result<UniqueFd> fd = root->open_file(cwd / name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd) return CreatedLog{name, std::move(*fd)};
    const int code = paths::beneath::error_code(fd.error());
    // Only a taken name is worth another try; other errors would repeat.
    if (code != EEXIST || k > kMaxLogSuffix) return failed(code);
    name = fmt::format("{}-{}.log", stem, k);
  }
}

asio::awaitable<void> drain_to_log(UniqueFd fd, std::shared_ptr<SharedLog> log) {
  // The stream takes over the descriptor and closes it when the coroutine ends.
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  char buf[kLogChunk];
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation is passed on as an exception, so it is not mistaken for the end of the output.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;  // the end of the stream, or a read error: this copy ends
    // The counter decides the cap without the lock. The note goes with the
    // first chunk that loses bytes, also when the cap fell between chunks.
    const std::uint64_t before = log->bytes.fetch_add(n);
    // Reading goes on past the cap, because a full pipe would block the command.
    if (before > kLogCap) continue;
    const size_t keep = static_cast<size_t>(std::min<std::uint64_t>(n, kLogCap - before));
    // Covers both writes, so the other stream's bytes cannot fall between a cut chunk and its
    // note.
    std::lock_guard lock(log->mu);  // never held across a suspension
    // A log that cannot be written loses the chunk.
    (void)write_all(log->fd.get(), std::string_view(buf, keep));
    if (keep < n) (void)write_all(log->fd.get(), kLogCapped);
  }
}

}  // namespace bash

BashTool::BashTool(sandbox::Sandbox sandbox, fs::path cwd, std::uint64_t default_timeout_secs,
                   std::shared_ptr<runtime::Clock> clock)
    : sandbox_(std::move(sandbox)),
      cwd_(std::move(cwd)),
      default_timeout_secs_(default_timeout_secs),
      clock_(std::move(clock)) {}

Result<BashArgs> BashTool::parse_args(const json::Json& record) {
  BashArgs args;
  auto command = json::required_string(record, "command");
  if (!command) return std::unexpected(std::move(command.error()));
  args.command = std::move(*command);
  // No range is checked here; the two timeout functions settle the value later.
  auto timeout = json::optional_u64(record, "timeout");
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  args.timeout = *timeout;
  auto background = json::bool_or(record, "background", false);
  if (!background) return std::unexpected(std::move(background.error()));
  args.background = *background;
  return args;
}

std::string_view BashTool::description() const { return kBashDescription; }

nlohmann::ordered_json BashTool::parameters() const {
  nlohmann::ordered_json p;
  p["type"] = "object";
  p["properties"]["command"] = {{"type", "string"}, {"description", "Bash command to execute"}};
  p["properties"]["timeout"] = {
      {"type", "integer"},
      {"description",
       "Timeout in seconds (optional, default 60, max 600). With background=true: how long the command may run "
       "before it is stopped (default and max 3600)."}};
  p["properties"]["background"] = {
      {"type", "boolean"},
      {"description", "Start the command and return at once. Output goes to a log file named in the result."}};
  // The braced list becomes a JSON array with one element, the form JSON Schema needs.
  p["required"] = {"command"};
  return p;
}

asio::awaitable<ToolResult<std::string>> BashTool::call(const llm::ToolContext&, BashArgs args) const {
  sandbox::Command command;
  command.program = sandbox_.shell;
  // The whole command is one argument after -c, so the shell does the parsing and no quoting is
  // needed here.
  command.args = {"-c", std::move(args.command)};
  // Set before the jail, which starts the command there too.
  command.cwd = cwd_.native();
  sandbox_.apply(&command, {});
  // A command that reads its input gets end of file at once instead of waiting until the time-out.
  command.stdin_mode = sandbox::Stdio::kNull;
  if (args.background) co_return co_await start_in_background(std::move(command), args.timeout);

  command.stdout_mode = sandbox::Stdio::kPipe;
  command.stderr_mode = sandbox::Stdio::kPipe;
  auto child = sandbox::spawn(command);
  if (!child) co_return spawn_failed(cwd_, child.error());

  const std::uint64_t secs = bash::foreground_timeout(args.timeout, default_timeout_secs_);
  auto wait = sandbox::output::wait_with_bounded_output(std::move(*child));
  auto deadline = clock_->sleep_for(std::chrono::seconds(secs));
  auto done = co_await runtime::first_of(std::move(wait), std::move(deadline));
  // Index 1 is the deadline, by the argument order above. The message carries none of the output
  // gathered so far.
  if (done.index() == 1) co_return msg(fmt::format(fmt::runtime(kTimedOut), secs));
  auto& out = std::get<0>(done);
  if (!out) co_return msg(fmt::format(fmt::runtime(kReadFailed), out.error().chain()));

  std::string text = utf8::lossy(out->out);
  // The error stream follows the whole of the standard output, so the order in which the two were
  // written is not kept.
  if (!out->err.empty()) {
    if (!text.empty()) text.push_back('\n');
    text += utf8::lossy(out->err);
  }
  // Colour codes are stripped first so that they do not use up the size limits. The dropped counts
  // cover bytes the reader had already discarded.
  text = bash::cut_middle(bash::strip_ansi(text), bash::kHeadBytes, bash::kTailBytes, out->out_dropped + out->err_dropped);
  // Added after the cut, so the note cannot be cut away. A command that fails is still a
  // successful call whose text tells of the failure.
  if (auto note = bash::exit_note(out->status)) {
    text.push_back('\n');
    text += *note;
  }
  co_return text;
}

asio::awaitable<ToolResult<std::string>> BashTool::start_in_background(sandbox::Command command,
                                                                       std::optional<std::uint64_t> timeout) const {
  const bool confined = sandbox::os::confined_to_own_processes(command);
  // Sessions without an id share one count under the empty name. Each early return below destroys
  // the slot and so gives the place back.
  ToolResult<JobSlot> slot = take_job_slot(sandbox_.session_id.value_or(""), sandbox_.limits, confined);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative count, which the cast to unsigned would turn
  // into a huge number.
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  auto log = bash::create_log(cwd_, static_cast<std::uint64_t>(ms));
  if (!log) co_return std::unexpected(std::move(log.error()));

  command.stdout_mode = sandbox::Stdio::kPipe;
  command.stderr_mode = sandbox::Stdio::kPipe;
  auto child = sandbox::spawn(command);
  if (!child) co_return spawn_failed(cwd_, child.error());  // the empty log stays

  // The two copying tasks share the log, so it stays open until the later one ends.
  auto shared = std::make_shared<bash::SharedLog>(std::move(log->fd));
  // The pipes and the pid must be taken before the child is moved into watch.
  UniqueFd out(child->take_stdout());
  UniqueFd err(child->take_stderr());
  const pid_t pid = child->pid();
  const std::uint64_t secs = bash::background_timeout(timeout);
  const auto ex = co_await asio::this_coro::executor;
  runtime::spawn(ex, bash::drain_to_log(std::move(out), shared));
  runtime::spawn(ex, bash::drain_to_log(std::move(err), shared));
  // From here the child and the slot belong to this task, and the call returns without waiting for
  // it.
  runtime::spawn(ex, watch(std::move(*child), secs, clock_, std::move(*slot)));
  if (confined) co_return fmt::format(fmt::runtime(kStartedConfined), pid, log->name, log->name, secs);
  co_return fmt::format(fmt::runtime(kStarted), pid, log->name, log->name, secs, pid);
}

}  // namespace tolvo::agent::tools::shell
