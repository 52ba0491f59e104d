/*
 * Reads .env text into key and value entries and assigns those the environment lacks. Physical
 * lines are joined while a quote stays open, then each logical line is parsed into a key and a
 * value whose `$` references are expanded. A scope shared by the lines of one text holds the
 * values so far and their total size, so order matters: a reference sees only earlier lines.
 * Parsing stops at the first error but keeps the entries before it. Loading from the working
 * directory reports exceeded limits and lets other failures pass silently.
 */
#include "lib/dotenv/dotenv.h"

#include <cerrno>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/utf8.h"

namespace tolvo::dotenv {
namespace {

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// A key may contain dots but a `$NAME` reference may not: `$a.b` is the value of `a` followed by
// ".b".
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }
// Characters of a `$NAME` reference (underscores included, unlike some loaders).
bool is_name_char(char c) { return (c >= '0' && c <= '9') || is_key_start(c); }

// Values set so far in this file, for references.
using Earlier = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kValueTooLarge = "the value of `{}` is over the {}-byte limit of a .env value";
constexpr std::string_view kValuesTooLarge = "the values of the .env file are over the {}-byte limit in all";
constexpr std::string_view kFileTooLarge = "{} is over the {}-byte limit of a .env file";

// What a reference resolves against: the environment, then the file so far;
// and the bytes of the values so far.
struct Scope {
  const Lookup& lookup;
  Earlier earlier;
  size_t total = 0;
};

Error line_error(std::string_view line, size_t pos) {
  return Error::msg(fmt::format("error parsing line: '{}', error at line index: {}", line, pos));
}

// The LimitExceeded cause is what load_from_cwd looks for to tell these errors from syntax errors.
Error limit_error(std::string text) { return Error::with_cause(LimitExceeded{}, std::move(text)); }

// Appends the value of `name` to `out`; false when that would pass kMaxValueBytes.
bool substitute(const Scope& scope, const std::string& name, std::string* out) {
  // No name means no reference is pending; parse_value relies on this when it calls once more at
  // the end of its input.
  if (name.empty()) return true;
  const std::string* value = nullptr;
  std::optional<std::string> v = scope.lookup(name);
  // An environment value that is not valid UTF-8 counts as unset, so the file's own value is used
  // instead.
  if (v && utf8::is_valid(*v)) {
    value = &*v;
  } else if (auto it = scope.earlier.find(name); it != scope.earlier.end()) {
    value = &it->second;
  }
  // An unknown name expands to nothing and is not an error.
  if (value == nullptr) return true;
  // The first test keeps the subtraction from wrapping below zero.
  if (out->size() > kMaxValueBytes || value->size() > kMaxValueBytes - out->size()) return false;
  out->append(*value);
  return true;
}

enum class Sub { None, Block, Braced };

// The value of `key` from the rest of its line.
Result<std::string> parse_value(std::string_view input, const std::string& key, const Scope& scope) {
  // `strong` is a single-quoted span, where just the closing quote is special; `weak` is a
  // double-quoted one, where `\` and `$` still work because their branches apply there too. The
  // order of the branches below decides which state claims a character.
  bool strong = false, weak = false, escaped = false, expecting_end = false;
  Sub sub = Sub::None;
  std::string name, out;
  const auto too_large = [&key] { return std::unexpected(limit_error(fmt::format(kValueTooLarge, key, kMaxValueBytes))); };
  for (size_t i = 0; i < input.size(); ++i) {
    // A plain character can push the value one byte over the limit; the next turn catches it here,
    // or the test after the loop does.
    if (out.size() > kMaxValueBytes) return too_large();
    const char c = input[i];
    // After unquoted white space only more of it or a comment may follow: `b #c` gives "b", `b c`
    // is an error at the "c", and `b#c` is kept whole.
    if (expecting_end) {
      if (c == ' ' || c == '\t') continue;
      if (c == '#') break;
      return std::unexpected(line_error(input, i));
    } else if (escaped) {
      switch (c) {
        case '\\': case '\'': case '"': case '$': case ' ': out.push_back(c); break;
        case 'n': out.push_back('\n'); break;
        default: return std::unexpected(line_error(input, i));
      }
      escaped = false;
    } else if (strong) {
      if (c == '\'') strong = false; else out.push_back(c);
    } else if (sub != Sub::None) {
      if (sub == Sub::Braced) {
        // Between braces any character up to "}" joins the name, even ones a bare reference would
        // stop at.
        if (c == '}') {
          if (!substitute(scope, name, &out)) return too_large();
          name.clear();
          sub = Sub::None;
        } else {
          name.push_back(c);
        }
      } else if (is_name_char(c) || static_cast<unsigned char>(c) >= 0x80) {
        name.push_back(c);
      } else if (c == '{' && name.empty()) {
        // A brace counts only directly after the `$`; in `$A{` it ends the name `A` instead.
        sub = Sub::Braced;
      } else {
        if (!substitute(scope, name, &out)) return too_large();
        name.clear();
        // In `$A$B` the second `$` both ends the first reference and opens the next.
        if (c == '$') {
          sub = Sub::Block;
        } else {
          // Leaving the reference state before stepping back ensures progress: the same character
          // then takes another branch. The index is at least 1 here, since a `$` was read first.
          sub = Sub::None;
          // The terminating character is handled as ordinary input.
          --i;
        }
      }
    } else if (c == '$') {
      sub = Sub::Block;
    } else if (weak) {
      if (c == '"') weak = false;
      else if (c == '\\') escaped = true;
      else out.push_back(c);
    } else if (c == '\'') {
      strong = true;
    } else if (c == '"') {
      weak = true;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == ' ' || c == '\t') {
      expecting_end = true;
    } else {
      out.push_back(c);
    }
  }
  if (sub == Sub::Braced || strong || weak) {
    return std::unexpected(line_error(input, input.empty() ? 0 : input.size() - 1));
  }
  // A reference that runs to the end of the input, as in `$A`, meets no terminator in the loop and
  // is expanded here.
  if (!substitute(scope, name, &out) || out.size() > kMaxValueBytes) return too_large();
  return out;
}

// Parses one logical line. Returns no entry for blank and comment lines.
Result<std::optional<Entry>> parse_line(std::string_view original, Scope* scope) {
  std::string_view line = utf8::trim_end(original);
  const auto skip_ws = [&] { line = utf8::trim_start(line); };
  const auto pos = [&] { return original.size() - line.size(); };
  // Takes the key off the front of `line`, so the helpers have to be called in the order in which
  // the parts stand.
  const auto key = [&]() -> Result<std::string> {
    if (line.empty() || !is_key_start(line[0])) return std::unexpected(line_error(original, pos()));
    size_t n = 1;
    while (n < line.size() && is_key_char(line[n])) ++n;
    std::string k(line.substr(0, n));
    line.remove_prefix(n);
    return k;
  };
  const auto equal = [&]() -> bool {
    if (line.empty() || line[0] != '=') return false;
    line.remove_prefix(1);
    return true;
  };

  skip_ws();
  if (line.empty() || line[0] == '#') return std::optional<Entry>{};
  auto k = key();
  if (!k) return std::unexpected(k.error());
  skip_ws();
  // `export` may be a prefix or a key itself. For `export=1`, equal() has already consumed the "="
  // in this test, which is why the next branch must not ask for it again; for `export A=1` the
  // real key is read now.
  if (*k == "export" && !equal()) {
    k = key();
    if (!k) return std::unexpected(k.error());
    skip_ws();
    if (!equal()) return std::unexpected(line_error(original, pos()));
  } else if (*k != "export" && !equal()) {
    return std::unexpected(line_error(original, pos()));
  }
  skip_ws();
  Entry entry{*k, ""};
  if (!line.empty() && line[0] != '#') {
    auto v = parse_value(line, entry.key, *scope);
    if (!v) return std::unexpected(v.error());
    entry.value = std::move(*v);
  }
  // Counts each assignment, even one that replaces an earlier value of the same key, which bounds
  // the growth from lines that keep doubling a value, such as `B=$A$A`.
  scope->total += entry.value.size();
  if (scope->total > kMaxTotalValueBytes) {
    return std::unexpected(limit_error(fmt::format(kValuesTooLarge, kMaxTotalValueBytes)));
  }
  scope->earlier[entry.key] = entry.value;
  return std::optional<Entry>{std::move(entry)};
}

// Whether a logical line leaves a quote open, so that it continues on the
// next physical line; fed one physical line at a time, each character once.
class QuoteState {
 public:
  // The next physical line; after the first, the line feed joining them
  // comes first (it ends an escape like any character).
  void feed(std::string_view line) {
    // A backslash at the end of a physical line escapes the joining line feed, not the first
    // character of the next line.
    if (started_) escaped_ = false;
    started_ = true;
    char prev = '\n';
    for (const char c : line) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\' && quote_ != '\'') {
        // Within single quotes a backslash is an ordinary character, so `'a\'` is closed.
        escaped_ = true;
      } else if (quote_ != 0) {
        if (c == quote_) quote_ = 0;
      } else if (c == '\'' || c == '"') {
        quote_ = c;
      } else if (c == '#' && (prev == ' ' || prev == '\t' || prev == '\n')) {
        // Stopping here keeps the apostrophe in `A=b # don't` from opening a quote that would
        // swallow the following lines.
        return;  // a comment to the end of this physical line
      }
      prev = c;
    }
  }
  bool open() const { return quote_ != 0; }

 private:
  char quote_ = 0;
  bool escaped_ = false;
  bool started_ = false;
};

}  // namespace

