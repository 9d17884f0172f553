#include "net/net_error.h"

#include "i18n/lang.h"

namespace pw {

Error IsNetError(const Error& err) {
    if (!err) return {};
    switch (err.kind()) {
        case NetErrorKind::Timeout:
            return Error(IdRes(QStringLiteral("utils.connectionServerTimeout")), err.kind());
        case NetErrorKind::Dns:
            return Error(QStringLiteral("DNS:") + err.text(), err.kind());
        case NetErrorKind::Refused:
            return Error(IdRes(QStringLiteral("utils.connectionRefused")), err.kind());
        case NetErrorKind::ReadFailed:
            return Error(IdRes(QStringLiteral("utils.networkTimeout")), err.kind());
        case NetErrorKind::Reset:
            return Error(IdRes(QStringLiteral("utils.wasForciblyClosed")), err.kind());
        case NetErrorKind::None:
        case NetErrorKind::Other:
            break;
    }
    return err;
}

}  // namespace pw
