// The user's folders (home, state, workspace root, tolvo home) and the
// expansion of a
// leading home-folder reference in a path text.
//
// The binaries resolve UserDirs once at start-up from the environment
// (config::Settings::dirs) and hand it down; nothing here reads the
// environment. Pure apart from reading the user database; thread-safe.
#ifndef TOLVO_SRC_PATHS_PATHS_H_
#define TOLVO_SRC_PATHS_PATHS_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::paths {

// The workspace root when neither WORKSPACE_ROOT nor a home folder gives one.
inline constexpr std::string_view kFallbackWorkspaceRoot = "/home/tolvo/workspace";

struct UserDirs {
  // The home folder: HOME when set, else the user database entry; lossy UTF-8.
  std::optional<std::string> home{};
  // The user's state folder: XDG_STATE_HOME when it is absolute, else the
  // home folder's ".local/state" when that is absolute; nothing otherwise.
  std::optional<std::string> state_home{};
  // The folder under which every project tree lives: WORKSPACE_ROOT when set,
  // UTF-8 and not blank (used untrimmed); else the home folder joined with
  // ".tolvo/workspace"; else kFallbackWorkspaceRoot.
  std::filesystem::path workspace_root{kFallbackWorkspaceRoot};
  // The folder of the user's skill environments: TOLVO_HOME when set and
  // UTF-8 (unchanged), else HOME/.tolvo when HOME is UTF-8; nothing otherwise.
  std::optional<std::filesystem::path> tolvo_home{};

  // The variables' values (nullopt: unset): bytes of HOME and
  // XDG_STATE_HOME, UTF-8 text of WORKSPACE_ROOT and TOLVO_HOME.
  struct Vars {
    std::optional<std::string> home{};
    std::optional<std::string> state_home{};
    std::optional<std::string> workspace_root{};
    std::optional<std::string> tolvo_home{};
  };
  static UserDirs resolve(const Vars& vars);
};

// "~" and "$HOME" alone become `home`; a leading "~/" or "$HOME/" becomes
// `home` joined with the rest (an absolute rest replaces it). Any other text,
// and every text when there is no home folder, is unchanged.
std::string expand_home(std::string_view path, const std::optional<std::string>& home);

}  // namespace tolvo::paths

#endif  // TOLVO_SRC_PATHS_PATHS_H_
