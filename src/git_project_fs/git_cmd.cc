#include "src/git_project_fs/git_cmd.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/runtime/first_of.h"
#include "src/sandbox/jail.h"
#include "src/paths/scoping.h"

namespace tolvo::git_project_fs::git_cmd {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out.push_back(' ');
    out.append(args[i]);
  }
  return out;
}

std::string value_of(const sandbox::EnvList& env, std::string_view name) {
  std::string out;
  for (const auto& [k, v] : env) {
    if (k == name) out = v;
  }
  return out;
}

std::string trimmed_lossy(const std::string& bytes) { return std::string(utf8::trim(utf8::lossy(bytes))); }

// Configuration every command gets ahead of the site's: no hook, file-system
// monitor, attributes file, pager, editor or submodule recursion comes from a
// repository's own files. A submodule's config is as writable as its tree.
constexpr std::pair<const char*, const char*> kHardenedConfig[] = {
    {"core.hooksPath", "/dev/null"},
    {"core.fsmonitor", "false"},
    {"core.attributesFile", "/dev/null"},
    {"core.pager", "cat"},
    {"core.editor", "false"},
    {"submodule.recurse", "false"},
    {"diff.ignoreSubmodules", "all"},
    {"status.submoduleSummary", "false"},
    {"fetch.recurseSubmodules", "false"},
    {"protocol.ext.allow", "never"},
};

// Options placed right after the subcommand. A command's own config cannot
// undo them: `.gitmodules` may turn recursion back on against the config
// above, but not against a command-line option.
struct SubcommandOptions {
  std::string_view subcommand;
  std::array<std::string_view, 3> options;
};
constexpr SubcommandOptions kSubcommandOptions[] = {
    {"status", {"--ignore-submodules=all"}},
    {"diff", {"--ignore-submodules=all", "--no-ext-diff", "--no-textconv"}},
    {"fetch", {"--no-recurse-submodules"}},
};

constexpr std::string_view kForeignConfig =
    "git {} refused in '{}': '{}' includes other config files or turns on per-worktree config, "
    "which commands can write";

// Inserts the options of kSubcommandOptions after the subcommand (the first
// argument past the global options).
void add_subcommand_options(std::vector<std::string>* args) {
  size_t i = 0;
  while (i < args->size() && (*args)[i].starts_with('-')) i += ((*args)[i] == "-c" || (*args)[i] == "-C") ? 2 : 1;
  if (i >= args->size()) return;
  for (const SubcommandOptions& entry : kSubcommandOptions) {
    if ((*args)[i] != entry.subcommand) continue;
    std::vector<std::string> extra;
    for (std::string_view option : entry.options) {
      if (!option.empty()) extra.emplace_back(option);
    }
    args->insert(args->begin() + static_cast<std::ptrdiff_t>(i) + 1, extra.begin(), extra.end());
    return;
  }
}

std::string lower(std::string_view text) { return utf8::ascii_lower(text); }

}  // namespace

bool config_reads_writable_files(std::string_view text) {
  std::string section;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = utf8::trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // One or more section headers may open the line: [name] or [name "sub"].
    while (line.starts_with('[')) {
      const size_t end = line.find(']');
      const std::string_view header = line.substr(1, end == std::string_view::npos ? line.npos : end - 1);
      section = lower(header.substr(0, header.find_first_of(" \t\".")));
      if (section == "include" || section == "includeif") return true;
      line = end == std::string_view::npos ? std::string_view() : utf8::trim(line.substr(end + 1));
    }
    if (section != "extensions" || line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    if (lower(utf8::trim(line.substr(0, eq))) != "worktreeconfig") continue;
    if (eq == std::string_view::npos) return true;  // a bare key is true
    std::string_view value = utf8::trim(line.substr(eq + 1));
    value = utf8::trim(value.substr(0, value.find_first_of("#;")));
    const std::string v = lower(value);
    if (v != "false" && v != "no" && v != "off" && v != "0") return true;
  }
  return false;
}

namespace {

// The repository config git reads for `cmd`: the pinned common folder's, else
// that of a `.git` folder in the working directory.
std::optional<fs::path> repository_config(const GitCommand& cmd) {
  if (std::string common = value_of(cmd.env, "GIT_COMMON_DIR"); !common.empty()) return fs::path(common) / "config";
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(cmd.dir / ".git", ec))) return cmd.dir / ".git" / "config";
  return std::nullopt;
}

