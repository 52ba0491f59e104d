/*
 * Turns SKILL.md text into checked Skill values, and front matter into JSON. load_skills walks the
 * skill folders and hands each document to parse_skill_file, which reads it, has
 * parse_skill_markdown split and check it, and compares the name with the folder. YAML enters
 * through load_frontmatter, whose screening pass must come before any node is built, because the
 * recursive conversion to JSON relies on its depth limit. A bad skill is an error to the
 * single-file functions, but load_skills logs it and carries on.
 */
#include "src/agent/skills/file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "lib/base/file.h"
#include "lib/base/utf8.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::skills::file {
namespace {

constexpr std::string_view kTarget = "tolvo::agent::skills::file";
constexpr std::string_view kDirUnreadable = "skills_dir unreadable; skipping";
constexpr std::string_view kInvalidSkill = "skipping invalid skill";
constexpr std::string_view kDuplicateName = "duplicate skill name; first-wins";

constexpr std::string_view kFrontmatterTooLarge = "front matter is {} bytes, over the {}-byte limit";
constexpr std::string_view kFrontmatterAlias = "line {}: aliases are not allowed in front matter";
constexpr std::string_view kFrontmatterTooDeep = "line {}: front matter nests deeper than the {}-level limit";
constexpr std::string_view kFileTooLarge = "the file is over the {}-byte limit of a SKILL.md";

constexpr std::string_view kInternalPrefix = "__internal_";
// Both limits are compared with size(), so they count bytes and not characters.
constexpr size_t kMaxName = 64;
constexpr size_t kMaxDescription = 1024;

// The parser's events of the front matter, looked over before any node is
// built: an alias may name the collection it sits in (a cycle), and a few
// aliases of aliases expand to millions of nodes, so none is allowed; and
// collections nest at most kMaxFrontmatterDepth deep, which bounds the
// recursion of yaml_to_json. The first problem ends the parse (Refused).
class Screen : public YAML::EventHandler {
 public:
  // Not a YAML::Exception, so load_frontmatter catches it in a handler of its own and passes the
  // text on unchanged.
  struct Refused {
    std::string text;
  };

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  // Marks count lines from 0, hence the 1 added for the message.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { refuse(fmt::format(kFrontmatterAlias, mark.line + 1)); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(mark);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(mark);
  }
  void OnMapEnd() override { --depth_; }

 private:
  // Counts the collections open at this point: the root mapping is level 1 and a mapping under
  // `metadata` is level 2. The end events count back down, so siblings do not add up. Throwing
  // from the start event also stops the parser before it goes deeper itself.
  void open(const YAML::Mark& mark) {
    if (++depth_ > kMaxFrontmatterDepth) refuse(fmt::format(kFrontmatterTooDeep, mark.line + 1, kMaxFrontmatterDepth));
  }
  [[noreturn]] static void refuse(std::string text) { throw Refused{std::move(text)}; }

  int depth_ = 0;
};

// The YAML documents of front-matter text within the limits above.
Result<std::vector<YAML::Node>> load_frontmatter(std::string_view text) {
  // Checked first, so that oversized text is neither copied nor parsed.
  if (text.size() > kMaxFrontmatterBytes) {
    return fail(fmt::format(kFrontmatterTooLarge, text.size(), kMaxFrontmatterBytes));
  }
  const std::string owned(text);
  try {
    std::istringstream in(owned);
    YAML::Parser parser(in);
    Screen screen;
    // The body is empty because Screen does its work in the callbacks. The loop runs through every
    // document in the text, since LoadAll below builds all of them.
    while (parser.HandleNextDocument(screen)) {
    }
    // A second parse of the same text, this time building nodes; it is reached only when the
    // screening pass found nothing to refuse.
    return YAML::LoadAll(owned);
  } catch (const Screen::Refused& r) {
    return fail(r.text);
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
}

// A plain (unquoted) scalar that YAML reads as a boolean or a number.
bool plain_bool_or_number(const std::string& s) {
  static const std::set<std::string, std::less<>> kWords = {
      "true", "True", "TRUE", "false", "False", "FALSE", ".inf", ".Inf", ".INF", "-.inf", "+.inf", ".nan", ".NaN", ".NAN"};
  if (kWords.contains(s)) return true;
  // Needed before the strtod test: on empty text `end` equals both the start and the end, and the
  // text would pass for a number.
  if (s.empty()) return false;
  char* end = nullptr;
  // The number must use up the whole text: `1.5` counts, while `1.5x` stops at the x and does not.
  std::strtod(s.c_str(), &end);
  if (end == s.c_str() + s.size()) return true;
  end = nullptr;
  std::strtoll(s.c_str(), &end, 0);  // 0x.., 0o is not C: octal forms are rare enough
  return end == s.c_str() + s.size();
}

// Null becomes an empty string, which parse_skill_markdown later reports as a missing field for
// `name` and `description`. Other scalars keep their source text, so an unquoted `name: 123` gives
// `123`.
Result<std::string> scalar_text(const YAML::Node& node, std::string_view key) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) return fail(fmt::format("{}: invalid type: expected a string", key));
  return node.Scalar();
}

