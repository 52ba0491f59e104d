// The line split of the file tools: lines end at "\n", a "\r" right before
// the "\n" belongs to the line break, and a final line break does not start
// an empty last line. A lone "\r" is ordinary text.
#ifndef TOLVO_SRC_AGENT_TOOLS_FILES_TEXT_LINES_H_
#define TOLVO_SRC_AGENT_TOOLS_FILES_TEXT_LINES_H_

#include <string_view>
#include <vector>

namespace tolvo::agent::tools::files {

struct TextLine {
  std::string_view text;  // without its line break
  size_t start = 0;       // byte offset of the line in the whole text
};

std::vector<TextLine> split_lines(std::string_view text);

}  // namespace tolvo::agent::tools::files

#endif  // TOLVO_SRC_AGENT_TOOLS_FILES_TEXT_LINES_H_