std::vector<Entry> parse(std::string_view text, const Lookup& lookup, std::optional<Error>* error) {
  // Drops a UTF-8 byte order mark, which would otherwise stand where the first key must start.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<Entry> entries;
  Scope scope{lookup, {}};
  std::string logical;
  bool continued = false;  // `logical` holds the lines of an open quote
  QuoteState quotes;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view physical = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (physical.ends_with('\r')) physical.remove_suffix(1);
    quotes.feed(physical);
    if (continued || quotes.open()) {
      if (continued) logical.push_back('\n');
      logical.append(physical);
      continued = true;
      // With the text used up and the quote still open, the joined lines go on to parse_line,
      // which reports the unclosed quote.
      if (quotes.open() && !text.empty()) continue;
      // `physical` now views `logical`, so `logical` may be cleared only after parse_line has
      // returned.
      physical = logical;
    }
    auto parsed = parse_line(physical, &scope);
    logical.clear();
    continued = false;
    quotes = QuoteState();
    if (!parsed) {
      if (error) *error = std::move(parsed.error());
      return entries;
    }
    if (*parsed) entries.push_back(std::move(**parsed));
  }
  return entries;
}

std::optional<std::filesystem::path> find(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  for (fs::path d = dir;; d = d.parent_path()) {
    std::error_code ec;
    const fs::path candidate = d / ".env";
    const fs::file_status st = fs::status(candidate, ec);
    // A missing .env sends the search to the parent directory, but another error, such as denied
    // permission, ends it.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      return std::nullopt;
    }
    if (!ec && fs::is_regular_file(st)) return candidate;
    // The root directory is its own parent; without this test the loop would not end.
    if (!d.has_parent_path() || d.parent_path() == d) return std::nullopt;
  }
}

