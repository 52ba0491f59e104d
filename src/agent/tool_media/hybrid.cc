/*
 * Builds and extends the JSON text that carries a tool's response together with references to its
 * images. Both builders turn images into two parallel lists, part entries and store paths, and
 * hand them to finalize_hybrid_tool_output, which writes the paths into the response and wraps it.
 * An image that cannot be stored is logged and left out, and the output is still built. The notes
 * functions put text into such an output or a plain one, and the media tests look at top-level
 * keys of an object.
 */
#include "src/agent/tool_media/hybrid.h"

#include "lib/base/utf8.h"
#include "lib/json/ordered.h"
#include "src/agent/tool_media/parse.h"
#include "src/agent/tool_media/store.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tool_media {
namespace {

constexpr std::string_view kTarget = "tolvo::agent::tool_media";
constexpr std::string_view kStoreFailed = "failed to store tool screenshot; skipping image part";
constexpr std::string_view kStackedStoreFailed = "failed to store stacked tool screenshot; skipping";
constexpr std::string_view kNotesKey = "tolvo_notes";
constexpr std::string_view kBase64Mark = ";base64,";

// Data without the mark is taken to be bare base64 and returned whole.
std::string_view after_base64_mark(std::string_view data) {
  size_t at = data.find(kBase64Mark);
  return at == std::string_view::npos ? data : data.substr(at + kBase64Mark.size());
}

// The order of the assignments is the key order in the output text.
json::OrderedJson entry(std::string_view mime, std::string_view path) {
  json::OrderedJson e = json::OrderedJson::object();
  e["type"] = "image";
  e["mimeType"] = mime;
  e["path"] = path;
  return e;
}

}  // namespace

// `entries` and `paths` must describe the same images in the same order. A response that is no
// object gets no path or image_attached member, but is still wrapped when there are entries.
std::string finalize_hybrid_tool_output(json::OrderedJson response, std::vector<json::OrderedJson> entries,
                                        const std::vector<std::string>& paths) {
  if (response.is_object()) {
    // Raw image data must not travel beside the stored file. Each removal moves the last key into
    // the gap, so these two lines also shape the key order.
    json::swap_remove(response, "base64");
    json::swap_remove(response, "data");
    if (paths.size() == 1) {
      response["path"] = paths[0];
    } else if (paths.size() > 1) {
      response["paths"] = paths;
    }
    response["image_attached"] = !entries.empty();
  }
  if (entries.empty()) return json::dump(response);
  json::OrderedJson out = json::OrderedJson::object();
  out["response"] = std::move(response);
  out["parts"] = std::move(entries);
  return json::dump(out);
}

std::string build_hybrid_tool_output(json::OrderedJson response, const std::vector<ImagePair>& images) {
  std::vector<json::OrderedJson> entries;
  std::vector<std::string> paths;
  for (const auto& [data, mime] : images) {
    std::string_view b64 = after_base64_mark(data);
    // Nothing behind the mark means no image; it is skipped without a log line.
    if (b64.empty()) continue;
    Result<std::string> stored = store_tool_image_base64(b64, mime);
    if (!stored) {
      log::warn(kTarget, kStoreFailed, {{"error", stored.error().message()}});
      continue;
    }
    // The entry has to copy the path before the next line moves it away.
    entries.push_back(entry(mime, *stored));
    paths.push_back(std::move(*stored));
  }
  return finalize_hybrid_tool_output(std::move(response), std::move(entries), paths);
}

std::string build_hybrid_from_image_parts(json::OrderedJson response, const std::vector<ToolImagePart>& parts) {
  // Unlike the pair builder with no images, this leaves the response without an image_attached
  // member and keeps its base64 and data keys.
  if (parts.empty()) return json::dump(response);
  std::vector<json::OrderedJson> entries;
  std::vector<std::string> paths;
  for (const ToolImagePart& part : parts) {
    // A path wins over data: the part's data is not looked at.
    if (part.path) {
      entries.push_back(entry(part.media_type, *part.path));
      paths.push_back(*part.path);
      continue;
    }
    std::string_view b64 = after_base64_mark(part.data);
    if (b64.empty()) continue;
    Result<std::string> stored = store_tool_image_base64(b64, part.media_type);
    if (!stored) {
      log::warn(kTarget, kStackedStoreFailed, {{"error", stored.error().message()}});
      continue;
    }
    entries.push_back(entry(part.media_type, *stored));
    paths.push_back(std::move(*stored));
  }
  return finalize_hybrid_tool_output(std::move(response), std::move(entries), paths);
}

