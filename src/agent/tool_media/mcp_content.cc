/*
 * Turns the content blocks of an MCP result into one output string in a single pass: a block can
 * add to a list of texts, to a list of images, to both or to neither. Images come from image
 * blocks or from inside texts, where the parser of parse.h separates them. With no image at the
 * end the texts are joined; otherwise they become a JSON response, passed with the images to
 * build_hybrid_from_image_parts.
 */
#include "src/agent/tool_media/mcp_content.h"

#include <string_view>
#include <vector>

#include "src/agent/tool_media/hybrid.h"
#include "src/agent/tool_media/parse.h"

namespace tolvo::agent::tool_media {
namespace {

constexpr std::string_view kBase64Mark = ";base64,";

bool string_is(const json::OrderedJson& block, std::string_view key, std::string_view want) {
  const auto it = block.find(key);
  return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += texts[i];
  }
  return out;
}

// Adds the block's image, if it is an image block with data left after the
// data-URL prefix.
bool take_image(const json::OrderedJson& block, std::vector<ToolImagePart>& images) {
  const bool is_image =
      string_is(block, "type", "image") ||
      (block.contains("data") && block.contains("mimeType") && !string_is(block, "type", "text"));
  if (!is_image) return false;
  const auto data = block.find("data");
  if (data == block.end() || !data->is_string()) return false;
  std::string_view rest = data->get_ref<const std::string&>();
  // Data without the mark is taken whole as bare base64; of "data:image/png;base64,QUJD" only QUJD
  // is kept.
  if (const size_t at = rest.find(kBase64Mark); at != std::string_view::npos) rest.remove_prefix(at + kBase64Mark.size());
  if (rest.empty()) return false;
  const auto mime = block.find("mimeType");
  images.push_back(ToolImagePart{std::string(rest), std::nullopt,
                                 mime != block.end() && mime->is_string() ? mime->get<std::string>() : "image/png"});
  return true;
}

}  // namespace

std::string mcp_content_to_tool_text(std::span<const json::OrderedJson> content) {
  std::vector<std::string> texts;
  std::vector<ToolImagePart> images;
  for (const json::OrderedJson& block : content) {
    if (!block.is_object()) {
      texts.push_back(json::dump(block));
      continue;
    }
    // Tried before the text, so a block taken as an image gives nothing else and its "text" is
    // dropped. A block refused here still goes on to its text or its JSON.
    if (take_image(block, images)) continue;
    const auto text = block.find("text");
    if (text != block.end() && text->is_string()) {
      // Images inside the text travel as images too, in the files the parse
      // stored them in.
      ParsedToolImages parsed = parse_tool_output_for_images(text->get_ref<const std::string&>());
      // Without images the block's own text is used, not parsed.text, which can differ: the parser
      // gives an empty text for one made only of spaces.
      if (parsed.parts.empty()) {
        texts.push_back(text->get<std::string>());
        continue;
      }
      texts.push_back(std::move(parsed.text));
      for (ToolImagePart& part : parsed.parts) images.push_back(std::move(part));
    } else if (!string_is(block, "type", "text")) {
      texts.push_back(json::dump(block));
    }
  }
  if (images.empty()) return joined(texts);

  json::OrderedJson response;
  if (texts.empty()) {
    response = json::OrderedJson::object({{"success", true}});
  } else if (texts.size() == 1) {
    // A lone text that is valid JSON becomes the response itself, so {"a":1} stays an object
    // instead of a string under "text".
    if (auto parsed = parse_ordered(texts[0])) {
      response = std::move(*parsed);
    } else {
      response = json::OrderedJson::object({{"text", texts[0]}});
    }
  } else {
    response = json::OrderedJson::object({{"text", joined(texts)}});
  }
  return build_hybrid_from_image_parts(std::move(response), images);
}

}  // namespace tolvo::agent::tool_media
