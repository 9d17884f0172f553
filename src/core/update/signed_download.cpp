/*
 * Downloads a file, hashing it as it is written, and hands it on only after its signature has been
 * checked. The write callback feeds a shared hasher; when the download ends, the completion takes
 * the digest, fetches the sidecar, verifies it, and hashes the file once more through the handle
 * it then passes to the caller. Failures after the download delete the partial file. A separate
 * helper copies the open, checked file to its final place.
 */
#include "update/signed_download.h"

#include <QSaveFile>

#include "i18n/lang.h"
#include "update/signature.h"
#include "update/stream_hash.h"

#include <QFile>
#include <QFileInfo>

#include <memory>

namespace pw {

Error saveChecked(QFile* checked, const QString& target) {
    // Writes to a temporary file that commit() renames over the target. Without a commit the
    // destructor discards it, so the early failures below leave the target untouched.
    QSaveFile copy(target);
    bool written = copy.open(QIODevice::WriteOnly);
    char buf[1 << 16];
    qint64 n = 0;
    while (written && (n = checked->read(buf, sizeof buf)) > 0)
        written = copy.write(buf, n) == n;
    // The loop stops on the end (0), a read error (-1) or a failed write; only the first may be
    // committed.
    written = written && n == 0 && copy.commit();
    checked->close();
    if (!written)
        return Error(target + QStringLiteral(": ") +
                     (copy.errorString().isEmpty() ? QStringLiteral("cannot be written")
                                                   : copy.errorString()));
    return {};
}

DownloadStart downloadSigned(const QString& url, const QString& partial, const QString& fileName,
                             const QString& version, const QStringList& keys, double size,
                             const ProgressFn& progress, VerifiedFn verified,
                             std::function<void(const CancelHandle&)> onSent) {
    // A download that could never be used is not made.
    if (keys.isEmpty()) return {noTrustedKeyError(), nullptr};
    // Shared because the write callback and the completion both use it after this function has
    // returned.
    auto hasher = std::make_shared<StreamHash>(partial);
    auto completion = [=, verified = std::move(verified)](const Error& downloadErr,
                                                          bool cancelled) {
        if (downloadErr) {
            // Only a cancelled download is deleted; after another failure the part on disk stays,
            // so a later attempt can resume.
            if (cancelled) QFile::remove(partial);
            verified(downloadErr, cancelled, nullptr, {});
            return;
        }
        // Waits until the hashing thread has worked through its queue.
        const QByteArray digest = hasher->finish(QFileInfo(partial).size());
        // Fetched only now, on the same thread, so a failed download costs no second request.
        auto [sidecar, sigErr] = RequestGet(url + QStringLiteral(".sig"));
        Error result = sigErr;
        if (!result && sidecar.isEmpty())
            result = Error(IdResF(QStringLiteral("update.signatureFailed"),
                                  {IdRes(QStringLiteral("update.sigMissing"))}));
        if (!result)
            result =
                verifySignedFile(partial, fileName, version, sidecar.toUtf8() + '\n', keys, digest);
        // What is used is what was checked: opened once, hashed again
        // through that handle, and handed on open.
        QFile checked(partial);
        if (!result) {
            if (!checked.open(QIODevice::ReadOnly)) {
                result = Error(partial + QStringLiteral(": ") + checked.errorString());
            } else if (auto [again, err] = sha256Of(checked); err || again != digest) {
                result = Error(IdResF(QStringLiteral("update.signatureFailed"),
                                      {IdRes(QStringLiteral("update.changedAfterCheck"))}));
            } else if (!checked.seek(0)) {
                result = Error(partial + QStringLiteral(": ") + checked.errorString());
            }
        }
        if (result) {
            // The handle may be open at this point, and Windows may refuse to delete an open file.
            checked.close();
            QFile::remove(partial);
            // Refused for what it is (not for a network failure on the way).
            const bool refused = !sigErr && result.kind() == NetErrorKind::None;
            verified(refused ? Error(result.text(), NetErrorKind::Untrusted) : result, false,
                     nullptr, {});
            return;
        }
        // `checked` is a local object: the pointer is good only during this call, and the receiver
        // must read or copy the file before returning.
        verified({}, false, &checked, digest);
    };
    DownloadOptions options;
    options.onSent = std::move(onSent);
    options.onWritten = [hasher](qint64 offset, const char* data, qint64 n) {
        hasher->written(offset, data, n);
    };
    return DownloadFile(url, partial, progress, completion, size, options);
}

}  // namespace pw
