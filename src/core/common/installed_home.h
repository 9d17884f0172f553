#pragma once

#include "common/error.h"

#include <QString>

namespace pw {

// True when this program runs from the folder the system package installs
// programs into (/usr/bin): its files then belong to the package manager.
bool installedBySystem();

// The home of a program the system installed: $XDG_DATA_HOME/plotwarden, or
// ~/.local/share/plotwarden.
QString installedHome();

// A program the system installed works in its home (made when missing)
// instead of the current folder; nothing changes otherwise.
Error enterInstalledHome();

}  // namespace pw
