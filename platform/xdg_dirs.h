#pragma once
// The user's base folders: home, XDG configuration and cache homes, documents. Paths are
// returned without a trailing "/" and are empty when they cannot be found. Relative
// values of XDG_* variables are ignored, as the base-directory rules require.

#include <string>

namespace platform {

// $HOME when set and absolute, else the home folder of the user's password entry.
std::string HomeFolder();

// ${XDG_CONFIG_HOME:-$HOME/.config}
std::string ConfigHome();

// ${XDG_CACHE_HOME:-$HOME/.cache}
std::string CacheHome();

// XDG_DOCUMENTS_DIR from <ConfigHome>/user-dirs.dirs ("$HOME/..." expanded, absolute
// values as they are), else $HOME/Documents. The file is read afresh at each call.
std::string DocumentsFolder();

// The value of XDG_DOCUMENTS_DIR in the text of a user-dirs.dirs file, with "$HOME"
// replaced by home; empty when the text holds no usable value.
std::string ParseDocumentsDir(const std::string& user_dirs_text, const std::string& home);

}  // namespace platform
