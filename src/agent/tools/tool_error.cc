/*
 * Builds errors for failed tool calls and turns each into one of three views: display text for the
 * model, a debug form, and an optional cause. The factories fix a kind, a code and a payload, and
 * the views then switch on the kind. A code of 0 means that no system error number exists, so
 * io_other shares the Io kind but takes the plain path in debug and cause.
 */
#include "src/agent/tools/tool_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "src/agent/history/history.h"
#include "src/error_public/classify.h"

namespace tolvo::agent::tools {
namespace {

constexpr const char* kNotFound = "File not found.";
constexpr const char* kInvalidJson = "Invalid JSON in tool arguments.";
constexpr const char* kFileTooLarge = "File too large ({} bytes). Maximum allowed file size is {} bytes.";

std::string classify_file_text(std::string_view text) {
  return error_public::classify(error_public::ErrorKind::File, text, /*tool_context=*/true);
}

}  // namespace

ToolError ToolError::io(int code) {
  // The number is added to the text here, so EISDIR reads "Is a directory (os error 21)" on Linux.
  return ToolError(Kind::kIo, code, fmt::format("{} (os error {})", std::strerror(code), code));
}

ToolError ToolError::io_other(std::string message) { return ToolError(Kind::kIo, 0, std::move(message)); }

ToolError ToolError::json(std::string reader_message) {
  return ToolError(Kind::kJson, 0, std::move(reader_message));
}

ToolError ToolError::msg(std::string text) { return ToolError(Kind::kMsg, 0, std::move(text)); }

ToolError ToolError::verbatim(std::string text) { return ToolError(Kind::kVerbatim, 0, std::move(text)); }

std::string ToolError::display() const {
  switch (kind_) {
    case Kind::kIo:
      // ENOENT is decided by number, before any text is classified, so its wording does not depend
      // on the strerror text.
      if (code_ == ENOENT) return kNotFound;
      return classify_file_text(text_);
    // The reader's message is dropped here but stays reachable through text(), debug() and
    // cause().
    case Kind::kJson: return kInvalidJson;
    case Kind::kMsg: return classify_file_text(text_);
    case Kind::kVerbatim: return history::truncate_tool_result(text_, history::kToolResultLimit);
  }
  return text_;
}

std::string ToolError::debug() const {
  const char* name = "";
  switch (kind_) {
    case Kind::kIo: name = "Io"; break;
    case Kind::kJson: name = "Json"; break;
    case Kind::kMsg: name = "Msg"; break;
    case Kind::kVerbatim: name = "Verbatim"; break;
  }
  // Doubled braces are fmt's escape for literal ones. The message is rebuilt from the code because
  // text_ already carries the "(os error N)" suffix.
  if (kind_ == Kind::kIo && code_ != 0) return fmt::format("Io(Os {{ code: {}, message: {} }})", code_, quote_escaped(std::strerror(code_)));
  return fmt::format("{}({})", name, quote_escaped(text_));
}

std::optional<Error> ToolError::cause() const {
  switch (kind_) {
    case Kind::kIo:
      // text_ becomes the outer message, and IoError keeps the number so that callers can find it
      // by type.
      if (code_ != 0) return Error::with_cause(IoError{code_}, text_);
      return Error::msg(text_);
    case Kind::kJson: return Error::msg(text_);
    case Kind::kMsg:
    case Kind::kVerbatim: return std::nullopt;
  }
  return std::nullopt;
}

llm::ToolOutput to_tool_output(const ToolError& error) { return llm::ToolOutput::error(error.display()); }

std::string file_too_large_error(uint64_t size, uint64_t max) { return fmt::format(kFileTooLarge, size, max); }

}  // namespace tolvo::agent::tools
