// Error values and Result<T>.
//
// An Error is a chain of context messages, outermost first. Any link may carry
// a typed cause (a gRPC status, an errno, a typed error of ours) that callers
// can look up by type anywhere in the chain with find<T>(). Errors are values:
// nothing in the system throws them.
//
//   Result<int> parse(std::string_view s);
//   auto r = parse(text);
//   if (!r) return std::unexpected(std::move(r.error()).context("reading config"));
//
// Error is a regular value type: copies are independent, and const methods may
// be called from several threads at once.
#ifndef TOLVO_LIB_BASE_ERROR_H_
#define TOLVO_LIB_BASE_ERROR_H_

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvo {

// An operating-system error number, as a cause.
struct IoError {
  int code = 0;
};

class Error {
 public:
  // An error made from a plain message.
  static Error msg(std::string message);

  // An error whose innermost link carries `cause`, displayed as `message`.
  template <class Cause>
  static Error with_cause(Cause cause, std::string message) {
    Error e;
    e.links_.push_back({std::move(message), std::any(std::move(cause))});
    return e;
  }

  // An errno as an error: the text of strerror(code), with IoError{code} attached.
  static Error from_errno(int code);

  // Wraps this error in an outer context message.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // The outermost message: what a user or a log line sees first.
  const std::string& message() const { return links_.front().message; }

  // Every message, outermost first, joined by ": " (the log field `error`).
  std::string chain() const;

  // The debug rendering: a plain message in double quotes with escapes; a
  // chain adds its causes on the following lines.
  std::string debug() const;

  // The first cause of type T in the chain, outermost first; nullptr if none.
  template <class T>
  const T* find() const {
    for (const Link& link : links_) {
      if (const T* p = std::any_cast<T>(&link.cause)) return p;
    }
    return nullptr;
  }

  // Number of links (1 for a plain error).
  size_t depth() const { return links_.size(); }

 private:
  struct Link {
    std::string message;
    std::any cause;  // empty when the link is only a message
  };
  Error() = default;

  std::vector<Link> links_;  // outermost first, never empty
};

// A value or an Error. A std::expected that may not be dropped unread: the
// compiler warns when a call's Result is discarded. Where ignoring a failure
// is right, say so with `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;

  Result() = default;
  // From a plain std::expected, such as `and_then` and `transform` return.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Result<void> under a shorter name.
using Status = Result<void>;

// Shorthand for returning a plain failure: `return fail("bad input");`
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error::msg(std::move(message)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Quotes `s` in double quotes, escaping quotes, backslashes and control
// characters (utf8::control_length: C0, DEL, C1, U+2028 and U+2029).
std::string quote_escaped(std::string_view s);

// `text` as a quoted literal for model-facing texts: in double quotes, with
// \" \\ \0 \n \r \t and \u{hex} for every other control character
// (utf8::control_length); all else as it is.
std::string debug_quoted(std::string_view text);

}  // namespace tolvo

#endif  // TOLVO_LIB_BASE_ERROR_H_
