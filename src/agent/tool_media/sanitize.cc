/*
 * Rewrites tool outputs so that they carry no base64 images. For storage, the parser moves images
 * into store files and the output is rebuilt as a response plus a list of references; for models
 * without vision, the files are removed and the keys describing images are scrubbed from the
 * remaining JSON. Both paths start with the parser and work on the text it returns.
 */
#include "src/agent/tool_media/sanitize.h"

#include <vector>

#include "lib/base/utf8.h"
#include "lib/json/ordered.h"
#include "src/agent/tool_media/parse.h"
#include "src/agent/tool_media/store.h"

namespace tolvo::agent::tool_media {
namespace {

// Removes "base64", then "data", where they hold base64 images.
bool remove_base64_images(json::OrderedJson& object) {
  bool removed = false;
  for (const char* key : {"base64", "data"}) {
    // swap_remove stands before the "||" so that it runs even when an earlier key was removed.
    // Other strings under these keys stay.
    if (image_b64_field(object, key)) removed = json::swap_remove(object, key) || removed;
  }
  return removed;
}

bool is_tool_image_path(const json::OrderedJson& v) {
  return v.is_string() && path_looks_like_tool_image(v.get_ref<const std::string&>());
}

bool scrub_one(json::OrderedJson& object) {
  bool removed = remove_base64_images(object);
  if (auto p = object.find("path"); p != object.end() && is_tool_image_path(*p)) {
    removed = json::swap_remove(object, "path") || removed;
  }
  // Each key is looked up after the removals before it, since these move entries. An empty list
  // stays, and so does one with a single path that is no tool image.
  if (auto ps = object.find("paths"); ps != object.end() && ps->is_array() && !ps->empty()) {
    bool all = true;
    for (const json::OrderedJson& p : *ps) all = all && is_tool_image_path(p);
    if (all) removed = json::swap_remove(object, "paths") || removed;
  }
  if (auto parts = object.find("parts"); parts != object.end() && parts->is_array()) {
    bool has_image = false;
    for (const json::OrderedJson& e : *parts) {
      // contains() comes first because reading a missing key of a const object is undefined.
      has_image = has_image || (e.is_object() && e.contains("type") && e["type"] == "image");
    }
    if (has_image) removed = json::swap_remove(object, "parts") || removed;
  }
  removed = json::swap_remove(object, "image_attached") || removed;
  return removed;
}

}  // namespace

bool scrub_image_keys(json::OrderedJson& value) {
  bool removed = false;
  json::OrderedJson* level = &value;
  while (level->is_object()) {
    removed = scrub_one(*level) || removed;
    // Looked up after the scrub, which may have moved the key.
    auto next = level->find("response");
    if (next == level->end()) break;
    level = &*next;
  }
  return removed;
}

std::string scrub_image_metadata_from_text(std::string_view text) {
  const std::string_view t = utf8::trim(text);
  if (t.empty()) return std::string(text);
  if (std::optional<json::OrderedJson> whole = parse_ordered(t)) {
    // Nothing removed means the original text, not a dump, so its formatting survives.
    if (!scrub_image_keys(*whole)) return std::string(text);
    return json::dump(*whole);
  }
  if (auto head = parse_leading_json_object(t)) {
    if (!scrub_image_keys(head->first)) return std::string(text);
    std::string out = json::dump(head->first);
    const std::string_view rest = utf8::trim(head->second);
    if (!rest.empty()) {
      out += "\n\n";
      out += rest;
    }
    return out;
  }
  return std::string(text);
}

std::string sanitize_tool_output_for_storage(std::string_view output) {
  ParsedToolImages parsed = parse_tool_output_for_images(output);
  if (!parsed.parts.empty()) {
    json::OrderedJson response;
    if (std::optional<json::OrderedJson> j = parse_ordered(parsed.text)) {
      response = std::move(*j);
    } else {
      // Text that is not JSON is wrapped, so that it can carry the path and flag.
      response = json::OrderedJson::object({{"text", parsed.text}});
    }
    std::vector<std::string> paths;
    json::OrderedJson entries = json::OrderedJson::array();
    for (const ToolImagePart& part : parsed.parts) {
      // Without a store file there is nothing to refer to.
      if (!part.path) continue;
      paths.push_back(*part.path);
      json::OrderedJson e = json::OrderedJson::object();
      e["type"] = "image";
      e["path"] = *part.path;
      e["mimeType"] = part.media_type;
      entries.push_back(std::move(e));
    }
    // An array or number cannot take these keys and goes in as it is.
    if (response.is_object()) {
      remove_base64_images(response);
      if (paths.size() == 1) {
        response["path"] = paths[0];
      } else if (paths.size() > 1) {
        response["paths"] = paths;
      }
      response["image_attached"] = true;
    }
    if (entries.empty()) return json::dump(response);
    json::OrderedJson out = json::OrderedJson::object();
    out["response"] = std::move(response);
    out["parts"] = std::move(entries);
    return json::dump(out);
  }

  // No image was extracted, but a field may still look like one; it must not reach storage.
  std::optional<json::OrderedJson> object = parse_ordered(utf8::trim(output));
  if (object && object->is_object() && remove_base64_images(*object)) {
    (*object)["image_attached"] = true;
    return json::dump(*object);
  }
  return std::string(output);
}

std::string strip_images_from_tool_output(std::string_view output) {
  // Parsing comes first: it may load files that the next steps remove, and it stores inline images
  // anew, which the loop then deletes.
  ParsedToolImages parsed = parse_tool_output_for_images(output);
  for (const ToolImagePart& part : parsed.parts) {
    if (part.path) remove_tool_media_file(*part.path);
  }
  purge_tool_media_from_output(output);
  return scrub_image_metadata_from_text(parsed.text);
}

}  // namespace tolvo::agent::tool_media
