#pragma once

#include "common/error.h"

#include <QString>

namespace pw {

// True when this program runs from the folder the system package installs
// programs into (/usr/bin), or on Windows from a per-machine install (a
// marker file beside it): its files then belong to the package manager or
// the installer.
bool installedBySystem();

// The home of a program the system installed: $XDG_DATA_HOME/plotwarden, or
// ~/.local/share/plotwarden; %LOCALAPPDATA%\plotWarden on Windows.
QString installedHome();

// A program the system installed works in its home (made when missing)
// instead of the current folder; nothing changes otherwise.
Error enterInstalledHome();

}  // namespace pw
