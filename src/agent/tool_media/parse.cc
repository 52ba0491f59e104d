/*
 * Finds images in a tool's output text and separates them from it, giving the remaining text and a
 * list of image parts. parse_tool_output_for_images tries the text as a JSON object, whole or at
 * its start, and hands the value to the recognisers in turn; the first answer wins. Otherwise it
 * scans the text for data URLs and then for bare base64. Base64 found without a path is written to
 * the store, and a failed write costs only the path. Answers from these routes pass through
 * ensure_no_raw_b64_in_text, which takes out base64 still left in the text.
 */
#include "src/agent/tool_media/parse.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "lib/base/json_plain.h"
#include "lib/base/utf8.h"
#include "lib/json/ordered.h"
#include "lib/json/strict.h"
#include "src/agent/tool_media/hybrid.h"
#include "src/agent/tool_media/store.h"
#include "src/telemetry/log.h"

namespace tolvo::agent::tool_media {
namespace {

constexpr std::string_view kTarget = "tolvo::agent::tool_media::parse";
constexpr std::string_view kPathNotLoaded = "tool image path present but failed to load";

constexpr std::string_view kPng = "image/png";
constexpr std::string_view kJpeg = "image/jpeg";
// The base64 text that image data of each kind begins with, so an image is recognised without
// decoding anything.
constexpr std::string_view kPngSignature = "iVBORw0KGgo";
constexpr std::string_view kJpegSignature = "/9j/";
constexpr std::string_view kDataUrlStart = "data:image/";
constexpr std::string_view kBase64Mark = ";base64,";

// Compared exactly and with case; media_type_or_png turns a type outside this list into
// "image/png".
constexpr std::array<std::string_view, 7> kMediaTypes = {
    "image/jpeg", "image/png", "image/gif", "image/webp", "image/heic", "image/heif", "image/svg+xml"};

constexpr std::array<std::string_view, 3> kMimeKeys = {"mimeType", "mime_type", "screenshot_mime_type"};

// The pointer refers into `object`, so it must not be used after that value is changed or removed.
// Null stands for a missing key, a value that is no string and an `object` that is no object.
const std::string* string_at(const json::OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The MIME under the first of `keys` that exists: its string, or
// "image/png" when it holds none; "image/png" when no key exists.
template <size_t N>
std::string mime_of(const json::OrderedJson& object, const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    return it->is_string() ? it->get<std::string>() : std::string(kPng);
  }
  return std::string(kPng);
}

// The MIME as written, not checked against kMediaTypes. Callers give this raw form to the store
// and put the media_type_or_png form into the part.
std::string entry_mime(const json::OrderedJson& object) {
  return mime_of(object, std::array<std::string_view, 2>{"mimeType", "mime_type"});
}

// A failure becomes an absent path instead of an error, so the image still travels as base64 in
// its part.
std::optional<std::string> store_quietly(std::string_view base64, std::string_view mime) {
  Result<std::string> stored = store_tool_image_base64(base64, mime);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

std::string_view after_base64_mark(std::string_view data) {
  const size_t at = data.find(kBase64Mark);
  return at == std::string_view::npos ? data : data.substr(at + kBase64Mark.size());
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

size_t data_url_payload_end(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\'' || is_ascii_space(static_cast<char>(c))) return i;
      ++i;
      continue;
    }
    // A character outside ASCII may be a Unicode space, which also ends the payload. decode moves
    // `next` past the whole character, so the scan does not stop in the middle of one.
    size_t next = i;
    if (utf8::is_white_space(utf8::decode(text, &next))) return i;
    i = next;
  }
  return i;
}

namespace {

// Line breaks belong to a run because base64 is often wrapped; parse_raw_image_b64_in_text drops
// them from the data afterwards.
bool is_base64_run_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == '\n' || c == '\r';
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

// Loads the images behind paths, each distinct path at most once. `seen` holds the trimmed paths
// already tried, including those refused or not loaded; `parts` keeps the order in which the
// images were found.
struct PathCollector {
  std::set<std::string> seen;
  std::vector<ToolImagePart> parts;

