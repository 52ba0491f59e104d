/*
 * Attaches the image files a prompt references to its user message as base64 parts.
 * user_message_with_images_if collects the references, keeps those whose extension maps to an
 * image type and loads each through load_image_base64, which settles the path before opening it
 * and then checks the opened file. The type comes from the name alone; the contents are not
 * compared with it. A failed load costs only that image, so the message still goes out with its
 * full text.
 */
#include "src/agent/history/media.h"

#include <array>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/base/file.h"
#include "lib/base/unique_fd.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "src/paths/attachments.h"
#include "src/paths/scoping.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::history::media {

namespace {

// Keys must be lower case, since the lookup lowers the extension and then compares exactly. The 8
// must equal the number of entries: a larger size would add empty keys, and a name such as "a."
// would match one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kImageTypes{{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"svg", "image/svg+xml"},
}};

constexpr std::string_view kTarget = "tolvo::agent::media";
constexpr std::string_view kSkippedLog = "skipping image attachment for vision input";

}  // namespace

std::optional<std::string_view> image_media_type_for_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  // A dot in first place starts a hidden file's name, not an extension. "a." gets past this check,
  // but its empty extension equals no key.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = utf8::ascii_lower(std::string_view(name).substr(dot + 1));
  for (const auto& [known, type] : kImageTypes) {
    if (ext == known) return type;
  }
  return std::nullopt;
}

}  // namespace tolvo::agent::history::media

namespace tolvo::agent::history::media {

Result<std::string> load_image_base64(const std::filesystem::path& root, std::string_view reference,
                                      const paths::UserDirs& dirs) {
  auto path = paths::scoping::normalize_scoped_path(root, reference, dirs);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto inside = paths::scoping::ensure_within_root(root, *path); !inside) {
    return std::unexpected(std::move(inside.error()));
  }
  // Non-blocking, so that a FIFO cannot hold the thread; the checks below use
  // the opened file itself, not the name.
  const UniqueFd file(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return fail("empty file");
  // The limit itself is allowed: 10485760 bytes pass and 10485761 are refused. The file can still
  // grow after fstat, so the read below is given the same limit.
  if (size > kAttachmentLimit) return fail(fmt::format("too large ({} bytes; max {})", size, kAttachmentLimit));
  auto bytes = read_fd(file.get(), kAttachmentLimit);
  if (!bytes) return fail(std::strerror(error_errno(bytes.error())));
  return crypto::base64_encode(*bytes);
}

llm::Message user_message_with_images_if(std::string text, const std::optional<std::filesystem::path>& root,
                                         const paths::UserDirs& dirs, bool vision) {
  if (!vision || !root) return llm::Message::user(std::move(text));
  // The references must be parsed before the next line moves the text away.
  const std::vector<std::string> refs = paths::attachments::parse_file_refs(text, dirs);
  llm::Message message = llm::Message::user(std::move(text));
  for (const std::string& ref : refs) {
    // Checked before the load, so a reference to a text file is passed over without opening it or
    // logging a warning.
    const auto type = image_media_type_for_path(ref);
    if (!type) continue;
    auto data = load_image_base64(*root, ref, dirs);
    if (!data) {
      log::warn(kTarget, kSkippedLog,
                {{"path", ref}, {"root", utf8::lossy(root->string())}, {"reason", data.error().message()}});
      continue;
    }
    message.parts.push_back(llm::ImagePart{std::string(*type), std::move(*data)});
  }
  return message;
}

}  // namespace tolvo::agent::history::media
