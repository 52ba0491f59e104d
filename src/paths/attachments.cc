/*
 * Reads file tags out of chat text and works out where a message's media objects are stored. Tag
 * paths are checked by the scoping code but returned without normalisation, so later steps compare
 * and split them as text. A destination is either the reference at the object's index or a name
 * made from its key, sanitised and then numbered until it is free in the caller's `used` set,
 * which carries the names from one call to the next.
 */
#include "src/paths/attachments.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/utf8.h"
#include "src/paths/scoping.h"

namespace tolvo::paths::attachments {
namespace {

bool replaced(char32_t c) {
  if (utf8::is_white_space(c)) return true;
  // The C0 controls, then DEL and the C1 controls. A slash needs no entry: the caller has already
  // cut the name after its last one.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|': return true;
    default: return false;
  }
}

}  // namespace

std::string sanitize_attachment_filename(std::string_view name) {
  std::string text = utf8::lossy(name);
  for (char& c : text) {
    // Working on bytes is sound in UTF-8, where no byte of a multi-byte character equals a
    // backslash.
    if (c == '\\') c = '/';
  }
  std::string_view base = text;
  if (const size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  base = utf8::trim(base);

  std::string out;
  bool in_run = false;
  for (size_t pos = 0; pos < base.size();) {
    const size_t start = pos;
    const char32_t c = utf8::decode(base, &pos);
    if (replaced(c)) {
      // An underscore already in the name is copied and does not join the run: "a _b" becomes
      // "a__b".
      if (!in_run) out.push_back('_');
      in_run = true;
    } else {
      out.append(base.substr(start, pos - start));
      in_run = false;
    }
  }
  // Leading dots go too, so ".env" becomes "env" and ".." becomes "file".
  const size_t first = out.find_first_not_of("_.");
  if (first == std::string::npos) return "file";
  const size_t last = out.find_last_not_of("_.");
  return out.substr(first, last - first + 1);
}

std::vector<std::string> parse_file_refs(std::string_view text, const UserDirs& dirs) {
  static constexpr std::string_view kOpen = "<<file:";
  // Validation only needs a root of the right shape; it is never touched.
  static const std::filesystem::path kPseudoRoot = "/session-root";
  std::vector<std::string> refs;
  size_t pos = 0;
  while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
    const size_t start = pos + kOpen.size();
    const size_t close = text.find('>', start);
    if (close == std::string_view::npos) break;
    // The path ends at the first ">", which must open ">>" with a non-empty path.
    if (close == start || close + 1 >= text.size() || text[close + 1] != '>') {
      // Resume right after the opener, not after the ">", so that an opener between the two is
      // still found.
      pos = start;
      continue;
    }
    pos = close + 2;
    std::string path(utf8::trim(utf8::lossy(text.substr(start, close - start))));
    if (path.empty()) continue;
    std::replace(path.begin(), path.end(), '\\', '/');
    // Only the verdict counts; the normalised form is dropped and `path` stays as written.
    if (!scoping::normalize_scoped_path(kPseudoRoot, path, dirs)) continue;
    if (std::find(refs.begin(), refs.end(), path) == refs.end()) refs.push_back(std::move(path));
  }
  return refs;
}

bool is_chat_attachment_path(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view rest = p;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  return rest.starts_with(kAttachmentsDir);
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_chat_attachment_refs(
    const std::vector<std::string>& refs) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& r : refs) (is_chat_attachment_path(r) ? out.first : out.second).push_back(r);
  return out;
}

std::string chat_attachment_dest_path(size_t index, std::string_view media_key,
                                      const std::vector<std::string>& chat_refs, std::set<std::string>& used) {
  if (index < chat_refs.size() && is_chat_attachment_path(chat_refs[index])) return chat_refs[index];
  const size_t slash = media_key.rfind('/');
  const std::string name =
      sanitize_attachment_filename(slash == std::string_view::npos ? media_key : media_key.substr(slash + 1));
  const size_t dot = name.rfind('.');
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string ext = split ? name.substr(dot) : std::string();
  std::string candidate = name;
  // The test ignores ASCII case but the name keeps its own: after "photo.png", "Photo.PNG" becomes
  // "Photo-2.PNG", and a further "photo.png" finds 2 taken and gets 3.
  for (int n = 2; used.contains(utf8::ascii_lower(candidate)); ++n) candidate = fmt::format("{}-{}{}", stem, n, ext);
  used.insert(utf8::ascii_lower(candidate));
  return std::string(kAttachmentsDir) + candidate;
}

}  // namespace tolvo::paths::attachments
