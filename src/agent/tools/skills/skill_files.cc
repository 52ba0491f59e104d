/*
 * Reads text files and runs scripts inside one skill folder, and prepares the result for the
 * model. A read resolves the path, checks that it stays in the folder, opens it again from a
 * descriptor of the root, validates size and encoding, and then slices lines. A script run picks
 * an interpreter, applies the sandbox, races the child against a deadline, then joins, masks and
 * caps what it printed. The path, slicing, masking and truncation helpers hold no state of their
 * own; the compiled patterns are shared and constant.
 */
#include "src/agent/tools/skills/skill_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <algorithm>
#include <re2/re2.h>

#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "lib/runtime/first_of.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/files/file_read.h"
#include "src/paths/beneath.h"
#include "src/sandbox/env.h"
#include "src/sandbox/output.h"

namespace tolvo::agent::tools::skills::load_skill {
namespace {

namespace fs = std::filesystem;
namespace beneath = paths::beneath;

constexpr std::string_view kFileNotFound = "skill file `{}` not found: {}";
constexpr std::string_view kRootUnreadable = "skill root unreadable: {}";
constexpr std::string_view kEscapes = "skill path escapes skill directory";
constexpr std::string_view kNotAFile = "skill path `{}` is not a file";
constexpr std::string_view kReadFailed = "read skill file: {}";
constexpr std::string_view kNotUtf8 =
    "skill file `{}` is not UTF-8 ({} bytes). Use scripts/ to process binary files, or copy the asset into the "
    "worktree.";
constexpr std::string_view kTooLarge = "skill file `{}` is {} bytes; load_skill reads files of at most {} bytes";
// A resource is text for the model; the model sees a slice of it.
constexpr size_t kMaxResourceBytes = 4 << 20;
constexpr std::string_view kScriptNotFound = "skill script `{}` not found";
constexpr std::string_view kSpawnFailed = "spawn skill script: {}";
constexpr std::string_view kTimedOut = "skill script timed out after {}s";
constexpr std::string_view kWaitFailed = "skill script failed: {}";
constexpr std::string_view kTruncated = "\n…[truncated, {} bytes total]";
constexpr const char* kSkillDirVar = "TOLVO_SKILL_DIR";

// Unicode White_Space, written out: RE2's \s is ASCII only.
#define TOLVO_WS "\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// The first and third patterns end at white space, so masking one value leaves the following words
// alone. The prefix and the header name are captured so that the replacement can put them back.
struct Masks {
  RE2 access_token{"x-access-token:[^@" TOLVO_WS "]+@"};
  RE2 token_prefix{"(ghp_|gho_|ghu_|ghs_|ghr_|github_pat_|sk-|xoxb-)[A-Za-z0-9_-]+"};
  RE2 bearer{"(?i)(authorization:[" TOLVO_WS "]*bearer[" TOLVO_WS "]*)[^" TOLVO_WS "]+"};
};

#undef TOLVO_WS

const Masks& masks() {
  // Compiled on first use and shared from then on; initialization of a local static is
  // thread-safe.
  static const Masks kMasks;
  return kMasks;
}

std::unexpected<ToolError> msg(std::string text) { return std::unexpected(ToolError::msg(std::move(text))); }

// Whether `path` lies in `root` (both canonical), component by component.
bool lies_under(const fs::path& path, const fs::path& root) {
  // Comparing components instead of characters keeps "/s/ab" from counting as inside "/s/a". Equal
  // paths pass here, and read_inside rejects that case afterwards.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The whole file, or the tool's error text.
std::expected<std::string, std::string> read_inside(const fs::path& folder, const std::string& rel) {
  std::error_code ec;
  // Resolves links and ".." and fails when the target does not exist. A link whose target is
  // inside the folder therefore still works: the resolved path is what gets checked and opened.
  const fs::path file = fs::canonical(folder / rel, ec);
  if (ec) return std::unexpected(fmt::format(kFileNotFound, rel, ec.message()));
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::unexpected(fmt::format(kRootUnreadable, ec.message()));
  if (!lies_under(file, root)) return std::unexpected(std::string(kEscapes));
  // The folder itself yields ".", which cannot be read as a file.
  const std::string inside = file.lexically_relative(root).generic_string();
  if (inside.empty() || inside == ".") return std::unexpected(fmt::format(kNotAFile, rel));

  // The checked path, opened below the folder with no link followed: a link
  // swapped in since the check is refused rather than followed.
  auto root_fd = beneath::open_root(root);
  if (!root_fd) return std::unexpected(fmt::format(kRootUnreadable, root_fd.error().message()));
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG check below
  // then turns such a file away.
  auto fd = beneath::open(root_fd->get(), inside, beneath::Links::kRefused, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // The path resolved a moment ago, so ELOOP or EXDEV here is reported as an escape, while
    // ENOENT means the file vanished in between.
    const int code = beneath::error_code(fd.error());
    if (code == ELOOP || code == EXDEV) return std::unexpected(std::string(kEscapes));
    if (code == ENOENT) return std::unexpected(fmt::format(kFileNotFound, rel, fd.error().message()));
    return std::unexpected(fmt::format(kReadFailed, fd.error().message()));
  }
  struct stat st {};
  // Type and size are taken from the open descriptor, so they describe the very file that is read
  // even if the name is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(fmt::format(kReadFailed, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format(kNotAFile, rel));
  if (static_cast<size_t>(st.st_size) > kMaxResourceBytes) {
    return std::unexpected(fmt::format(kTooLarge, rel, st.st_size, kMaxResourceBytes));
  }
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  auto bytes = read_fd(fd->get(), kMaxResourceBytes);
  if (!bytes) return std::unexpected(fmt::format(kReadFailed, std::strerror(error_errno(bytes.error()))));
  if (!utf8::is_valid(*bytes)) return std::unexpected(fmt::format(kNotUtf8, rel, bytes->size()));
  return std::move(*bytes);
}

void add_line_end(std::string& text) {
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
}

}  // namespace

std::optional<std::string> sanitize_skill_rel_path(std::string_view path) {
  // Trimming comes first so that a leading blank cannot hide "./": " ././scripts/a.py" reaches
  // plain_relative as "scripts/a.py".
  std::string_view rest = utf8::trim(path);
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return paths::beneath::plain_relative(rest);
}

bool is_under_scripts(std::string_view rel) {
  // The slash matters: "scripts/a.py" matches, "scripts2/a.py" does not.
  return rel == "scripts" || rel.starts_with("scripts/");
}

std::string slice_lines(std::string_view text, std::int64_t start, std::optional<std::int64_t> count) {
  std::vector<std::string_view> lines;
  // A final line feed ends the last line rather than starting an empty one: "a\r\nb\n" gives "a"
  // and "b". A carriage return is dropped only before a line feed.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  // Converts to a zero-based index. With three lines, start 2 and count 1, first is 1 and end
  // becomes 2, so the second line alone is returned; start 4 returns an empty string.
  const uint64_t first = start > 1 ? static_cast<uint64_t>(start) - 1 : 0;
  if (first >= lines.size()) return {};
  uint64_t end = lines.size();
  // Saturating: first + count never wraps, whatever the model sent.
  if (count && *count > 0 && static_cast<uint64_t>(*count) < end - first) end = first + static_cast<uint64_t>(*count);
  std::string out;
  for (uint64_t i = first; i < end; ++i) {
    if (i > first) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string redact_secrets(std::string_view text) {
  const Masks& m = masks();
  std::string out(text);
  // The passes run in sequence on the same string. "Authorization: Bearer ghp_abc" becomes
  // "Authorization: Bearer ghp_***" in the second pass and "Authorization: Bearer ***" in the
  // third.
  RE2::GlobalReplace(&out, m.access_token, "x-access-token:***@");
  RE2::GlobalReplace(&out, m.token_prefix, "\\1***");
  RE2::GlobalReplace(&out, m.bearer, "\\1***");
  return out;
}

std::string truncate_output(std::string_view text, size_t limit, std::uint64_t unseen) {
  if (text.size() <= limit && unseen == 0) return std::string(text);
  // With limit 4096, a 5000-byte text is cut at 4064. A 100-byte text with 50 unseen bytes stays
  // whole but still gets the mark, with a total of 150. The loop below steps back over UTF-8
  // continuation bytes and must not index at text.size().
  size_t cut = std::min(text.size(), limit > kTruncationReserve ? limit - kTruncationReserve : 0);
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += fmt::format(kTruncated, text.size() + unseen);
  return out;
}

sandbox::Command script_command(const fs::path& script, const config::Environment& env) {
  sandbox::Command command;
  const std::string name = script.filename().string();
  const size_t dot = name.rfind('.');
  std::optional<std::string> ext;
  // A leading dot alone makes no extension, so ".py" is run directly, while "a.b.PY" yields "py".
  if (dot != std::string::npos && dot != 0 && name != ".." && utf8::is_valid(name.substr(dot + 1))) {
    ext = utf8::ascii_lower(name.substr(dot + 1));
  }
  if (ext == "py") {
    command.program = sandbox::tools::python_program(env);
  } else if (ext == "js" || ext == "mjs") {
    command.program = "node";
  } else if (ext == "sh" || ext == "bash") {
    command.program = "bash";
  } else {
    // The script is the program here, so args stays empty and the caller's arguments come first.
    command.program = script.native();
    return command;
  }
  command.args = {script.native()};
  return command;
}

boost::asio::awaitable<ToolResult<std::string>> read_skill_file(const fs::path& folder, std::string rel,
                                                                std::optional<std::int64_t> offset,
                                                                std::optional<std::int64_t> limit) {
  // The lambda owns copies of folder and rel, so the blocking work does not depend on the caller's
  // references.
  auto work = [folder, rel] { return read_inside(folder, rel); };
  auto read = co_await run_blocking_or_text(std::move(work));
  // Two layers of failure: the outer one is the blocking call itself, the inner one carries
  // read_inside's own text.
  if (!read) co_return msg(fmt::format(kReadFailed, read.error()));
  if (!*read) co_return msg(std::move(read->error()));
  co_return slice_lines(**read, offset.value_or(1), limit);
}

boost::asio::awaitable<ToolResult<std::string>> execute_skill_script(const fs::path& folder, std::string rel,
                                                                     std::vector<std::string> args, ScriptRun run) {
  const fs::path script = folder / rel;
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) co_return msg(fmt::format(kScriptNotFound, rel));
  sandbox::Command command = script_command(script, *run.sandbox.environment);
  // Appended after the script path that script_command placed for an interpreter, so the script
  // sees them as its own arguments.
  for (std::string& a : args) command.args.push_back(std::move(a));
  command.cwd = folder.native();
  const sandbox::Sandbox box = run.sandbox.with_project_session(run.project_id, run.session_id);
  box.apply(&command, {folder});
  command.stdin_mode = sandbox::Stdio::kNull;
  command.stdout_mode = sandbox::Stdio::kPipe;
  command.stderr_mode = sandbox::Stdio::kPipe;
  command.env[kSkillDirVar] = folder.native();
  auto child = sandbox::spawn(command);
  if (!child) co_return msg(fmt::format(kSpawnFailed, child.error().chain()));

  auto wait = sandbox::output::wait_with_bounded_output(std::move(*child));
  auto deadline = run.clock->sleep_for(run.timeout);
  auto done = co_await runtime::first_of(std::move(wait), std::move(deadline));
  if (done.index() == 1) co_return msg(fmt::format(kTimedOut, run.timeout.count()));
  auto& out = std::get<0>(done);
  if (!out) co_return msg(fmt::format(kWaitFailed, out.error().chain()));

  std::string text = utf8::lossy(out->out);
  // Unlike the setup note, the reply includes stderr even on success, placed after all of stdout.
  if (std::string err = utf8::lossy(out->err); !err.empty()) {
    add_line_end(text);
    text += err;
  }
  // Stdout "a", stderr "b" and exit code 2 give "a\nb\nExit code: 2"; -1 stands in when the status
  // holds no code.
  if (!out->status.success()) {
    add_line_end(text);
    text += fmt::format("Exit code: {}", out->status.code().value_or(-1));
  }
  co_return truncate_output(redact_secrets(text), kScriptReplyCap, out->out_dropped + out->err_dropped);
}

}  // namespace tolvo::agent::tools::skills::load_skill