// Reduces both accepted forms to one string with single spaces between the tools. Null and empty
// items are dropped, so `[Read, "", Bash]` becomes `Read Bash`.
Result<std::string> allowed_tools(const YAML::Node& node) {
  const auto wrong = [] { return fail("allowed-tools: invalid type: expected a string or a sequence of strings"); };
  if (node.IsNull()) return std::string();
  if (node.IsScalar()) {
    // The tag `!` marks a quoted scalar: `"true"` is accepted as text, while a plain `true` is a
    // boolean and is refused. Items of a sequence do not go through this test.
    if (node.Tag() != "!" && plain_bool_or_number(node.Scalar())) return wrong();
    return node.Scalar();
  }
  if (!node.IsSequence()) return wrong();
  std::string out;
  for (const YAML::Node& item : node) {
    if (!item.IsNull() && !item.IsScalar()) return wrong();
    const std::string text = item.IsNull() ? std::string() : item.Scalar();
    if (text.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += text;
  }
  return out;
}

// A plain scalar resolved by the YAML 1.2 core schema.
json::Json core_scalar(const std::string& s) {
  static const std::set<std::string, std::less<>> kNull = {"", "~", "null", "Null", "NULL"};
  static const std::set<std::string, std::less<>> kTrue = {"true", "True", "TRUE"};
  static const std::set<std::string, std::less<>> kFalse = {"false", "False", "FALSE"};
  // The empty string counts as null and returns here, so the code below can rely on a first
  // character.
  if (kNull.contains(s)) return json::Json();
  if (kTrue.contains(s)) return true;
  if (kFalse.contains(s)) return false;
  static const std::set<std::string, std::less<>> kInf = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static const std::set<std::string, std::less<>> kNegInf = {"-.inf", "-.Inf", "-.INF"};
  static const std::set<std::string, std::less<>> kNan = {".nan", ".NaN", ".NAN"};
  if (kInf.contains(s)) return std::numeric_limits<double>::infinity();
  if (kNegInf.contains(s)) return -std::numeric_limits<double>::infinity();
  if (kNan.contains(s)) return std::numeric_limits<double>::quiet_NaN();
  const auto all = [&s](size_t from, auto pred) {
    // all_of is true for an empty range, so without this test a lone `-` or a bare `0x` would pass
    // as a number.
    if (from >= s.size()) return false;
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(), pred);
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t sign = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  // Integers take the narrowest type that holds them: signed 64 bits, then unsigned, then double.
  // 9223372036854775808 is one too many for signed and comes back unsigned; 18446744073709551616
  // fits neither and becomes a double.
  if (all(sign, digit)) {
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != ERANGE) return v;
    // Negative numbers skip this step because strtoull accepts a minus sign and wraps the value
    // round to a positive one.
    if (s[0] != '-') {
      errno = 0;
      const unsigned long long u = std::strtoull(s.c_str(), &end, 10);
      if (errno != ERANGE) return u;
    }
    return std::strtod(s.c_str(), nullptr);
  }
  // The prefix is cut off before the conversion because strtoull does not know `0o`: `0o17` is
  // read as `17` in base 8 and gives 15. A sign rules out both prefixed forms, so `-0x1F` stays a
  // string.
  if (s.starts_with("0o") && all(2, [](char c) { return c >= '0' && c <= '7'; })) {
    return std::strtoull(s.c_str() + 2, nullptr, 8);
  }
  if (s.starts_with("0x") && all(2, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    return std::strtoull(s.c_str() + 2, nullptr, 16);
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = sign;
  // Counts digits on both sides of the point, so `.5` and `5.` are numbers while a lone `.` is
  // not.
  size_t mantissa = 0;
  while (i < s.size() && digit(s[i])) ++i, ++mantissa;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++mantissa;
  }
  if (mantissa > 0 && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
    const size_t exponent = j;
    while (j < s.size() && digit(s[j])) ++j;
    // The exponent is taken only if it has digits. In `1e` the position stays at the `e`, the
    // whole-text test below fails, and the value remains a string.
    if (j > exponent) i = j;
  }
  // Only text that matched to its end is converted: `1.2.3` stops at the second point and is
  // returned as a string.
  if (mantissa > 0 && i == s.size()) return std::strtod(s.c_str(), nullptr);
  return s;
}

// Recursion stays within kMaxFrontmatterDepth: the node comes from
// load_frontmatter, which refused deeper nesting and every alias.
Result<json::Json> yaml_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json::Json();
    case YAML::NodeType::Scalar:
      // The tag `?` marks a plain scalar without a tag, the only kind whose type is inferred:
      // `8080` becomes a number and `"8080"` stays a string.
      if (node.Tag() == "?") return core_scalar(node.Scalar());
      return node.Scalar();  // quoted ("!") or explicitly tagged
    case YAML::NodeType::Sequence: {
      json::Json out = json::Json::array();
      for (const YAML::Node& item : node) {
        auto value = yaml_to_json(item);
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json::Json out = json::Json::object();
      for (auto it = node.begin(); it != node.end(); ++it) {
        const YAML::Node key = it->first;
        const YAML::Node item = it->second;
        // A null key is not a scalar here, so `~: x` is refused as well.
        if (!key.IsScalar()) return fail("invalid key: expected a scalar");
        // Without this test the later value would silently replace the earlier one. Keys are
        // compared by their text, so `1` and `"1"` count as the same field.
        if (out.contains(key.Scalar())) return fail(fmt::format("duplicate field `{}`", key.Scalar()));
        auto value = yaml_to_json(item);
        if (!value) return value;
        out[key.Scalar()] = std::move(*value);
      }
      return out;
    }
  }
  return json::Json();
}

