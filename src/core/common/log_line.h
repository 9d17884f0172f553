#pragma once

#include <QString>

namespace pw {

// `text` as one line of a log: line breaks, tabs and every other control
// character (C0, DEL, C1, the Unicode line and paragraph separators) written
// as escapes ("\n", "\t", "\x1b", "\u2028"), so that text from outside (a
// mirror, a client's output) can never start a forged line of its own.
QString oneLogLine(const QString& text);

}  // namespace pw