// Notes already there are kept, with the new ones behind a blank line; if they are not a string,
// their JSON text is used. A value that is no object is wrapped, a string under "text" and
// anything else under "value", so the result is an object unless the notes are blank.
json::OrderedJson merge_notes_into_response(json::OrderedJson value, std::string_view notes) {
  const std::string_view n = utf8::trim(notes);
  if (n.empty()) return value;
  if (value.is_object()) {
    auto it = value.find(kNotesKey);
    if (it == value.end()) {
      value[std::string(kNotesKey)] = n;
    } else if (it->is_string()) {
      *it = it->get<std::string>() + "\n\n" + std::string(n);
    } else {
      *it = json::dump(*it) + "\n\n" + std::string(n);
    }
    return value;
  }
  json::OrderedJson out = json::OrderedJson::object();
  if (value.is_string()) {
    out["text"] = std::move(value);
  } else {
    out["value"] = std::move(value);
  }
  out[std::string(kNotesKey)] = n;
  return out;
}

std::string merge_text_and_notes(std::string_view text, std::string_view notes) {
  const std::string_view n = utf8::trim(notes);
  if (n.empty()) return std::string(text);
  if (utf8::trim(text).empty()) return std::string(n);
  // Any JSON value counts here, so "42" becomes {"value":42,"tolvo_notes":...}; append_tool_notes
  // takes notes in band only for objects.
  if (std::optional<json::OrderedJson> parsed = parse_ordered(text)) {
    return json::dump(merge_notes_into_response(std::move(*parsed), n));
  }
  return std::string(text) + "\n\n" + std::string(n);
}

std::string append_tool_notes(std::string_view output, std::string_view notes) {
  const std::string_view n = utf8::trim(notes);
  // Blank notes return the output with its outer whitespace, while the paths below work on the
  // trimmed text.
  if (n.empty()) return std::string(output);
  const std::string_view out = utf8::trim(output);
  if (out.empty()) return std::string(n);
  std::optional<json::OrderedJson> parsed = parse_ordered(out);
  if (parsed && parsed->is_object()) {
    json::OrderedJson& obj = *parsed;
    // Either key alone marks a hybrid output. Its notes go one level down, into the response.
    if (!obj.contains("parts") && !obj.contains("response")) return json::dump(merge_notes_into_response(obj, n));
    // Stays an empty object when there are parts but no response, so the notes still have a place.
    json::OrderedJson response = json::OrderedJson::object();
    if (auto it = obj.find("response"); it != obj.end()) response = std::move(*it);
    // Removing the key and adding it again puts "response" last: {"response":..,"parts":..} comes
    // out with "parts" first.
    json::swap_remove(obj, "response");
    obj["response"] = merge_notes_into_response(std::move(response), n);
    return json::dump(obj);
  }
  return std::string(out) + "\n\n" + std::string(n);
}

// The presence of a key is enough, whatever its value: {"image_attached":false} counts, while keys
// inside nested values or arrays do not.
bool value_looks_like_media(const json::OrderedJson& value) {
  if (!value.is_object()) return false;
  for (const char* key : {"window_id", "tolvo_notes", "element_count", "snapshot_id", "image_attached"}) {
    if (value.contains(key)) return true;
  }
  return false;
}

bool text_looks_like_media(std::string_view text) {
  std::optional<json::OrderedJson> parsed = parse_ordered(utf8::trim(text));
  return parsed && value_looks_like_media(*parsed);
}

}  // namespace tolvo::agent::tool_media
