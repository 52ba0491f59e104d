/*
 * Rewrites a message list in one forward pass, after two scans of the whole list have found the
 * last assistant message and mapped call ids to tool names. A tool result then takes one of two
 * paths: a fresh one gives up its images and gets a compacted text, a seen one is compacted with a
 * much tighter media limit and its stored files are deleted. Images gathered from one user message
 * come out as a second user message directly behind it. A running count across the whole list
 * keeps the request within its image limit.
 */
#include "src/agent/tool_media/vision_expand.h"

#include <map>
#include <string>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "src/agent/tool_media/compact.h"
#include "src/agent/tool_media/hybrid.h"
#include "src/agent/tool_media/parse.h"
#include "src/agent/tool_media/sanitize.h"
#include "src/agent/tool_media/store.h"
#include "src/agent/tool_media/vision_tools.h"
#include "src/agent/vision_scale.h"

namespace tolvo::agent::tool_media {
namespace {

constexpr std::string_view kImageNote =
    R"({"success":true,"image_attached":true,"note":"Screenshot attached as visual input."})";
constexpr std::string_view kBase64Mark = ";base64,";

using ToolNames = std::map<std::string, std::string, std::less<>>;

// Maps each call id to its tool name, since a result carries only the id. The strings are copied,
// so look-ups still work after the caller has moved messages away. If an id occurs twice, the
// later call wins.
ToolNames tool_names(const std::vector<llm::Message>& messages) {
  ToolNames names;
  for (const llm::Message& m : messages) {
    if (m.role != llm::Role::kAssistant) continue;
    for (const llm::Part& p : m.parts) {
      if (const auto* call = std::get_if<llm::ToolCall>(&p)) names[call->id] = call->name;
    }
  }
  return names;
}

// A result whose call id matches no assistant call counts as not from a screen tool.
bool from_screen_tool(const ToolNames& names, const llm::ToolResultPart& result) {
  auto it = names.find(result.call_id);
  return it != names.end() && is_screen_tool(it->second);
}

// A result the model has not seen: its images go to `images`, its text is
// sanitised and compacted.
llm::ToolResultPart expand_fresh(llm::ToolResultPart result, bool screen_tool, std::vector<ToolImagePart>& images) {
  std::vector<std::string> texts;
  size_t found = 0;
  for (const llm::ContentPart& part : result.content) {
    if (const auto* image = std::get_if<llm::ImagePart>(&part)) {
      if (std::optional<ToolImagePart> p = image_to_tool_part(*image)) {
        images.push_back(std::move(*p));
        ++found;
      }
      continue;
    }
    ParsedToolImages parsed = parse_tool_output_for_images(std::get<llm::TextPart>(part).text);
    texts.push_back(std::move(parsed.text));
    found += parsed.parts.size();
    for (ToolImagePart& p : parsed.parts) images.push_back(std::move(p));
  }
  // The placeholder note is used only if there was no text part at all and an image was found. A
  // text part that parses to an empty string still counts as text, so the result then stays empty.
  // Several texts are joined with one newline between them.
  std::string text;
  if (!texts.empty()) {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) text.push_back('\n');
      text += texts[i];
    }
  } else if (found > 0) {
    text = kImageNote;
  }
  text = sanitize_tool_output_for_storage(text);
  if (found > 0) {
    // In a hybrid output such as {"response":{...},"parts":[...]} the images have already been
    // taken out, so only the value of "response" is kept. This is done only when an image was
    // found: an ordinary JSON result that happens to have a "response" key keeps its other keys.
    std::optional<json::OrderedJson> hybrid = parse_ordered(text);
    if (hybrid && hybrid->is_object()) {
      if (auto response = hybrid->find("response"); response != hybrid->end()) text = json::dump(*response);
    }
  }
  // Any one sign of media selects the 12000-byte limit instead of 65536. A 20000-byte text from
  // "computer" is therefore cut, while the same text from "read" passes whole.
  const bool media = screen_tool || found > 0 || text_looks_like_media(text);
  result.content.clear();
  result.content.push_back(llm::TextPart{compact_tool_text(text, media ? kFreshMediaLimit : kFreshTextLimit)});
  return result;
}

// A result the model has seen (or any result for a model without vision).
llm::ToolResultPart compact_seen(llm::ToolResultPart result, bool screen_tool, SeenResultCache* seen) {
  auto [compacted, paths] = compact_seen_result(seen, std::move(result), kSeenMediaLimit, kSeenTextLimit, screen_tool);
  for (const std::string& path : paths) remove_tool_media_file(path);
  // The move is needed because a structured binding is not moved implicitly on return; without it
  // the whole result would be copied.
  return std::move(compacted);
}

}  // namespace

bool is_screen_tool(std::string_view name) {
  const std::string_view n = utf8::trim(name);
  return n == "chrome" || n == "computer" || n == "browser" || vision_tools::is_vision_required_tool(n);
}