// Whether git, run as `cmd`, would read config other than the repository's
// own file and the command line. Only the repository's file (read-only to
// commands) decides, so a command cannot race the answer.
bool reads_writable_config(const GitCommand& cmd, fs::path* file) {
  auto config = repository_config(cmd);
  if (!config) return false;
  auto text = read_file(*config);
  if (!text) return false;
  *file = *config;
  return config_reads_writable_files(*text);
}

std::mutex site_mu;
std::vector<std::pair<std::string, std::string>>& site_config() {
  static auto* entries = new std::vector<std::pair<std::string, std::string>>();
  return *entries;
}
// Guarded by site_mu; never null.
std::shared_ptr<const config::Environment>& host_environment() {
  static auto* env = new std::shared_ptr<const config::Environment>(std::make_shared<const config::Environment>());
  return *env;
}

std::shared_ptr<const config::Environment> current_host_environment() {
  std::lock_guard<std::mutex> hold(site_mu);
  return host_environment();
}

}  // namespace

GitCommand git(const fs::path& dir) {
  GitCommand cmd{dir, sandbox::env::product_git_env(*current_host_environment()), {}};
  std::vector<std::pair<std::string, std::string>> hardened;
  for (const auto& [key, value] : kHardenedConfig) hardened.emplace_back(key, value);
  add_config(&cmd, hardened);
  cmd.env.emplace_back("GIT_ATTR_NOSYSTEM", "1");
  {
    std::lock_guard<std::mutex> hold(site_mu);
    if (!site_config().empty()) add_config(&cmd, site_config());
  }
  cmd.env.emplace_back("GIT_HTTP_LOW_SPEED_LIMIT", "1000");
  cmd.env.emplace_back("GIT_HTTP_LOW_SPEED_TIME", "60");
  cmd.env.emplace_back("GIT_SSH_COMMAND", "ssh -o BatchMode=yes -o ConnectTimeout=30 -o ServerAliveInterval=15");
  if (dir.parent_path().filename() == "worktrees") {
    if (auto main = paths::scoping::project_main_from_session_root(dir)) {
      cmd.env.emplace_back("GIT_DIR", (*main / ".git" / "worktrees" / dir.filename()).native());
      cmd.env.emplace_back("GIT_COMMON_DIR", (*main / ".git").native());
      cmd.env.emplace_back("GIT_WORK_TREE", dir.native());
      return cmd;
    }
  }
  // Any other folder is a repository of its own or none: git never looks
  // for one further up.
  std::error_code ec;
  fs::path here = fs::absolute(dir, ec).lexically_normal();
  if (!here.has_filename()) here = here.parent_path();
  if (!ec && here.has_parent_path() && here.parent_path() != here) {
    cmd.env.emplace_back("GIT_CEILING_DIRECTORIES", here.parent_path().native());
  }
  return cmd;
}

void set_host_environment(std::shared_ptr<const config::Environment> environment) {
  if (!environment) environment = std::make_shared<const config::Environment>();
  std::lock_guard<std::mutex> hold(site_mu);
  host_environment() = std::move(environment);
}

void set_site_config(std::vector<std::pair<std::string, std::string>> entries) {
  std::lock_guard<std::mutex> hold(site_mu);
  site_config() = std::move(entries);
}

void add_config(GitCommand* cmd, const std::vector<std::pair<std::string, std::string>>& entries) {
  size_t count = 0;
  if (const std::string current = value_of(cmd->env, "GIT_CONFIG_COUNT"); !current.empty()) {
    count = std::stoul(current);
  }
  for (const auto& [key, value] : entries) {
    cmd->env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", count), key);
    cmd->env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", count), value);
    ++count;
  }
  cmd->env.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
}

