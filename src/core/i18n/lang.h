#pragma once

#include <QString>

namespace pw {

// The text of a message key in the current language; empty when no language
// file has it.
QString IdRes(const QString& key);

}  // namespace pw
