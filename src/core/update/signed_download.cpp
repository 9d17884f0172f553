#include "update/signed_download.h"

#include "update/signature.h"
#include "update/stream_hash.h"

#include <QFile>
#include <QFileInfo>

#include <memory>

namespace pw {

DownloadStart downloadSigned(const QString& url, const QString& partial, const QString& fileName,
                             const QStringList& keys, double size, const ProgressFn& progress,
                             CompletionFn verified,
                             std::function<void(const CancelHandle&)> onSent) {
    auto hasher = std::make_shared<StreamHash>(partial);
    auto completion = [=, verified = std::move(verified)](const Error& downloadErr,
                                                          bool cancelled) {
        if (downloadErr) {
            if (cancelled) QFile::remove(partial);
            verified(downloadErr, cancelled);
            return;
        }
        const QByteArray digest = hasher->finish(QFileInfo(partial).size());
        auto [sidecar, sigErr] = RequestGet(url + QStringLiteral(".sig"));
        const Error result =
            sigErr ? sigErr
                   : verifySignedFile(partial, fileName, sidecar.toUtf8() + '\n', keys, digest);
        if (result) QFile::remove(partial);
        verified(result, false);
    };
    DownloadOptions options;
    options.onSent = std::move(onSent);
    options.onWritten = [hasher](qint64 offset, const char* data, qint64 n) {
        hasher->written(offset, data, n);
    };
    return DownloadFile(url, partial, progress, completion, size, options);
}

}  // namespace pw
