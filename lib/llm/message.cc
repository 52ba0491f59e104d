/*
 * Joins a message's text parts, or finds the only one.
 */
#include "lib/llm/message.h"

#include <utility>

namespace tolvo::llm {

std::string joined_text(const Message& m) {
  std::string out;
  for (const Part& p : m.parts) {
    if (const auto* t = std::get_if<TextPart>(&p)) out += t->text;
  }
  return out;
}

const std::string* sole_text(const Message& m) {
  const std::string* found = nullptr;
  for (const Part& p : m.parts) {
    if (const auto* t = std::get_if<TextPart>(&p)) {
      // A second text part means null, even if it is empty.
      if (found != nullptr) return nullptr;
      found = &t->text;
    }
  }
  return found;
}

// as_const picks the const overload, without which this would call itself; the cast is sound since
// m came in as non-const.
std::string* sole_text(Message& m) { return const_cast<std::string*>(sole_text(std::as_const(m))); }

}  // namespace tolvo::llm