  void collect(std::string_view raw, std::string_view media_type) {
    const std::string_view path = utf8::trim(raw);
    // The path is recorded before it is judged, so a second mention is neither loaded again nor
    // warned about again.
    if (path.empty() || !seen.emplace(path).second || !path_looks_like_tool_image(path)) return;
    if (std::optional<ToolImagePart> part = load_image_part_from_path(std::string(path), media_type)) {
      parts.push_back(std::move(*part));
    } else {
      log::warn(kTarget, kPathNotLoaded, {{"path", std::string(path)}});
    }
  }

  void collect_path_and_paths(const json::OrderedJson& object, std::string_view media_type) {
    if (const std::string* p = string_at(object, "path")) collect(*p, media_type);
    auto paths = object.find("paths");
    if (paths == object.end() || !paths->is_array()) return;
    for (const json::OrderedJson& p : *paths) {
      if (p.is_string()) collect(p.get_ref<const std::string&>(), media_type);
    }
  }
};

// Sets "path" to the single path of `parts` or "paths" to them all.
void set_part_paths(json::OrderedJson& object, const std::vector<ToolImagePart>& parts) {
  std::vector<std::string> paths;
  for (const ToolImagePart& p : parts) {
    if (p.path) paths.push_back(*p.path);
  }
  // Parts that could not be stored have no path and do not count: two images with one stored give
  // "path", and none stored leaves the object as it was.
  if (paths.size() == 1) {
    object["path"] = paths[0];
  } else if (paths.size() > 1) {
    object["paths"] = paths;
  }
}

using JsonRecogniser = std::optional<ParsedToolImages> (*)(const json::OrderedJson&);
// The order matters. parse_hybrid_json answers for any object with a "parts" array, even when no
// entry gives an image, so the later ones see only objects without such an array.
constexpr std::array<JsonRecogniser, 4> kJsonRecognisers = {parse_hybrid_json, parse_legacy_browser_json,
                                                            parse_path_backed_tool_json,
                                                            strip_base64_fields_from_json};

std::optional<ParsedToolImages> first_json_answer(const json::OrderedJson& value) {
  for (JsonRecogniser recognise : kJsonRecognisers) {
    if (std::optional<ParsedToolImages> got = recognise(value)) return got;
  }
  return std::nullopt;
}

// Texts from this size on have their long strings lifted out before the
// JSON parser runs (it handles strings a byte at a time; a screenshot's
// base64 is megabytes). Strings from kLiftFrom bytes on are lifted.
constexpr size_t kLiftTextFrom = 65536;
constexpr size_t kLiftFrom = 4096;

// The text with each long string value that needs no unescaping (printable
// ASCII only) replaced by the placeholder "\u0000<n>", and the lifted
// contents. A placeholder is a valid string, so the text parses exactly when
// the original does. Nothing when no string was lifted, or when the text
// holds an escaped NUL, which could pass for a placeholder.
struct Lifted {
  std::string text;
  std::vector<std::string_view> strings;
};

std::optional<Lifted> lift_long_strings(std::string_view text) {
  Lifted out;
  // Offset up to which the input has been copied or replaced. It moves only when a string is
  // lifted, so everything in between is copied in one piece.
  size_t copied = 0;
  size_t i = 0;
  for (;;) {
    const size_t open = text.find('"', i);
    if (open == std::string_view::npos) break;
    size_t j = open + 1;
    bool plain = true;
    for (;;) {
      // Skips eight bytes at a time while json_plain8 accepts them; memcpy allows any alignment.
      // `plain` is not updated here, so an accepted word must hold no quote, backslash, control
      // character or byte outside ASCII. After a refused word one byte is examined singly and the
      // fast loop starts again.
      for (uint64_t w; j + 8 <= text.size(); j += 8) {
        std::memcpy(&w, text.data() + j, 8);
        if (!json_plain8(w)) break;
      }
      if (j >= text.size()) return std::nullopt;  // unterminated: the parser reports it
      const unsigned char c = static_cast<unsigned char>(text[j]);
      if (c == '"') break;
      if (c == '\\') {
        if (text.substr(j + 1, 5) == "u0000") return std::nullopt;
        plain = false;
        // Skips the escaped character too, so that \" does not end the string. This can step past
        // the end of the text, which the size check above then catches.
        j += 2;
        continue;
      }
      // Such a string stays in the text, since the parser must still reject control characters and
      // check the UTF-8.
      if (c < 0x20 || c >= 0x80) plain = false;
      ++j;
    }
    const size_t close = j;
    i = close + 1;
    if (!plain || close - open - 1 < kLiftFrom) continue;
    // restore_lifted visits values only, so a lifted key would keep its placeholder as its name.
    const size_t next = text.find_first_not_of(" \t\n\r", i);
    if (next != std::string_view::npos && text[next] == ':') continue;  // an object key stays
    out.text.append(text.substr(copied, open - copied));
    out.text += "\"\\u0000";
    out.text += std::to_string(out.strings.size());
    out.text += '"';
    // A view into the input, not a copy; the input must outlive restore_lifted.
    out.strings.push_back(text.substr(open + 1, close - open - 1));
    copied = i;
  }
  if (out.strings.empty()) return std::nullopt;
  out.text.append(text.substr(copied));
  return out;
}

// Puts the lifted strings back in place of their placeholders.
void restore_lifted(json::OrderedJson& root, const std::vector<std::string_view>& strings) {
  // An explicit stack takes the place of recursion. The visiting order is free because each
  // placeholder carries its own index, and the pointers hold because only string contents change,
  // never the containers.
  std::vector<json::OrderedJson*> stack = {&root};
  while (!stack.empty()) {
    json::OrderedJson* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      std::string& s = v->get_ref<std::string&>();
      // A leading NUL marks a placeholder beyond doubt: lifting is given up when the text has an
      // escaped NUL, and a raw one is not valid JSON.
      if (s.empty() || s[0] != '\0') continue;
      const size_t n = std::stoul(s.substr(1));
      s.assign(strings.at(n));
    } else if (v->is_structured()) {
      for (json::OrderedJson& child : *v) stack.push_back(&child);
    }
  }
}

// `object` as json::swap_remove of `key` leaves it, without copying the
// removed value.
json::OrderedJson copy_without(const json::OrderedJson& object, std::string_view key) {
  // The last member moves into the gap. Removing "base64" from {"a":1,"base64":"...","b":2,"c":3}
  // gives the order a, c, b.
  const auto removed = object.find(key);
  if (removed == object.end()) return object;
  const auto last = std::prev(object.end());
  json::OrderedJson out = json::OrderedJson::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it == removed) {
      if (last != removed) out[last.key()] = last.value();
      continue;
    }
    // The last member was already written in place of the removed one.
    if (it == last) break;
    out[it.key()] = it.value();
  }
  return out;
}

}  // namespace

