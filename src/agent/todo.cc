#include "src/agent/todo.h"

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/strict.h"

namespace tolvo::agent::todo {
namespace {

using Json = nlohmann::json;

// Field `index`/`key` of a record given as an object or as an array by position.
Result<std::string> string_field(const Json& record, size_t index, const char* key) {
  // In array form position stands for the name: ["a", "pending"] gives content at 0 and status at
  // 1. Further elements are ignored.
  if (record.is_array()) {
    if (index >= record.size()) return fail(fmt::format("missing field `{}`", key));
    if (!record[index].is_string()) return fail(fmt::format("invalid type: expected a string for field `{}`", key));
    return record[index].get<std::string>();
  }
  return tolvo::json::required_string(record, key);
}

Result<TodoItem> parse_item(const Json& item) {
  if (!item.is_object() && !item.is_array()) return fail("invalid type: expected struct TodoItem");
  auto content = string_field(item, 0, "content");
  if (!content) return std::unexpected(content.error());
  auto status = string_field(item, 1, "status");
  if (!status) return std::unexpected(status.error());
  return TodoItem{std::move(*content), std::move(*status)};
}

}  // namespace

Result<TodoArgs> parse_args(const Json& args) {
  const Json* list = nullptr;
  if (args.is_object()) {
    const auto it = args.find("todos");
    if (it == args.end()) return fail("missing field `todos`");
    list = &*it;
  } else if (args.is_array()) {
    if (args.empty()) return fail("missing field `todos`");
    // The arguments are themselves a record by position, so the list is their first element:
    // [[["a","pending"]]] holds one item.
    list = &args[0];
  } else {
    return fail("invalid type: expected struct TodoArgs");
  }
  if (!list->is_array()) return fail("invalid type: expected a sequence for field `todos`");
  TodoArgs out;
  out.todos.reserve(list->size());
  for (const Json& item : *list) {
    auto parsed = parse_item(item);
    // One bad item rejects the whole list; no partial result is returned.
    if (!parsed) return std::unexpected(parsed.error());
    out.todos.push_back(std::move(*parsed));
  }
  return out;
}

std::optional<std::string> open_checklist(const Json& args) {
  const auto parsed = parse_args(args);
  if (!parsed || parsed->todos.empty()) return std::nullopt;
  bool open = false;
  // An unknown status such as "Pending" also counts as open.
  for (const TodoItem& item : parsed->todos) open = open || item.status != "completed";
  if (!open) return std::nullopt;
  std::string out;
  for (const TodoItem& item : parsed->todos) {
    // Unknown statuses get the empty box, although pending_items() leaves them out.
    const char* mark = item.status == "in_progress" ? "[~]" : item.status == "completed" ? "[x]" : "[ ]";
    if (!out.empty()) out.push_back('\n');
    // Blank content is kept and gives "- [ ] " with its trailing space.
    out += fmt::format("- {} {}", mark, utf8::trim(item.content));
  }
  return out;
}

std::vector<std::string> pending_items(const Json& args) {
  std::vector<std::string> out;
  const auto parsed = parse_args(args);
  if (!parsed) return out;
  for (const TodoItem& item : parsed->todos) {
    if (item.status == "pending") out.emplace_back(utf8::trim(item.content));
  }
  return out;
}

}  // namespace tolvo::agent::todo
