// ToolError: how a built-in tool's call fails. The error becomes the call's
// error result; its display text is what the model (and, through published
// events, the user) reads, so it is short and user-facing. Texts that carry
// the paused or denied marker always pass unchanged.
//
// A regular value type; const methods may be called from several threads.
#ifndef TOLVO_SRC_AGENT_TOOLS_TOOL_ERROR_H_
#define TOLVO_SRC_AGENT_TOOLS_TOOL_ERROR_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/llm/tool.h"

namespace tolvo::agent::tools {

class ToolError {
 public:
  enum class Kind {
    kIo,        // a file-system or process call failed
    kJson,      // a JSON value was not readable or writable
    kMsg,       // the tool's own text, shown after user-facing clean-up
    kVerbatim,  // a text shown unchanged, only cut to a size limit
  };

  // An operating-system error number.
  static ToolError io(int code);
  // An I/O failure of the general kind, without an error number.
  static ToolError io_other(std::string message);
  // A JSON reader's or writer's failure.
  static ToolError json(std::string reader_message);
  static ToolError msg(std::string text);
  static ToolError verbatim(std::string text);

  Kind kind() const { return kind_; }
  // The errno of an Io error from the system; 0 otherwise.
  int io_code() const { return code_; }
  // The payload: the I/O error's own text, the reader's message, or the text.
  const std::string& text() const { return text_; }

  // The model-facing text.
  std::string display() const;
  // The variant's name and its payload in parentheses, such as Msg("x").
  std::string debug() const;
  // The wrapped error of Io and Json (an Io error keeps IoError as its
  // cause); none for Msg and Verbatim.
  std::optional<Error> cause() const;

 private:
  ToolError(Kind kind, int code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}

  Kind kind_;
  int code_;
  std::string text_;
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

// The error result the agent loop gets for a failed call: the display text.
llm::ToolOutput to_tool_output(const ToolError& error);

// "File too large ({size} bytes). Maximum allowed file size is {max} bytes."
std::string file_too_large_error(uint64_t size, uint64_t max);

}  // namespace tolvo::agent::tools

#endif  // TOLVO_SRC_AGENT_TOOLS_TOOL_ERROR_H_
