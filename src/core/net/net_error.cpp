#include "net/net_error.h"

#include "i18n/lang.h"

namespace pw {

Error IsNetError(const Error& err) {
    if (!err) return {};
    // Every error here comes through the request layer, so the user reads the
    // messages for a failed request: refused, not connected at all, reset.
    switch (err.kind()) {
        case NetErrorKind::Timeout:
            return Error(IdRes(QStringLiteral("utils.connectionServerTimeout")), err.kind());
        case NetErrorKind::Refused:
            return Error(IdRes(QStringLiteral("utils.serverNotConnect")), err.kind());
        case NetErrorKind::Dns:
        case NetErrorKind::ConnectFailed:
            return Error(IdRes(QStringLiteral("utils.networkNotConnect")), err.kind());
        case NetErrorKind::Reset:
            return Error(IdRes(QStringLiteral("utils.wasForciblyClosed")), err.kind());
        case NetErrorKind::ReadFailed:
        case NetErrorKind::None:
        case NetErrorKind::Other:
        case NetErrorKind::Untrusted:
            break;
    }
    return err;
}

}  // namespace pw
