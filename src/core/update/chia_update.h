#pragma once

#include "common/error.h"
#include "net/http.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace pw {

// Fork client packages from the update server: the newest versions, a
// package's size, and the download and installation of one package. Nothing
// downloaded is installed unless its signature is good, and an installed
// client is replaced whole or not at all.
class ChiaUpdate {
  public:
    // The mirrors, trusted keys and archive password of the settings.
    ChiaUpdate();
    ChiaUpdate(QStringList mirrors, QStringList keys, QString password);

    Result<QString> GetNewVersion() const;
    Result<double> GetHeader(const QString& name) const;

    // Downloads <mirror>/update/blockchain_list/<name>.zip into
    // <exepath><name>.zip.download (resuming what an earlier attempt left),
    // then on the download's task: checks the signature sidecar, which must
    // name `version` (a failure deletes the download), unpacks the checked
    // bytes into <exepath><name>.new, then `before` and a swap for
    // <exepath><name> by renames (any failure leaves the old folder as it
    // was; after success it stays as <exepath><name>.old for the caller to
    // drop or roll back to), `after` on success, and last `callback`. Errors before the download
    // begins (no trusted key among them) are returned here, without a callback. `onSent` gets the
    // cancel handle as soon as the request is under way, before the
    // completion can run.
    DownloadStart Update(const QString& exepath, const QString& name, const QString& version,
                         ProgressFn progress, std::function<void()> before,
                         std::function<void()> after, CompletionFn callback,
                         std::function<void(const CancelHandle&)> onSent = nullptr) const;

  private:
    QStringList mirrors_;
    QStringList keys_;
    QString password_;
};

// Replaces the folder `target` by `replacement` with renames; the old folder
// is kept as <target>.old until the new one is in place, and put back when
// the swap fails. With `keepOld` it stays there after the swap, until
// dropOldFolder() or rollBackFolder().
Error swapFolder(const QString& replacement, const QString& target, bool keepOld = false);

// Puts the kept <target>.old back in place of <target>, by renames (the
// failed one goes aside as <target>.failed and is removed when it can be).
Error rollBackFolder(const QString& target);
// Removes the kept <target>.old: the new folder has proved itself.
void dropOldFolder(const QString& target);

// A <target>.old without its <target> is the client of a swap or a roll-back
// that was cut short: renamed back. True when it was.
bool restoreInterruptedSwap(const QString& target);

// Removes a file, a link (never what it leads to) or a folder with what it
// holds (links inside removed as links).
Error removeTree(const QString& path);

}  // namespace pw