std::optional<json::OrderedJson> parse_ordered(std::string_view text) {
  if (!json::check_depth(text)) return std::nullopt;
  std::optional<Lifted> lifted;
  if (text.size() >= kLiftTextFrom) lifted = lift_long_strings(text);
  // The null callback and the false turn exceptions off: malformed text gives a discarded value,
  // which becomes an empty result.
  json::OrderedJson v = json::OrderedJson::parse(lifted ? std::string_view(lifted->text) : text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  // Copies the strings into the value, so the result does not depend on `text` any more.
  if (lifted) restore_lifted(v, lifted->strings);
  return v;
}

// Splits text such as {"a":"}"} done into the parsed object and the rest " done". Only the kind of
// bracket that opens the text is counted, and not inside strings; whether the other kind matches
// is left to the parser. The rest is a view into `text`.
std::optional<std::pair<json::OrderedJson, std::string_view>> parse_leading_json_object(std::string_view text) {
  const std::string_view t = utf8::trim_start(text);
  if (t.empty() || (t[0] != '{' && t[0] != '[')) return std::nullopt;
  const char open = t[0];
  const char close = open == '{' ? '}' : ']';
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (in_string) {
      if (c == '\\') {
        // The character after a backslash is passed over, so an escaped quote does not end the
        // string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == open) {
      // The first character is an opening bracket, so the depth is at least 1 before any closing
      // one is counted down.
      ++depth;
    } else if (c == close && --depth == 0) {
      std::optional<json::OrderedJson> head = parse_ordered(t.substr(0, i + 1));
      if (!head) return std::nullopt;
      return std::pair(std::move(*head), t.substr(i + 1));
    }
  }
  return std::nullopt;
}

// Returns the table's own string, not the argument, so the view stays valid after `mime` is gone.
std::optional<std::string_view> known_media_type(std::string_view mime) {
  for (std::string_view m : kMediaTypes) {
    if (m == mime) return m;
  }
  return std::nullopt;
}

std::string media_type_or_png(std::string_view mime) { return std::string(known_media_type(mime).value_or(kPng)); }

bool starts_with_image_signature(std::string_view text) {
  const std::string_view t = utf8::trim(text);
  return t.starts_with(kPngSignature) || t.starts_with(kJpegSignature);
}

std::optional<std::string> image_b64_field(const json::OrderedJson& object, std::string_view key) {
  const std::string* s = string_at(object, key);
  // The length is that of the whole string, while the signature may follow leading white space.
  // The string is returned untrimmed.
  if (s == nullptr || s->size() < kMinImageBase64 || !starts_with_image_signature(*s)) return std::nullopt;
  return *s;
}

bool path_looks_like_tool_image(std::string_view path) {
  // The store's directory name anywhere in the path is enough, whatever the extension; other paths
  // need one of the image extensions below.
  if (utf8::ascii_lower(path).find("tool-media") != std::string::npos) return true;
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return false;
  const size_t dot = name.find_last_of('.');
  // A name whose only dot comes first has no extension: "/tmp/shot.PNG" passes, "/tmp/.png" does
  // not.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = utf8::ascii_lower(name.substr(dot + 1));
  for (const char* e : {"png", "jpg", "jpeg", "gif", "webp", "heic", "heif"}) {
    if (ext == e) return true;
  }
  return false;
}

// Inline data comes before the path. The file is loaded only when the data is absent, too short or
// not recognised as an image; an entry with neither gives nothing.
std::optional<ToolImagePart> image_part_from_json_part(const json::OrderedJson& entry) {
  if (!entry.is_object()) return std::nullopt;
  const std::string* type = string_at(entry, "type");
  const bool typed_image = type != nullptr && *type == "image";
  const std::string mime = entry_mime(entry);
  const std::string media_type = media_type_or_png(mime);
  const std::string* given_path = string_at(entry, "path");
  if (const std::string* data = string_at(entry, "data")) {
    const std::string_view rest = after_base64_mark(*data);
    // An entry of type "image" is believed whatever its data starts with; any other must show a
    // PNG or JPEG signature. The length is counted without the data-URL prefix.
    if (rest.size() >= kMinImageBase64 && (typed_image || starts_with_image_signature(rest))) {
      // A path given beside the data is kept as it is and nothing is written, which avoids a
      // second file for the same image.
      std::optional<std::string> path = given_path ? std::optional<std::string>(*given_path) : store_quietly(rest, mime);
      return ToolImagePart{std::string(rest), std::move(path), media_type};
    }
  }
  if (given_path != nullptr) return load_image_part_from_path(*given_path, media_type);
  return std::nullopt;
}

std::optional<ParsedToolImages> parse_hybrid_json(const json::OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  const auto response = value.find("response");
  const auto parts_it = value.find("parts");
  const bool parts_array = parts_it != value.end() && parts_it->is_array();
  if (response == value.end() && !parts_array) return std::nullopt;

  ParsedToolImages out;
  if (parts_array) {
    for (const json::OrderedJson& entry : *parts_it) {
      if (std::optional<ToolImagePart> part = image_part_from_json_part(entry)) out.parts.push_back(std::move(*part));
    }
  }
  // The response's own path is a fallback, used only when no entry of "parts" gave an image, so
  // the same picture is not listed twice.
  if (out.parts.empty() && response != value.end()) {
    if (const std::string* path = string_at(*response, "path")) {
      if (std::optional<ToolImagePart> part = load_image_part_from_path(*path, kPng)) out.parts.push_back(std::move(*part));
    }
  }
  // A "response" alone does not prove the hybrid form. Without an image the value is left to the
  // next recognisers, which look at more keys.
  if (!parts_array && out.parts.empty()) return std::nullopt;

  if (response != value.end()) {
    out.text = response->is_string() ? response->get<std::string>() : json::dump(*response);
    return out;
  }
  // With no "response" the object itself serves as the text, without its parts and without long
  // "data" or "base64" strings. Length alone decides here; no signature is asked for.
  json::OrderedJson copy = value;
  json::swap_remove(copy, "parts");
  for (const char* key : {"data", "base64"}) {
    const std::string* s = string_at(copy, key);
    if (s != nullptr && s->size() >= kMinImageBase64) json::swap_remove(copy, key);
  }
  if (!out.parts.empty()) {
    copy["image_attached"] = true;
    set_part_paths(copy, out.parts);
  }
  out.text = json::dump(copy);
  return out;
}

std::optional<ParsedToolImages> parse_legacy_browser_json(const json::OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> b64 = image_b64_field(value, "base64");
  if (!b64) return std::nullopt;
  const std::string mime = entry_mime(value);
  // Built without the image string, so a base64 of megabytes is not copied only to be deleted.
  json::OrderedJson copy = copy_without(value, "base64");
  copy["image_attached"] = true;
  std::optional<std::string> path = store_quietly(*b64, mime);
  // Must come before the part is built, which moves the path away. On a failed store a "path"
  // already in the object stays.
  if (path) copy["path"] = *path;
  ParsedToolImages out;
  out.text = json::dump(copy);
  out.parts.push_back(ToolImagePart{std::move(*b64), std::move(path), media_type_or_png(mime)});
  return out;
}

std::optional<ParsedToolImages> parse_path_backed_tool_json(const json::OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  const std::string media_type = media_type_or_png(mime_of(value, kMimeKeys));
  PathCollector collector;
  collector.collect_path_and_paths(value, media_type);

  const auto response = value.find("response");
  if (response != value.end() && response->is_object()) {
    // The response inherits the outer media type unless it names a known one itself. Only the
    // first MIME key present is looked at: an unknown type or a value that is no string there
    // keeps the inherited type, even if a later key holds a known one.
    std::string response_media = media_type;
    for (std::string_view key : kMimeKeys) {
      auto it = response->find(key);
      if (it == response->end()) continue;
      if (it->is_string()) {
        if (auto known = known_media_type(it->get_ref<const std::string&>())) response_media = *known;
      }
      break;
    }
    collector.collect_path_and_paths(*response, response_media);
  }

  if (auto parts = value.find("parts"); parts != value.end() && parts->is_array()) {
    for (const json::OrderedJson& entry : *parts) {
      std::optional<ToolImagePart> part = image_part_from_json_part(entry);
      if (!part) continue;
      // An image already collected through "path" or "paths" is not listed again. Parts without a
      // path cannot be compared and are added as they come.
      if (part->path && !collector.seen.insert(*part->path).second) continue;
      collector.parts.push_back(std::move(*part));
    }
  }
  if (collector.parts.empty()) return std::nullopt;

  ParsedToolImages out;
  if (response == value.end()) {
    out.text = json::dump(value);
  } else {
    // A string response is used as it is; dumping it would add quotes and escapes.
    out.text = response->is_string() ? response->get<std::string>() : json::dump(*response);
  }
  out.parts = std::move(collector.parts);
  return out;
}

std::optional<ParsedToolImages> strip_base64_fields_from_json(const json::OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  json::OrderedJson copy = value;
  ParsedToolImages out;
  for (const char* key : {"base64", "data"}) {
    std::optional<std::string> b64 = image_b64_field(copy, key);
    if (!b64) continue;
    const std::string mime = entry_mime(value);
    std::optional<std::string> path = store_quietly(*b64, mime);
    if (path) copy["path"] = *path;
    copy["image_attached"] = true;
    // Done after the new keys are added, so the last of these fills the gap:
    // {"base64":"...","x":1} becomes image_attached, x, path when the image was stored.
    json::swap_remove(copy, key);
    out.parts.push_back(ToolImagePart{std::move(*b64), std::move(path), media_type_or_png(mime)});
  }
  if (auto parts = copy.find("parts"); parts != copy.end() && parts->is_array()) {
    json::OrderedJson kept = json::OrderedJson::array();
    for (json::OrderedJson& entry : *parts) {
      std::optional<ToolImagePart> part = image_part_from_json_part(entry);
      if (!part) {
        // An entry that gives no image stays in the text unchanged.
        kept.push_back(std::move(entry));
        continue;
      }
      // The base64 is replaced by a reference to the file. An image without a file leaves no entry
      // here and is found only in out.parts.
      if (part->path) {
        json::OrderedJson e = json::OrderedJson::object();
        e["type"] = "image";
        e["path"] = *part->path;
        e["mimeType"] = part->media_type;
        kept.push_back(std::move(e));
      }
      out.parts.push_back(std::move(*part));
    }
    if (kept.empty()) {
      json::swap_remove(copy, "parts");
    } else {
      *parts = std::move(kept);
    }
  }
  if (out.parts.empty()) return std::nullopt;
  // Set again for the case where the images came only from "parts".
  copy["image_attached"] = true;
  out.text = json::dump(copy);
  return out;
}

namespace {

// Takes one image found in running text: stored and listed while the output
// has fewer than kMaxImagesPerOutput, otherwise left out and counted.
void take_text_image(ParsedToolImages& out, size_t& left_out, std::string& text, std::string data,
                     std::string_view mime) {
  // Past the limit an image still loses its base64 and leaves a marker, so the text stays short
  // although the image is not passed on.
  if (out.parts.size() >= kMaxImagesPerOutput) {
    ++left_out;
    text += kImageLeftOutMarker;
    return;
  }
  std::optional<std::string> path = store_quietly(data, mime);
  out.parts.push_back(ToolImagePart{std::move(data), std::move(path), media_type_or_png(mime)});
  text += kImageMarker;
}

void note_left_out(std::string& text, size_t left_out) {
  if (left_out == 0) return;
  text += fmt::format("\n[{} more images left out: at most {} images are taken from one tool output]", left_out,
                      kMaxImagesPerOutput);
}

}  // namespace

std::optional<ParsedToolImages> parse_data_urls_in_text(std::string_view text) {
  if (text.find(kDataUrlStart) == std::string_view::npos) return std::nullopt;
  ParsedToolImages out;
  std::string copy;
  size_t left_out = 0;
  // Everything from here on is still to be scanned; each image moves it to the end of its payload.
  size_t done = 0;  // text before this offset is in `copy`
  for (;;) {
    const size_t start = text.find(kDataUrlStart, done);
    if (start == std::string_view::npos) break;
    const size_t mark = text.find(kBase64Mark, start);
    if (mark == std::string_view::npos) break;
    const size_t from = mark + kBase64Mark.size();
    const size_t end = data_url_payload_end(text, from);
    // A payload below the minimum ends the search, and the text from `done` on is kept as it
    // stands.
    if (end - from < kMinDataUrlPayload) break;
    copy.append(text.substr(done, start - done));
    // The MIME lies between "data:", five characters, and the mark: in "data:image/png;base64,"
    // the mark is at 14, so nine characters from 5 give "image/png".
    take_text_image(out, left_out, copy, std::string(text.substr(from, end - from)),
                    text.substr(start + 5, mark - start - 5));
    done = end;
  }
  if (out.parts.empty()) return std::nullopt;
  copy.append(text.substr(done));
  note_left_out(copy, left_out);
  out.text = trimmed(copy);
  return out;
}

std::optional<ParsedToolImages> parse_raw_image_b64_in_text(std::string_view text) {
  if (text.find(kPngSignature) == std::string_view::npos && text.find(kJpegSignature) == std::string_view::npos) {
    return std::nullopt;
  }
  std::string current(text);
  ParsedToolImages out;
  size_t left_out = 0;
  // Two passes, PNG and then JPEG, the second over the text the first left behind. `out` and
  // `left_out` are shared, so the image limit holds for both together.
  for (const auto& [signature, mime] : {std::pair(kPngSignature, kPng), std::pair(kJpegSignature, kJpeg)}) {
    std::string copy;
    size_t done = 0;
    for (;;) {
      const size_t start = current.find(signature, done);
      if (start == std::string::npos) break;
      size_t end = start;
      while (end < current.size() && is_base64_run_char(current[end])) ++end;
      std::string data;
      data.reserve(end - start);
      for (size_t i = start; i < end; ++i) {
        if (current[i] != '\n' && current[i] != '\r') data.push_back(current[i]);
      }
      // Measured without line breaks, so wrapping cannot lift a short run over the minimum.
      if (data.size() < kMinImageBase64) break;
      copy.append(current, done, start - done);
      take_text_image(out, left_out, copy, std::move(data), mime);
      done = end;
    }
    copy.append(current, done);
    // Hands the text with its markers to the next pass, or to the result after the last.
    current = std::move(copy);
  }
  if (out.parts.empty()) return std::nullopt;
  note_left_out(current, left_out);
  out.text = trimmed(current);
  return out;
}

ParsedToolImages ensure_no_raw_b64_in_text(ParsedToolImages parsed) {
  if (parsed.text.find(kPngSignature) == std::string::npos && parsed.text.find(kJpegSignature) == std::string::npos) {
    return parsed;
  }
  // The new parts go after those already found. When no run is long enough to be an image, the
  // text stays untouched and untrimmed.
  if (std::optional<ParsedToolImages> raw = parse_raw_image_b64_in_text(parsed.text)) {
    parsed.text = std::move(raw->text);
    for (ToolImagePart& p : raw->parts) parsed.parts.push_back(std::move(p));
  }
  return parsed;
}

ParsedToolImages parse_tool_output_for_images(std::string_view output) {
  const std::string_view t = utf8::trim(output);
  if (t.empty()) return {};
  // Every JSON form is an object: a text that does not open one is not parsed.
  if (t.front() == '{') {
    // The leading object is tried only if the whole text does not parse. Valid JSON that no
    // recogniser answers falls through to the text scans, which still find images in nested
    // strings.
    if (const std::optional<json::OrderedJson> whole = parse_ordered(t)) {
      if (std::optional<ParsedToolImages> got = first_json_answer(*whole)) {
        return ensure_no_raw_b64_in_text(std::move(*got));
      }
    } else if (auto head = parse_leading_json_object(t)) {
      if (std::optional<ParsedToolImages> got = first_json_answer(head->first)) {
        const std::string_view rest = utf8::trim(head->second);
        // Text after the object, such as a notice added by the tool, is merged into the answer so
        // that it is not lost.
        if (!rest.empty()) got->text = merge_text_and_notes(got->text, rest);
        return ensure_no_raw_b64_in_text(std::move(*got));
      }
    }
  }
  // Data URLs come before bare base64, since the raw scan would take the payload and leave
  // "data:image/png;base64," standing in the text.
  if (std::optional<ParsedToolImages> got = parse_data_urls_in_text(t)) return ensure_no_raw_b64_in_text(std::move(*got));
  if (std::optional<ParsedToolImages> got = parse_raw_image_b64_in_text(t)) {
    return ensure_no_raw_b64_in_text(std::move(*got));
  }
  // With no image found the output is returned as it came, not trimmed.
  return ParsedToolImages{std::string(output), {}};
}

}  // namespace tolvo::agent::tool_media
