/*
 * Walks a value with an explicit stack, writing indented text until the value ends or the size
 * bound is met. Each turn of the loop either writes the value `at` points to, pushing it when it
 * has members, or, with `at` null, takes the innermost open container on to its next member or its
 * closing bracket.
 */
#include "lib/json/pretty.h"

#include <vector>

#include "lib/json/compact.h"
#include "lib/json/strict.h"

namespace tolvo::json {
namespace {

using Value = nlohmann::ordered_json;

// One open array or object: where its next member is.
struct Open {
  const Value* container;
  Value::const_iterator next;
};

void newline(std::string& out, size_t depth) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

}  // namespace

PrettyText dump_pretty(const Value& value, size_t max_bytes) {
  PrettyText out;
  std::vector<Open> stack;
  const Value* at = &value;
  while (true) {
    // Tested only between steps, so one long string can carry the text well past the bound.
    if (out.text.size() >= max_bytes) {
      out.cut = true;
      return out;
    }
    if (at != nullptr) {
      // Write the start of `at`, or all of it when it opens nothing.
      if (at->is_structured() && !at->empty()) {
        out.text.push_back(at->is_object() ? '{' : '[');
        stack.push_back({at, at->cbegin()});
      } else if (at->is_structured()) {
        out.text += at->is_object() ? "{}" : "[]";
      } else {
        out.text += dump(*at);
      }
      at = nullptr;
      continue;
    }
    if (stack.empty()) return out;
    Open& top = stack.back();
    if (top.next == top.container->cend()) {
      const bool object = top.container->is_object();
      stack.pop_back();
      // Popping first lines the bracket up with the line that opened it: the inner array of
      // `[[1]]` closes at two blanks.
      newline(out.text, stack.size());
      out.text.push_back(object ? '}' : ']');
      continue;
    }
    if (top.next != top.container->cbegin()) out.text.push_back(',');
    newline(out.text, stack.size());
    if (top.container->is_object()) {
      out.text.push_back('"');
      append_string_body(top.next.key(), out.text);
      out.text += "\": ";
    }
    at = &*top.next;
    // `at` points to the element itself, so the iterator can move on now; the loop resumes from
    // here once that element is written.
    ++top.next;
  }
}

}  // namespace tolvo::json