// A part with a media type is taken as base64 without looking at the data; whitespace around it is
// kept here and trimmed only for decoding.
std::optional<ToolImagePart> image_to_tool_part(const llm::ImagePart& image) {
  if (!image.media_type.empty()) return ToolImagePart{image.data, std::nullopt, media_type_or_png(image.media_type)};
  // No media type: the data is a URL; only an image data URL has the image.
  const std::string_view url = image.data;
  if (!url.starts_with("data:")) return std::nullopt;
  const size_t mark = url.find(kBase64Mark);
  if (mark == std::string_view::npos) return std::nullopt;
  // The 5 skips "data:". For "data:image/gif;base64,R0lG" the mark is found at 14, so the type is
  // the 9 characters "image/gif" and the payload starts at 22.
  const std::string_view mime = url.substr(5, mark - 5);
  if (!mime.starts_with("image/")) return std::nullopt;
  return ToolImagePart{std::string(url.substr(mark + kBase64Mark.size())), std::nullopt, media_type_or_png(mime)};
}

llm::Message user_message_with_tool_images(std::vector<ToolImagePart> parts) {
  llm::Message m{llm::Role::kUser, {llm::TextPart{std::string(kToolImagesIntro)}}};
  for (ToolImagePart& part : parts) {
    std::optional<std::string> bytes = crypto::base64_decode(utf8::trim(part.data));
    // Three outcomes are told apart below: an error becomes a text note, a value is the shrunk
    // image, and an empty optional means the part is sent unchanged. Data that is not base64 takes
    // the last path too. The error must be tested first, as only a success holds an optional to
    // look into.
    Result<std::optional<vision_scale::Downscaled>> small =
        bytes ? vision_scale::downscale_image_bytes_for_vision(*bytes) : std::nullopt;
    if (!small) {
      m.parts.push_back(llm::TextPart{fmt::format(kImageLeftOut, small.error().message())});
    } else if (*small) {
      // The type is read from the first bytes of the shrunk image, not from the part's declared
      // type, which may not match the new encoding.
      const bool jpeg = (*small)->bytes.starts_with("\xff\xd8\xff");
      m.parts.push_back(llm::ImagePart{jpeg ? "image/jpeg" : "image/png", crypto::base64_encode((*small)->bytes)});
    } else {
      m.parts.push_back(llm::ImagePart{std::move(part.media_type), std::move(part.data)});
    }
  }
  return m;
}

std::vector<llm::Message> expand_messages_for_vision_with(std::vector<llm::Message> messages, bool supports_vision,
                                                         SeenResultCache* seen) {
  std::optional<size_t> last_assistant;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == llm::Role::kAssistant) last_assistant = i;
  }
  const ToolNames names = tool_names(messages);
  std::vector<llm::Message> out;
  out.reserve(messages.size());
  size_t shown = 0;  // tool images in the request so far
  for (size_t i = 0; i < messages.size(); ++i) {
    llm::Message& m = messages[i];
    if (m.role != llm::Role::kUser) {
      out.push_back(std::move(m));
      continue;
    }
    // With no assistant message in the list, every user message counts as fresh for a vision
    // model.
    const bool fresh = supports_vision && (!last_assistant || i > *last_assistant);
    std::vector<llm::Part> kept;
    std::vector<ToolImagePart> images;
    for (llm::Part& part : m.parts) {
      if (auto* result = std::get_if<llm::ToolResultPart>(&part)) {
        const bool screen = from_screen_tool(names, *result);
        kept.push_back(fresh ? expand_fresh(std::move(*result), screen, images) : compact_seen(std::move(*result), screen, seen));
      } else if (std::holds_alternative<llm::ImagePart>(part)) {
        if (supports_vision) kept.push_back(std::move(part));
      } else {
        kept.push_back(std::move(part));
      }
    }
    // A message left with no parts, such as one that held only images for a model without vision,
    // is dropped rather than sent empty.
    if (!kept.empty()) out.push_back(llm::Message{llm::Role::kUser, std::move(kept)});
    // This cannot wrap below zero, because each round adds at most `room` images to `shown`. With
    // 30 images and none shown yet, room is 20, left_out is 10 and the first 20 stay. Once room is
    // 0, a later message with images still gets the introduction and the note with its count.
    const size_t room = kMaxImagesPerRequest - shown;
    const size_t left_out = images.size() > room ? images.size() - room : 0;
    images.resize(images.size() - left_out);
    shown += images.size();
    if (!images.empty() || left_out > 0) {
      llm::Message shown_images = user_message_with_tool_images(std::move(images));
      if (left_out > 0) shown_images.parts.push_back(llm::TextPart{fmt::format(kImagesLeftOut, left_out, kMaxImagesPerRequest)});
      out.push_back(std::move(shown_images));
    }
  }
  return out;
}

llm::Request expand_completion_request_with(llm::Request request, bool supports_vision, SeenResultCache* seen) {
  request.messages = expand_messages_for_vision_with(std::move(request.messages), supports_vision, seen);
  return request;
}

}  // namespace tolvo::agent::tool_media
