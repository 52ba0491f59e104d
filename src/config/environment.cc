/*
 * Copies the process environment into an ordered map and answers lookups from that copy, so later
 * changes to the process are not seen. with() leaves the original alone and builds a new table
 * from a changed copy.
 */
#include "src/config/environment.h"

#include <unistd.h>

#include <cstring>

#include "lib/base/utf8.h"

namespace tolvo::config {
namespace {

Environment::Vars read_environ() {
  Environment::Vars vars;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first "=", so A=b=c gives A the value b=c; emplace keeps the first entry if a
    // name repeats.
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return vars;
}

}  // namespace

Environment Environment::current() { return Environment(read_environ()); }

std::optional<std::string> Environment::raw(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Environment::utf8(std::string_view name) const {
  std::optional<std::string> value = raw(name);
  if (!value || !tolvo::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

Environment Environment::with(std::string_view name, std::optional<std::string> value) const {
  Vars vars = vars_;
  if (value) {
    vars.insert_or_assign(std::string(name), std::move(*value));
  } else {
    vars.erase(std::string(name));
  }
  return Environment(std::move(vars));
}

}  // namespace tolvo::config
