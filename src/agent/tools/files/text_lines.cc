/*
 * Cuts a text into views of its lines without copying, so the text must outlive the result.
 */
#include "src/agent/tools/files/text_lines.h"

namespace tolvo::agent::tools::files {

std::vector<TextLine> split_lines(std::string_view text) {
  std::vector<TextLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(start), start});
      break;
    }
    size_t end = nl;
    // When the text begins with "\n", end is 0 and end - 1 would wrap around.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back({text.substr(start, end - start), start});
    start = nl + 1;
  }
  return lines;
}

}  // namespace tolvo::agent::tools::files
