#pragma once

#include "common/error.h"

#include <QString>
#include <QStringList>

namespace pw {

// Reads a plot directory list as the user typed it, one directory per line:
// blanks around a line and a leading list marker ("- ", as YAML lists and the
// client's "plots show" print them) are dropped, empty lines skipped, and a
// Windows drive letter is upper-cased. Every directory must exist; otherwise
// the error names the last line that does not (lines counted from 1, empty
// ones included) and no list is returned.
Result<QStringList> checkPlotPathLines(const QString& text);

// One line's directory as above (empty when the line holds none).
QString plotPathFromLine(const QString& line);

}  // namespace pw
