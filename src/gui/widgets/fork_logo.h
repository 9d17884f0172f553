#pragma once

#include <QPixmap>
#include <QString>
#include <QStringList>

namespace pw::gui {

// The names that have a logo (every catalogue fork and a few more).
const QStringList& logoNames();

// The logo of `name` (exact, case-sensitive), or a null pixmap. Drawn once
// per name on first use and shared afterwards.
QPixmap Query(const QString& name);

}  // namespace pw::gui
