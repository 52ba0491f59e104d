// The user's home and state folders, and the expansion of a leading
// home-folder reference in a path text.
//
// Pure apart from reading HOME and the user database; thread-safe.
#ifndef TOLVO_SRC_PATHS_PATHS_H_
#define TOLVO_SRC_PATHS_PATHS_H_

#include <optional>
#include <string>
#include <string_view>

namespace tolvo::paths {

// The home folder: HOME when set, else the user database entry; lossy UTF-8.
std::optional<std::string> home_dir();

// The user's state folder: XDG_STATE_HOME when it is absolute, else the home
// folder's ".local/state" when that is absolute; nothing otherwise.
std::optional<std::string> state_home();

// "~" and "$HOME" alone become the home folder; a leading "~/" or "$HOME/"
// becomes the home folder joined with the rest (an absolute rest replaces it).
// Any other text, and every text when there is no home folder, is unchanged.
std::string expand_home(std::string_view path);

}  // namespace tolvo::paths

#endif  // TOLVO_SRC_PATHS_PATHS_H_
