// Finding images in tool output texts: screenshots that tools return as
// base64 inside JSON, as data URLs, as bare base64 or as references to files
// of the tool-media store. Each image that arrives as data is stored as a new
// file of the store (store.h); the text comes back with the payloads taken
// out ("[image attached]" inside running text) and the images listed.
//
// JSON is read with the order of object keys kept; a removed key makes room
// for the object's last key (json::swap_remove); texts written are compact.
// Media types are MIME strings of the table below; an unknown MIME counts as
// "image/png".
//
// Called by the hybrid-output builders, the sanitising of tool output for
// storage and the vision expansion of requests. Never fail; thread-safe;
// storing and loading images block on file-system calls.
#ifndef TOLVO_SRC_AGENT_TOOL_MEDIA_PARSE_H_
#define TOLVO_SRC_AGENT_TOOL_MEDIA_PARSE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/strict.h"
#include "src/agent/tool_media/image_part.h"

namespace tolvo::agent::tool_media {

// What stands for an image inside running text.
inline constexpr std::string_view kImageMarker = "[image attached]";
// A base64 field or bare base64 run is an image from this many characters on.
inline constexpr size_t kMinImageBase64 = 64;
// A data-URL payload is an image from this many bytes on.
inline constexpr size_t kMinDataUrlPayload = 32;
// Running text gives at most this many images; each further one is replaced
// by kImageLeftOutMarker, not stored, and a closing note counts them.
inline constexpr size_t kMaxImagesPerOutput = 20;
inline constexpr std::string_view kImageLeftOutMarker = "[image left out]";

struct ParsedToolImages {
  std::string text;                    // the output with the image payloads taken out
  std::vector<ToolImagePart> parts;    // the images, in the order found
};

// The images of a tool output: JSON forms first (hybrid, legacy browser,
// path-backed, inline base64 fields), on the whole text or on a JSON value
// at its start, then data URLs, then bare base64. A text without images comes
// back unchanged, white space included.
ParsedToolImages parse_tool_output_for_images(std::string_view output);

// The JSON object or array at the start of `text` (after leading white
// space) and the rest of the text behind it; nothing when the text does not
// start with one that parses. Only the opening bracket's kind is counted, and
// nothing inside JSON strings.
std::optional<std::pair<json::OrderedJson, std::string_view>> parse_leading_json_object(std::string_view text);

// `text` parsed as one ordered JSON value; nothing when it is not JSON.
std::optional<json::OrderedJson> parse_ordered(std::string_view text);

// `mime` when it is one of "image/jpeg", "image/png", "image/gif",
// "image/webp", "image/heic", "image/heif", "image/svg+xml" (exact bytes).
std::optional<std::string_view> known_media_type(std::string_view mime);
// known_media_type, else "image/png".
std::string media_type_or_png(std::string_view mime);

// The end of a data-URL payload that starts at `from`: the first Unicode
// white space character, double or single quote, or the end of `text`.
size_t data_url_payload_end(std::string_view text, size_t from);

// True when `text`, trimmed, starts with the base64 of a PNG ("iVBORw0KGgo")
// or a JPEG ("/9j/") file.
bool starts_with_image_signature(std::string_view text);

// The string under `key` when it has at least 64 characters and starts with
// an image signature.
std::optional<std::string> image_b64_field(const json::OrderedJson& object, std::string_view key);

// True when the path contains "tool-media" (ASCII case-insensitive) or its
// file name has an image extension (png, jpg, jpeg, gif, webp, heic, heif).
bool path_looks_like_tool_image(std::string_view path);

// The image of one entry of a "parts" list: its data (stored when it names
// no path) or the store file its "path" names.
std::optional<ToolImagePart> image_part_from_json_part(const json::OrderedJson& entry);

// The recognisers, in the order the parse tries them; nothing when the value
// is not in the recogniser's form (JSON ones) or holds no image (text ones).
std::optional<ParsedToolImages> parse_hybrid_json(const json::OrderedJson& value);
std::optional<ParsedToolImages> parse_legacy_browser_json(const json::OrderedJson& value);
std::optional<ParsedToolImages> parse_path_backed_tool_json(const json::OrderedJson& value);
std::optional<ParsedToolImages> strip_base64_fields_from_json(const json::OrderedJson& value);
std::optional<ParsedToolImages> parse_data_urls_in_text(std::string_view text);
std::optional<ParsedToolImages> parse_raw_image_b64_in_text(std::string_view text);

// `parsed` with any bare base64 image left in its text taken out too.
ParsedToolImages ensure_no_raw_b64_in_text(ParsedToolImages parsed);

}  // namespace tolvo::agent::tool_media

#endif  // TOLVO_SRC_AGENT_TOOL_MEDIA_PARSE_H_
