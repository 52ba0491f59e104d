#include "src/runner/run_scope.h"

#include "lib/base/utf8.h"

namespace tolvo::runner {

std::optional<session::FileAccess> file_access_of(const std::optional<std::string>& attribute) {
  if (!attribute) return std::nullopt;
  const std::string_view t = utf8::trim(*attribute);
  if (t.empty()) return std::nullopt;
  if (t == "write") return session::FileAccess::Write;
  if (t == "read_only") return session::FileAccess::ReadOnly;
  return session::FileAccess::UploadsOnly;
}

}  // namespace tolvo::runner