// Leaves the detail empty, which load_skills takes to mean that the message already says
// everything.
Error skill_error(SkillError::Kind kind, const std::filesystem::path& path, std::string message) {
  return Error::with_cause(SkillError{kind, path.string(), {}}, std::move(message));
}

// The last component of the folder holding `path`, as UTF-8; empty without
// one, for a root or "..", or when it is not UTF-8.
std::string dir_name(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return {};
  const std::filesystem::path name = path.parent_path().filename();
  const std::string text = name.string();
  if (text.empty() || text == "." || text == ".." || !utf8::is_valid(text)) return {};
  return text;
}

// Underscores are allowed only after the internal prefix; is_valid_skill_name passes the flag
// accordingly.
bool name_byte(char c, bool underscore) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || (underscore && c == '_');
}

}  // namespace

// Reads with a size cap and returns only valid UTF-8, so the parsing functions get clean text from
// files. An EFBIG error is reworded to state the limit; other read errors pass through as they
// are.
Result<std::string> read_text(const std::filesystem::path& path) {
  auto text = read_file(path, kMaxSkillFileBytes);
  if (!text) {
    if (error_errno(text.error()) == EFBIG) return fail(fmt::format(kFileTooLarge, kMaxSkillFileBytes));
    return text;
  }
  if (!utf8::is_valid(*text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// Returns views into `text`, which must outlive the result. For `---`, `name: a`, `---`, `Body` on
// four lines, the front matter is a newline and `name: a`, and the body is `Body`. The newline
// that stays in front keeps the line numbers in YAML errors in step with the text, counted from
// the opening marker.
std::optional<Split> split_frontmatter(std::string_view text) {
  if (text.starts_with('\n')) text.remove_prefix(1);
  if (!text.starts_with("---")) return std::nullopt;
  const std::string_view rest = text.substr(3);
  // The first line that begins with `---` closes the block, whatever follows on that line, so no
  // front matter value can contain such a line.
  const size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view body = rest.substr(close + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);
  return Split{rest.substr(0, close), body};
}

// Reads the known fields and ignores unknown ones, though a repeated key is refused in either
// case. It checks types only: empty text gives an empty Frontmatter, and required fields are the
// concern of parse_skill_markdown.
Result<Frontmatter> parse_frontmatter(std::string_view text) {
  auto loaded = load_frontmatter(text);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::vector<YAML::Node>& docs = *loaded;
  Frontmatter out;
  if (docs.empty() || docs[0].IsNull()) {
    if (docs.size() > 1) return fail("expected a single YAML document");
    return out;
  }
  if (docs.size() > 1) return fail("expected a single YAML document");
  const YAML::Node& root = docs[0];
  if (!root.IsMap()) return fail("invalid type: expected a mapping");
  std::set<std::string> seen;
  try {
    for (auto it = root.begin(); it != root.end(); ++it) {
      // Copies: the iterator hands out a proxy that its arrow operator does not keep alive.
      const YAML::Node key_node = it->first;
      const YAML::Node value = it->second;
      // A key that is not a scalar is treated as an empty one, so it matches no field, and a
      // second such key is reported as a duplicate.
      const std::string key = key_node.IsScalar() ? key_node.Scalar() : std::string();
      if (!seen.insert(key).second) return fail(fmt::format("duplicate field `{}`", key));
      // Starts as a success, so an unknown key passes the check at the end of the loop; a known
      // field puts its own result here.
      Result<std::string> text_value = std::string();
      if (key == "name") {
        text_value = scalar_text(value, key);
        if (text_value) out.name = *text_value;
      } else if (key == "description") {
        text_value = scalar_text(value, key);
        if (text_value) out.description = *text_value;
      } else if (key == "license") {
        text_value = scalar_text(value, key);
        if (text_value) out.license = *text_value;
      } else if (key == "compatibility") {
        text_value = scalar_text(value, key);
        if (text_value) out.compatibility = *text_value;
      } else if (key == "allowed-tools") {
        text_value = allowed_tools(value);
        if (text_value) out.allowed_tools = *text_value;
      } else if (key == "metadata") {
        // `metadata:` without a value is the same as leaving it out.
        if (value.IsNull()) continue;
        if (!value.IsMap()) return fail("metadata: invalid type: expected a map");
        for (auto m = value.begin(); m != value.end(); ++m) {
          const YAML::Node k_node = m->first;
          const YAML::Node v_node = m->second;
          auto k = scalar_text(k_node, "metadata");
          auto v = scalar_text(v_node, "metadata");
          if (!k) return std::unexpected(k.error());
          if (!v) return std::unexpected(v.error());
          // emplace keeps the first value and reports the clash, so a repeated metadata key is an
          // error and not an overwrite.
          if (!out.metadata.emplace(*k, *v).second) return fail(fmt::format("duplicate field `{}`", *k));
        }
      }
      if (!text_value) return std::unexpected(text_value.error());
    }
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
  return out;
}

// Converts the whole front matter, unknown fields and nested values included, without the field
// checks of parse_frontmatter. The root may be of any type, and empty text gives JSON null.
Result<json::Json> frontmatter_json(std::string_view text) {
  auto loaded = load_frontmatter(text);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::vector<YAML::Node>& docs = *loaded;
  if (docs.size() > 1) return fail("expected a single YAML document");
  if (docs.empty()) return json::Json();
  try {
    return yaml_to_json(docs[0]);
  } catch (const YAML::Exception& e) {
    return fail(e.what());
  }
}

// Accepts 1 to 64 bytes of lower-case letters, digits and hyphens. Names with the internal prefix
// may also use underscores, need at least one byte after the prefix, and are exempt from the
// hyphen rules at the end; the prefix counts towards the 64.
bool is_valid_skill_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  if (name.starts_with(kInternalPrefix)) {
    const std::string_view rest = name.substr(kInternalPrefix.size());
    if (rest.empty()) return false;
    for (char c : rest) {
      if (!name_byte(c, true)) return false;
    }
    return true;
  }
  for (char c : name) {
    if (!name_byte(c, false)) return false;
  }
  // Hyphens only separate words: `a-b` passes, while `-a`, `a-` and `a--b` do not.
  return name.front() != '-' && name.back() != '-' && name.find("--") == std::string_view::npos;
}

// Checks run in a fixed order and the first failure is returned, so a document with several
// problems reports one at a time. The name is not compared with a folder here, which lets embedded
// text use this function too.
Result<Skill> parse_skill_markdown(std::string_view text, const std::filesystem::path& path) {
  using Kind = SkillError::Kind;
  // For messages only; the SkillError and the Skill keep the path as it was given.
  const std::string shown = utf8::lossy(path.string());
  const auto split = split_frontmatter(text);
  if (!split) return fail(skill_error(Kind::MissingFrontmatter, path, fmt::format("missing YAML frontmatter in {}", shown)));
  auto front = parse_frontmatter(split->frontmatter);
  if (!front) {
    // The YAML cause goes into the detail and not into the message; load_skills joins the two for
    // its log line.
    return fail(Error::with_cause(SkillError{Kind::Frontmatter, path.string(), front.error().chain()},
                                  fmt::format("invalid frontmatter in {}", shown)));
  }
  if (front->name.empty()) {
    return fail(skill_error(Kind::MissingField, path,
                            fmt::format("missing required frontmatter field `name` in {}", shown)));
  }
  if (!is_valid_skill_name(front->name)) {
    return fail(skill_error(Kind::InvalidName, path, fmt::format("invalid name `{}` in {}", front->name, shown)));
  }
  if (front->description.empty()) {
    return fail(skill_error(Kind::MissingField, path,
                            fmt::format("missing required frontmatter field `description` in {}", shown)));
  }
  if (front->description.size() > kMaxDescription) {
    return fail(skill_error(Kind::DescriptionTooLong, path,
                            fmt::format("description too long ({} chars) in {}", front->description.size(), shown)));
  }
  // The body is copied because the split only points into `text`, which may be gone before the
  // Skill is.
  return Skill{std::move(front->name), std::move(front->description), std::string(split->body), path};
}

// For text that has to parse: a failure prints the whole error chain and ends the process, so
// callers have no error to handle.
Skill parse_embedded_skill(std::string_view text, const std::filesystem::path& path) {
  Result<Skill> skill = parse_skill_markdown(text, path);
  if (!skill) {
    std::fprintf(stderr, "embedded skill %s must parse: %s\n", path.c_str(), skill.error().chain().c_str());
    std::abort();
  }
  return std::move(*skill);
}

Result<Skill> parse_skill_file(const std::filesystem::path& path) {
  using Kind = SkillError::Kind;
  const std::string shown = utf8::lossy(path.string());
  auto text = read_text(path);
  if (!text) {
    return fail(Error::with_cause(SkillError{Kind::Io, path.string(), text.error().chain()},
                                  fmt::format("failed to read {}", shown)));
  }
  auto skill = parse_skill_markdown(*text, path);
  if (!skill) return skill;
  const std::string dir = dir_name(path);
  // dir_name is empty when there is no usable folder name. A parsed name is not empty, so that
  // case ends up here as a mismatch too.
  if (dir != skill->name) {
    return fail(Error::with_cause(
        SkillError{Kind::NameMismatch, path.string(), {}},
        fmt::format("name `{}` (dir) does not match frontmatter name `{}` in {}", dir, skill->name, shown)));
  }
  return skill;
}

// Earlier folders take priority: when two hold a skill of the same name, the one from the folder
// listed first is kept. An unreadable folder or a bad skill costs only itself and a warning.
std::vector<Skill> load_skills(const std::vector<std::filesystem::path>& dirs) {
  namespace fs = std::filesystem;
  std::vector<Skill> out;
  std::set<std::string, std::less<>> seen;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      log::warn(kTarget, kDirUnreadable, {{"dir", utf8::lossy(dir.string())}, {"error", ec.message()}});
      continue;
    }
    std::vector<fs::path> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // An error in the middle of a listing ends it, but the entries gathered so far are still
      // loaded.
      if (ec) break;
      entries.push_back(it->path());
    }
    // Directory order is unspecified, so sorting makes the order of the result and of the warnings
    // repeatable.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      const fs::path doc = entry / "SKILL.md";
      // Entries that are not skill folders are passed over without a warning. An error from either
      // test reads as false and has the same effect.
      if (!fs::is_directory(entry, ec) || !fs::is_regular_file(doc, ec)) continue;
      auto skill = parse_skill_file(doc);
      if (!skill) {
        // The cause (a YAML error, a limit) goes with the display text.
        std::string error = skill.error().message();
        const SkillError* cause = skill.error().find<SkillError>();
        if (cause != nullptr && !cause->detail.empty()) error += ": " + cause->detail;
        log::warn(kTarget, kInvalidSkill, {{"path", utf8::lossy(doc.string())}, {"error", error}});
        continue;
      }
      // Names are recorded only after a successful parse, so an invalid skill does not block a
      // valid one of the same name in a later folder.
      if (!seen.insert(skill->name).second) {
        log::warn(kTarget, kDuplicateName, {{"name", skill->name}});
        continue;
      }
      out.push_back(std::move(*skill));
    }
  }
  return out;
}

}  // namespace tolvo::agent::skills::file
