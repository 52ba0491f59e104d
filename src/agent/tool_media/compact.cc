/*
 * Shortens tool results the model has seen, in two layers. compact_tool_result_and_collect_media
 * walks the parts of one result: it swaps data URLs for a marker, gathers the store paths a text
 * names, scrubs image keys and picks a byte limit. compact_tool_text then takes one text and, if
 * it is a JSON object, makes ever harsher cuts on one parsed copy, measuring the dumped size in
 * between. Paths have to be gathered before scrubbing and cutting, since either can take them out
 * of the text.
 */
#include "src/agent/tool_media/compact.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "lib/json/ordered.h"
#include "src/agent/tool_media/hybrid.h"
#include "src/agent/tool_media/parse.h"
#include "src/agent/tool_media/sanitize.h"
#include "src/agent/tool_media/store.h"

namespace tolvo::agent::tool_media {
namespace {

constexpr size_t kTextLimit = 1500;
constexpr size_t kWindowTextLimit = 400;
// The marker has 39 fixed bytes and two numbers of at most 20 digits (64-bit size_t), 79 bytes at
// most, so a text cut for it stays within a limit above 80.
constexpr size_t kMarkerRoom = 80;
constexpr std::string_view kTreeTruncated = "\n…[tree truncated; use structured elements / screenshot]";
constexpr std::string_view kOutputTruncated = "{}\n…[tool output truncated {} → {} chars]";
constexpr std::string_view kStructuredLine = "--- structured elements";
constexpr std::string_view kStructuredReplacement =
    "--- structured elements --- [omitted from history; re-snapshot if needed]";
constexpr std::string_view kWindowNote =
    "Prior window-state detail dropped to save context. Re-call get_window_state if you need the tree again.";
constexpr std::array<std::string_view, 5> kWindowKeys = {"window_id", "tolvo_notes", "element_count", "snapshot_id",
                                                        "image_attached"};
// The order here becomes the key order of the summary. tolvo_notes is not listed, so a summarized
// window state loses its notes.
constexpr std::array<std::string_view, 10> kWindowSummaryKeys = {
    "success", "image_attached", "path", "paths", "pid", "window_id", "snapshot_id", "element_count", "text", "note"};

constexpr std::string_view kDataUrlStart = "data:image/";
constexpr std::string_view kBase64Mark = ";base64,";
constexpr std::string_view kImageOnlyText =
    R"({"success":true,"image_attached":true,"note":"Screenshot was attached as visual input."})";

// `text` with each data URL whose payload has 32 bytes or more replaced by
// the image marker, from the first on, up to the first shorter one.
std::string replace_data_urls(std::string text) {
  // The search starts at the front again after a replacement, so a URL left in place would be
  // found forever; hence a short payload ends the loop.
  for (;;) {
    const size_t start = text.find(kDataUrlStart);
    if (start == std::string::npos) return text;
    const size_t mark = text.find(kBase64Mark, start);
    if (mark == std::string::npos) return text;
    const size_t from = mark + kBase64Mark.size();
    const size_t end = data_url_payload_end(text, from);
    if (end - from < kMinDataUrlPayload) return text;
    // At least 11 + 8 + 32 = 51 bytes give way to the shorter image marker, so the text shrinks.
    // The caller compares sizes to learn whether a URL was replaced.
    text.replace(start, end - start, kImageMarker);
  }
}

// The keys that make a seen result's text more than plain text: image and
// path keys (store files, scrubbing) and the keys that mark media.
constexpr std::array<std::string_view, 11> kMediaKeys = {
    "\"base64\"",        "\"data\"",       "\"path\"",         "\"paths\"",         "\"parts\"",    "\"response\"",
    "\"image_attached\"", "\"window_id\"", "\"tolvo_notes\"", "\"element_count\"", "\"snapshot_id\""};

// False only when no JSON object in `text` can have one of kMediaKeys: none
// is written out and no \u escape could spell one. Most tool results are
// then passed without being parsed.
bool may_hold_media_keys(std::string_view text) {
  if (text.find("\\u") != std::string_view::npos) return true;
  // A string value such as "path" matches too; that costs a needless parse, not a wrong result.
  for (size_t q = text.find('"'); q != std::string_view::npos; q = text.find('"', q + 1)) {
    const std::string_view at = text.substr(q);
    for (std::string_view key : kMediaKeys) {
      if (at.starts_with(key)) return true;
    }
  }
  return false;
}

bool fits(const json::OrderedJson& o, size_t limit) { return json::dump(o).size() <= limit; }

// Works line by line. A line holding the structured header is replaced and opens a block; the
// lines after it that start with { or [ behind leading whitespace are dropped, and the first other
// line, even a blank one, closes the block and is kept.
std::string compact_notes(std::string_view notes) {
  std::string out;
  bool first = true;
  bool in_block = false;
  auto add = [&](std::string_view line) {
    // A flag rather than out.empty(), so that a blank first line keeps its line break.
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  };
  size_t pos = 0;
  // With <=, notes that end in a line break yield one last empty line, which keeps that break.
  while (pos <= notes.size()) {
    size_t end = notes.find('\n', pos);
    std::string_view line = notes.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find(kStructuredLine) != std::string_view::npos) {
      add(kStructuredReplacement);
      in_block = true;
    } else {
      std::string_view start = utf8::trim_start(line);
      if (in_block && !start.empty() && (start[0] == '{' || start[0] == '[')) {
        // part of the structured block: dropped
      } else {
        in_block = false;
        add(line);
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// The top-level member holding the longest array (the later one on a tie).
std::optional<std::string> largest_array(const json::OrderedJson& o) {
  std::optional<std::string> key;
  size_t best = 0;
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (!it->is_array()) continue;
    if (!key || it->size() >= best) {
      key = it.key();
      best = it->size();
    }
  }
  return key;
}

}  // namespace

std::string_view truncate_chars(std::string_view text, size_t bytes) { return utf8::cut(text, bytes); }

std::string truncate_json_with_marker(std::string_view text, size_t reported_len, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // size_t would wrap for a limit below 80. Up to 80 no text is kept and the marker stands alone,
  // even where it is longer than the limit.
  std::string_view kept = limit > kMarkerRoom ? truncate_chars(text, limit - kMarkerRoom) : std::string_view();
  return fmt::format(kOutputTruncated, kept, reported_len, limit);
}

// `full` must be a copy apart from `object`, because the search calls this repeatedly and
// overwrites the member; k must not exceed full.size().
void apply_truncated_array(json::OrderedJson& object, const std::string& key, const json::OrderedJson& full,
                           size_t k, size_t total) {
  json::OrderedJson slice = json::OrderedJson::array();
  for (size_t i = 0; i < k; ++i) slice.push_back(full[i]);
  object[key] = std::move(slice);
  object["truncated"] = true;
  object["returned"] = k;
  object["total"] = total;
}

// The stages edit the same parsed object, so a later one builds on the earlier cuts, and the first
// form that fits is returned.
std::string compact_tool_text(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::optional<json::OrderedJson> parsed = parse_ordered(text);
  if (!parsed || !parsed->is_object()) return truncate_json_with_marker(text, text.size(), limit);
  json::OrderedJson& o = *parsed;

  if (auto t = o.find("text"); t != o.end() && t->is_string() && t->get_ref<const std::string&>().size() > kTextLimit) {
    *t = std::string(truncate_chars(t->get_ref<const std::string&>(), kTextLimit)) + std::string(kTreeTruncated);
    if (fits(o, limit)) return json::dump(o);
  }

  if (auto n = o.find("tolvo_notes"); n != o.end() && n->is_string()) {
    const std::string& old = n->get_ref<const std::string&>();
    // The view points into the temporary from compact_notes, which lives until the end of this
    // statement; splitting the line would leave it dangling.
    std::string notes(truncate_chars(compact_notes(old), limit / 2));
    // The replacement line can be longer than the block it stands for. Notes that did not shrink
    // stay as they were, without the flag.
    if (notes.size() < old.size()) {
      *n = std::move(notes);
      o["notes_compacted"] = true;
    }
  }
  // Dumping drops the whitespace between tokens, so an object that was too long only through its
  // layout returns here.
  if (fits(o, limit)) return json::dump(o);

  if (std::optional<std::string> key = largest_array(o)) {
    // A copy, since each trial below overwrites this member.
    const json::OrderedJson full = o[*key];
    const size_t total = full.size();
    std::optional<size_t> best;
    bool whole_fits = false;
    // Binary search for the largest count that fits, which works because the dump grows with k.
    // With 10 elements it tries 5; if that fits 8, if that does not 6, then 7.
    size_t lo = 0, hi = total;
    while (lo <= hi) {
      const size_t k = lo + (hi - lo) / 2;
      apply_truncated_array(o, *key, full, k, total);
      if (fits(o, limit)) {
        best = k;
        if (k == total) {
          whole_fits = true;
          break;
        }
        lo = k + 1;
      } else {
        if (k == 0) break;
        hi = k - 1;
      }
    }
    if (best && !whole_fits) {
      // The last trial may have been one that did not fit, so the best count is applied again.
      apply_truncated_array(o, *key, full, *best, total);
      return json::dump(o);
    }
    // If even an empty array leaves the object too long, cutting it is no help. The array goes
    // back whole, as it may be "paths", which the summary copies.
    o[*key] = full;
    for (const char* k : {"truncated", "returned", "total"}) json::swap_remove(o, k);
  }

  bool window = false;
  for (std::string_view k : kWindowKeys) window = window || o.contains(k);
  if (window) {
    json::OrderedJson summary = json::OrderedJson::object();
    for (std::string_view k : kWindowSummaryKeys) {
      if (auto it = o.find(k); it != o.end()) summary[std::string(k)] = *it;
    }
    if (auto t = summary.find("text"); t != summary.end() && t->is_string() &&
                                       t->get_ref<const std::string&>().size() > kWindowTextLimit) {
      *t = std::string(truncate_chars(t->get_ref<const std::string&>(), kWindowTextLimit));
    }
    summary["compacted"] = true;
    summary["note"] = kWindowNote;
    // Here the limit wins over the shape: a summary still too long is cut inside its JSON, without
    // a marker.
    return std::string(truncate_chars(json::dump(summary), limit));
  }
  // Cuts the object as shortened so far, but reports the size of the text that came in.
  return truncate_json_with_marker(json::dump(o), text.size(), limit);
}

std::pair<llm::ToolResultPart, std::vector<std::string>> compact_tool_result_and_collect_media(
    llm::ToolResultPart result, size_t media_limit, size_t text_limit, bool screen_tool) {
  std::vector<std::string> paths;
  std::vector<std::string> texts;
  for (llm::ContentPart& part : result.content) {
    auto* t = std::get_if<llm::TextPart>(&part);
    if (t == nullptr) continue;  // images are not shown again
    std::string text = replace_data_urls(t->text);
    std::vector<std::string> named;
    bool media = screen_tool;
    std::optional<json::OrderedJson> whole;
    // Equal sizes mean no URL was replaced, so one parse serves for the original as well.
    // Otherwise the second branch reads the paths from the original text and scrubs the replaced
    // one.
    if (may_hold_media_keys(t->text) && text.size() == t->text.size()) whole = parse_ordered(utf8::trim(text));
    if (whole) {
      // One parse serves the paths, the scrubbing and the media test.
      named = tool_media_paths_in(*whole);
      if (scrub_image_keys(*whole)) text = json::dump(*whole);
      media = media || !named.empty() || value_looks_like_media(*whole);
    } else if (may_hold_media_keys(t->text)) {
      named = collect_tool_media_paths_from_output(t->text);
      text = scrub_image_metadata_from_text(text);
      media = media || !named.empty() || text_looks_like_media(text);
    }
    texts.push_back(compact_tool_text(text, media ? media_limit : text_limit));
    paths.insert(paths.end(), std::make_move_iterator(named.begin()), std::make_move_iterator(named.end()));
  }
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += texts[i];
  }
  // Reached when the content had no text part; an empty text part counts as text and gives an
  // empty result.
  if (texts.empty()) joined = kImageOnlyText;
  result.content.clear();
  result.content.push_back(llm::TextPart{std::move(joined)});
  // std::unique drops only neighbouring duplicates, so the sort must come first.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return {std::move(result), std::move(paths)};
}

}  // namespace tolvo::agent::tool_media
