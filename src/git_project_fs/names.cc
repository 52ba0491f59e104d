#include "src/git_project_fs/names.h"

#include "lib/base/utf8.h"

namespace tolvo::git_project_fs {

std::filesystem::path project_main_dir(const std::filesystem::path& root, std::string_view project_id) {
  return root / std::string(utf8::trim(project_id));
}

std::string sanitize_branch_slug(std::string_view text) {
  // Only ASCII letters and digits survive, so lower-casing ASCII is enough:
  // a non-ASCII character's lower case is never an ASCII letter except for
  // the Kelvin sign and the dotted capital I, which are mapped by hand.
  std::string out;
  const std::string lossy = utf8::lossy(text);
  std::string_view rest = lossy;
  while (!rest.empty() && out.size() < 32) {
    const unsigned char c = static_cast<unsigned char>(rest.front());
    if (c >= 0x80) {
      if (rest.starts_with("\xE2\x84\xAA")) {  // KELVIN SIGN -> k
        out.push_back('k');
        rest.remove_prefix(3);
        continue;
      }
      if (rest.starts_with("\xC4\xB0")) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE -> i + combining dot
        out.push_back('i');
        rest.remove_prefix(2);
        continue;
      }
      rest.remove_prefix(1);
      continue;
    }
    rest.remove_prefix(1);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == ' ' || c == '-' || c == '/' || c == '_') {
      if (!out.empty() && out.back() != '-') out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "work" : out;
}

std::string short_session_id(std::string_view session_id) {
  std::string out;
  for (char c : utf8::trim(session_id)) {
    if (c != '-') out.push_back(c);
  }
  if (out.size() > 8) out.resize(8);
  return out;
}

std::string session_branch_name_with_slug(std::string_view session_id, std::string_view slug_source) {
  std::string short_id = short_session_id(session_id);
  if (short_id.empty()) short_id = "session";
  return "tolvo/" + sanitize_branch_slug(slug_source) + "-" + short_id;
}

bool safe_git_word(std::string_view word) {
  if (word.starts_with('-')) return false;
  for (unsigned char c : word) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace tolvo::git_project_fs
