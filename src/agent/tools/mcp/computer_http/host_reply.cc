/*
 * Looks up members in host JSON and strips marker bytes from host text before it travels further.
 * The recursive cleaner changes strings where they stand and leaves untouched those without the
 * byte.
 */
#include "src/agent/tools/mcp/computer_http/host_reply.h"

#include <string>

#include "src/error_public/markers.h"

namespace tolvo::agent::tools::mcp::computer_http::reply {

using json::OrderedJson;

const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void neutralize_json(OrderedJson& value) {
  if (value.is_string()) {
    std::string& s = value.get_ref<std::string&>();
    if (s.find('\x01') != std::string::npos) s = neutralize_markers(s);
  } else if (value.is_array()) {
    for (OrderedJson& item : value) neutralize_json(item);
  } else if (value.is_object()) {
    bool marked_key = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      marked_key = marked_key || it.key().find('\x01') != std::string::npos;
      neutralize_json(it.value());
    }
    if (!marked_key) return;
    // A key cannot be changed in place, so the members move to a new object in their old order.
    // Their values were cleaned by the loop above. If two keys become equal once cleaned, the
    // later value replaces the earlier.
    OrderedJson out = OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[neutralize_markers(it.key())] = std::move(it.value());
    value = std::move(out);
  }
}

std::unexpected<Error> host_failure(std::string_view text) { return fail(neutralize_markers(text)); }

}  // namespace tolvo::agent::tools::mcp::computer_http::reply