Status load_text(std::string_view text, const Lookup& lookup, const Assign& assign) {
  std::optional<Error> error;
  // The whole text is parsed before the first assignment, so references are resolved against the
  // environment as it was before this load.
  for (const Entry& e : parse(text, lookup, &error)) {
    const std::optional<std::string> current = lookup(e.key);
    // A valid existing value wins over the file. If `lookup` sees what `assign` stores, the first
    // of two entries with the same key also stays.
    if (current && utf8::is_valid(*current)) continue;
    assign(e.key, e.value);
  }
  if (error) return fail(std::move(*error));
  return {};
}

Status load_from_cwd(const Lookup& lookup, const Assign& assign) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  const auto path = find(cwd);
  if (!path) return {};
  auto text = read_file(*path, kMaxFileBytes);
  if (!text) {
    // EFBIG marks a file over the size limit; other read failures are treated as if there were no
    // file.
    if (error_errno(text.error()) != EFBIG) return {};
    return fail(limit_error(fmt::format(kFileTooLarge, path->string(), kMaxFileBytes)));
  }
  Status loaded = load_text(*text, lookup, assign);
  // A syntax error is dropped here, though the entries before it have already been assigned.
  if (!loaded && loaded.error().find<LimitExceeded>() == nullptr) return {};
  return loaded;
}

}  // namespace tolvo::dotenv
