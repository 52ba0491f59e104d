// A `.env` file loader.
//
// find() looks for a `.env` regular file in a directory and then in each parent
// up to the root. parse() reads the common dotenv syntax: `KEY=value` lines,
// an optional `export` prefix, `#` comments, single quotes (literal), double
// quotes (with \\ \' \" \$ \n escapes, and `$VAR` / `${VAR}` references),
// values spanning lines inside quotes, and a leading UTF-8 byte-order mark.
// A reference resolves to the environment first (through the caller's
// lookup), then to the values set earlier in the same file, else to the
// empty text.
//
// load() applies a file to an environment through the caller's lookup and
// assignment (the host passes the process environment's): a variable already
// set to valid UTF-8 keeps its value. A line that cannot be parsed ends the
// loading there; the variables before it stay set. Nothing is logged.
//
// A file, a value (references included) and the values in all have limits
// (below); passing one ends the parse like a malformed line, with an error
// that carries LimitExceeded and names the limit. Each character of the file
// is looked at a bounded number of times, open quotes included.
//
// The functions are pure apart from reading files and calling the lookup and
// assignment given; a load into the process environment must run before
// other threads start.
#ifndef TOLVO_LIB_DOTENV_DOTENV_H_
#define TOLVO_LIB_DOTENV_DOTENV_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace tolvo::dotenv {

inline constexpr size_t kMaxFileBytes = 1 << 20;
inline constexpr size_t kMaxValueBytes = 64 << 10;
inline constexpr size_t kMaxTotalValueBytes = 4 << 20;

// The cause of an error past one of the limits above.
struct LimitExceeded {};

struct Entry {
  std::string key;
  std::string value;
};

// A variable's bytes when set.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
// Sets a variable.
using Assign = std::function<void(const std::string& name, const std::string& value)>;

// The entries of `text` in file order, up to the first line that cannot be
// parsed; `error` (when not null) receives that line's error. References
// look variables up through `lookup`.
std::vector<Entry> parse(std::string_view text, const Lookup& lookup, std::optional<Error>* error = nullptr);

// The nearest `.env` regular file from `dir` upward. A directory named `.env`
// is passed over; an error other than "not found" ends the search with none.
std::optional<std::filesystem::path> find(const std::filesystem::path& dir);

// Finds and loads `.env` from the current working directory upward. A
// missing or unreadable file and a malformed line are ignored silently; a
// limit passed is the error (the variables before it stay set).
Status load_from_cwd(const Lookup& lookup, const Assign& assign);

// Applies the entries of `text` to the environment (see above). Returns the
// parse error that ended the loading, if any.
Status load_text(std::string_view text, const Lookup& lookup, const Assign& assign);

}  // namespace tolvo::dotenv

#endif  // TOLVO_LIB_DOTENV_DOTENV_H_