asio::awaitable<Result<sandbox::output::ProcessOutput>> output(GitCommand cmd, std::string arg_text) {
  const std::string where = cmd.dir.native();
  if (fs::path file; reads_writable_config(cmd, &file)) {
    co_return fail(fmt::format(fmt::runtime(kForeignConfig), arg_text, where, file.native()));
  }
  add_subcommand_options(&cmd.args);
  sandbox::Command command;
  // git is looked up on the command's own PATH.
  const auto git_path = sandbox::tools::which_in(value_of(cmd.env, "PATH"), "git");
  if (!git_path) {
    co_return fail(Error::from_errno(ENOENT).context(fmt::format("spawn git {} in '{}'", arg_text, where)));
  }
  command.program = git_path->native();
  command.args = std::move(cmd.args);
  command.env = sandbox::env::to_map(cmd.env);
  command.cwd = where;
  command.stdin_mode = sandbox::Stdio::kNull;
  // A git process must not outlive a host that is killed.
  sandbox::os::end_with_host(&command);
  auto child = sandbox::spawn(command);
  if (!child) co_return fail(std::move(child.error()).context(fmt::format("spawn git {} in '{}'", arg_text, where)));

  const std::chrono::seconds limit = cmd.timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto wait = sandbox::output::wait_with_bounded_output(std::move(*child), std::numeric_limits<size_t>::max());
  auto deadline = timer.async_wait(asio::use_awaitable);
  auto done = co_await runtime::first_of(std::move(wait), std::move(deadline));
  if (done.index() == 1) {
    co_return fail(fmt::format("git {} timed out after {}s in '{}'", arg_text, limit.count(), where));
  }
  co_return std::move(std::get<0>(done));
}

asio::awaitable<Result<sandbox::output::ProcessOutput>> checked(GitCommand cmd, std::string arg_text) {
  const std::string where = cmd.dir.native();
  auto out = co_await output(std::move(cmd), arg_text);
  if (!out) co_return out;
  if (!out->status.success()) {
    co_return fail(fmt::format("git {} failed in '{}': {}", arg_text, where, failure_detail(*out)));
  }
  co_return out;
}

std::string failure_detail(const sandbox::output::ProcessOutput& out) {
  std::string detail = trimmed_lossy(out.err);
  if (detail.empty()) detail = trimmed_lossy(out.out);
  return detail;
}

namespace {

asio::awaitable<Result<std::string>> run_text(GitCommand cmd, const std::vector<std::string>& caller_args) {
  const std::string arg_text = join_args(caller_args);
  cmd.args.insert(cmd.args.end(), caller_args.begin(), caller_args.end());
  auto out = co_await checked(std::move(cmd), arg_text);
  if (!out) co_return fail(std::move(out.error()));
  co_return std::string(utf8::trim_end(utf8::lossy(out->out)));
}

}  // namespace

asio::awaitable<Result<std::string>> run_git_output(fs::path dir, std::vector<std::string> args) {
  co_return co_await run_text(git(dir), args);
}

asio::awaitable<Result<std::string>> run_git_output_within(fs::path dir, std::vector<std::string> args,
                                                           std::chrono::seconds timeout) {
  GitCommand cmd = git(dir);
  cmd.timeout = timeout;
  co_return co_await run_text(std::move(cmd), args);
}

Status check_index(const fs::path& dir) {
  // A session worktree's index lies in its admin folder in the main repository.
  fs::path index = dir / ".git" / "index";
  if (dir.parent_path().filename() == "worktrees") {
    if (auto main = paths::scoping::project_main_from_session_root(dir)) {
      index = *main / ".git" / "worktrees" / dir.filename() / "index";
    }
  }
  struct stat st{};
  if (::lstat(index.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return Status{};
  return fail(fmt::format("the git index at '{}' is not a regular file", index.native()));
}

asio::awaitable<Status> run_git(fs::path dir, std::vector<std::string> args) {
  auto out = co_await run_git_output(std::move(dir), std::move(args));
  if (!out) co_return fail(std::move(out.error()));
  co_return Status{};
}

std::vector<std::pair<std::string, std::string>> installation_auth_git_config(std::string_view token) {
  const std::string encoded = crypto::base64_encode("x-access-token:" + std::string(utf8::trim(token)));
  return {{"credential.helper", ""}, {"http.extraHeader", "AUTHORIZATION: basic " + encoded}};
}

asio::awaitable<Result<std::string>> run_git_output_auth(fs::path dir, std::string token,
                                                         std::vector<std::string> args) {
  GitCommand cmd = git(dir);
  add_config(&cmd, installation_auth_git_config(token));
  co_return co_await run_text(std::move(cmd), args);
}

asio::awaitable<Status> run_git_auth(fs::path dir, std::string token, std::vector<std::string> args) {
  auto out = co_await run_git_output_auth(std::move(dir), std::move(token), std::move(args));
  if (!out) co_return fail(std::move(out.error()));
  co_return Status{};
}

}  // namespace tolvo::git_project_fs::git_cmd
