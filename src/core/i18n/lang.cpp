#include "i18n/lang.h"

namespace pw {

QString IdRes(const QString&) { return QString(); }

}  // namespace pw
