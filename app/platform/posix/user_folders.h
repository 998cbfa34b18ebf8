#pragma once
// The user's folders as a Linux desktop names them (XDG base directories).
#include "platform/foundation.h"

namespace lumaret::platform::posix {

// $HOME, else the user's entry in the password database, else "/".
Path homeFolder();
// $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute.
Path dataHome();
// $XDG_CONFIG_HOME, or ~/.config when it is unset or not absolute.
Path configHome();

}  // namespace lumaret::platform::posix
