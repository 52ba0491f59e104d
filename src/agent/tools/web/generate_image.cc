/*
 * Turns one prompt into an image file on disk and a JSON reply that names it. call() asks the
 * manager client for the image, decodes its base64 text, resolves the staged name against the root
 * and has write_new_file() run in the background. Each stage ends the call on failure, so the
 * reply is built only after the bytes are written. The helpers in generate_image do no file or
 * network work; they only make names and text.
 */
#include "src/agent/tools/web/generate_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/base/unique_fd.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/json/strict.h"
#include "src/agent/tools/blocking.h"
#include "src/agent/tools/scoped_path.h"
#include "src/manager/client.h"
#include "src/paths/beneath.h"
#include "src/paths/scoping.h"

namespace tolvo::agent::tools::web {
namespace {

namespace fs = std::filesystem;
namespace beneath = paths::beneath;

constexpr std::string_view kDescription =
    "Generate an image from a text prompt using the platform image model (configured in admin Utility "
    "settings). The image shows in chat and is staged only for this session; it is not saved to project Files "
    "until the user saves it or drags it there. Use it for marketing visuals, heroes, mock concepts and other "
    "generated assets. Prefer a descriptive prompt naming subject, style, lighting, composition and aspect. Do "
    "not use for product UI screenshots; browser tools capture those.";
// Relative, so call() resolves it against the root. staged_name() joins the uuid straight onto it,
// so the trailing slash is needed.
constexpr const char* kStagedDir = ".tolvo/generated/";
constexpr const char* kPromptRequired = "prompt is required";
constexpr const char* kFailed = "generate_image: {}";
constexpr const char* kEmptyData = "generate_image: empty image data from server";
constexpr const char* kInvalidBase64 = "generate_image: invalid base64: {}";
constexpr const char* kDecodedEmpty = "generate_image: decoded image is empty";
constexpr const char* kBackgroundFailed = "background task failed";
// The slots are filled by position: model, displayed path, byte count. A change in their order
// must be matched in build_generate_image_output().
constexpr const char* kReply =
    "Generated image with model {}.\nStaged at {} for this session ({} bytes). The image is in chat; the user can "
    "save it to project Files if they want it in the workspace.";
constexpr const char* kDefaultModel = "image_model";
constexpr const char* kDefaultMime = "image/png";

// Creates `file` (absolute, below `root`) and its missing folders, never
// following a link out of the root, and writes `bytes` in one go.
ToolResult<void> write_new_file(const fs::path& root, const fs::path& file, const std::string& bytes) {
  // The folders are made through the opened root, and openat() then works from the returned
  // descriptor with the bare file name. The full path is thus not resolved a second time between
  // the two steps.
  Result<beneath::Root> top = beneath::Root::open(root, beneath::Links::kInside);
  if (!top) return std::unexpected(ToolError::io(beneath::error_code(top.error())));
  Result<UniqueFd> dir = top->make_dirs(file.parent_path());
  if (!dir) return std::unexpected(ToolError::io(beneath::error_code(dir.error())));
  const std::string name = file.filename().string();
  // O_EXCL makes an existing file of this name an error instead of overwriting it, O_NOFOLLOW
  // refuses a link as the last component, and O_CLOEXEC keeps the descriptor out of programs
  // started meanwhile.
  UniqueFd out(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return std::unexpected(ToolError::io(errno));
  int failed = write_all(out.get(), bytes);
  // close() is checked because some file systems report a failed write only there. release() gives
  // up ownership first, so the descriptor is not closed a second time when `out` goes away.
  if (failed == 0 && ::close(out.release()) != 0) failed = errno;
  if (failed != 0) return std::unexpected(ToolError::io(failed));
  return {};
}

}  // namespace

namespace generate_image {

// The random uuid keeps concurrent and repeated calls apart, which matters because
// write_new_file() refuses a name that already exists.
std::string staged_name() { return fmt::format("{}{}.png", kStagedDir, crypto::uuid_v4()); }

std::string ensure_extension(std::string_view path, std::string_view mime_type) {
  const std::string_view p = utf8::trim(path);
  if (p.empty()) return staged_name();
  // Only the last component is searched for a dot: in "a.b/cat" the name is "cat", so the folder's
  // dot does not count as an extension.
  const size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const bool ordinary = name != "." && name != "..";
  // "cat.jpeg" has its dot at 3 of 8 characters and is returned as it is, whatever the MIME type
  // says. ".env" has its dot at 0, so it counts as having no extension and becomes ".env.png" for
  // a PNG.
  if (ordinary && dot != std::string_view::npos && dot != 0 && dot + 1 != name.size()) return std::string(p);
  const std::string mime = utf8::ascii_lower(utf8::trim(mime_type));
  // Also the result for a blank or unlisted MIME type.
  const char* ext = "png";
  if (mime == "image/jpeg" || mime == "image/jpg") ext = "jpg";
  else if (mime == "image/gif") ext = "gif";
  else if (mime == "image/webp") ext = "webp";
  return fmt::format("{}.{}", p, ext);
}

std::string build_generate_image_output(std::string_view model, std::string_view display_path, uint64_t bytes,
                                        std::string_view mime_type, std::string_view media_key) {
  std::string text = fmt::format(kReply, model, display_path, bytes);
  // The key line is left out when the key is blank, so a reader of the text must not rely on it.
  if (const std::string_view key = utf8::trim(media_key); !key.empty()) text += fmt::format("\nmedia_key={}", key);
  nlohmann::ordered_json part = nlohmann::ordered_json::object();
  part["type"] = "image";
  part["path"] = std::string(display_path);
  part["mimeType"] = std::string(mime_type);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["response"] = std::move(text);
  doc["parts"] = nlohmann::ordered_json::array({std::move(part)});
  return json::dump(doc);
}

}  // namespace generate_image

// The first field that fails ends the parse, so with several bad fields the error is about the
// earliest in the order prompt, path, size. A prompt of blanks only is left for call() to refuse.
Result<GenerateImageArgs> GenerateImageTool::parse_args(const json::Json& record) {
  Result<std::string> prompt = json::required_string(record, "prompt");
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  Result<std::optional<std::string>> path = json::optional_string(record, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  Result<std::optional<std::string>> size = json::optional_string(record, "size");
  if (!size) return std::unexpected(std::move(size.error()));
  return GenerateImageArgs{std::move(*prompt), std::move(*path), std::move(*size)};
}

std::string_view GenerateImageTool::description() const { return kDescription; }

// "path" is left out of the schema although parse_args() accepts it: a call that still sends one
// works, but the model is not told of it.
nlohmann::ordered_json GenerateImageTool::parameters() const {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["type"] = "object";
  // `props` refers into `p`, and ordered_json keeps its members in a vector, so adding a key to
  // `p` may move them. Fill `props` completely before setting "required".
  nlohmann::ordered_json& props = p["properties"];
  props["prompt"] = {{"type", "string"}, {"description", "Detailed text description of the image to generate."}};
  props["size"] = {{"type", "string"}, {"description", "Optional size hint such as \"1024x1024\". Provider-dependent."}};
  p["required"] = {"prompt"};
  return p;
}

boost::asio::awaitable<ToolResult<std::string>> GenerateImageTool::call(const llm::ToolContext&,
                                                                        GenerateImageArgs args) const {
  std::string prompt(utf8::trim(args.prompt));
  if (prompt.empty()) co_return std::unexpected(ToolError::msg(kPromptRequired));
  const std::string staged = generate_image::staged_name();

  // Copies, because the tool is const and keeps its ids for later calls, while the request takes
  // strings it can own.
  std::string session = session_id_;
  std::string message = assistant_message_id_;
  Result<proto::GenerateImageResponse> image =
      co_await client_->generate_image(std::move(session), std::move(prompt), std::move(args.size), std::move(message));
  if (!image) co_return std::unexpected(ToolError::msg(fmt::format(kFailed, image.error().message())));

  // A view into `image`, which therefore has to stay alive and unchanged until the decoding is
  // done.
  const std::string_view data = utf8::trim(image->data_base64());
  if (data.empty()) co_return std::unexpected(ToolError::msg(kEmptyData));
  auto bytes = crypto::base64_decode_checked(data);
  if (!bytes) co_return std::unexpected(ToolError::msg(fmt::format(kInvalidBase64, bytes.error().message())));
  // The check above catches a blank field; this one catches text that decodes to no bytes, so no
  // empty file is staged.
  if (bytes->empty()) co_return std::unexpected(ToolError::msg(kDecodedEmpty));

  // The staged name already ends in ".png", so it comes back unchanged: an "image/jpeg" answer is
  // also staged under a ".png" name, and the reply's mimeType is what tells the real type.
  const std::string name = generate_image::ensure_extension(staged, image->mime_type());
  ToolResult<fs::path> file = scoped_tool_path(root_, name, paths::UserDirs{});  // a name of the tool's own, never a host path
  if (!file) co_return std::unexpected(std::move(file.error()));
  const std::string display = paths::scoping::to_scoped_display(root_, *file);

  // Taken before the bytes are moved into `work`; afterwards `bytes` no longer holds them.
  const uint64_t size = bytes->size();
  // Everything by value: an aborted call unwinds while this runs on.
  auto work = [root = root_, file = *file, content = std::move(*bytes)]() { return write_new_file(root, file, content); };
  // Two layers of failure: the outer one means the background run itself failed and is answered
  // with a fixed text, the inner one is the write's own error and is passed on.
  std::expected<ToolResult<void>, std::string> done = co_await run_blocking_or_text(std::move(work));
  if (!done) co_return std::unexpected(ToolError::io_other(kBackgroundFailed));
  if (!*done) co_return std::unexpected(std::move(done->error()));

  const std::string_view trimmed_model = utf8::trim(image->model());
  const std::string_view model = trimmed_model.empty() ? std::string_view(kDefaultModel) : trimmed_model;
  // Trimming only decides whether the type is blank; one that is not blank goes into the reply
  // exactly as received.
  const std::string_view mime = utf8::trim(image->mime_type()).empty() ? std::string_view(kDefaultMime)
                                                                       : std::string_view(image->mime_type());
  co_return generate_image::build_generate_image_output(model, display, size, mime, image->media_key());
}

}  // namespace tolvo::agent::tools::web
