#pragma once

#include "common/error.h"
#include "harvest/server.h"
#include "net/http.h"

#include <QString>

#include <atomic>
#include <functional>

namespace pw {

// The fork update check: reads the versions the update server offers, keeps
// in each shown record the one that differs from the installed client, and
// tells each shown fork's installed and offered version (`shown` may run on
// the calling task). Returns how many forks are offered a version, leaving
// out a release refused before for its signature and one older than the
// installed client.
using VersionShownFn =
    std::function<void(const QString& fork, const QString& installed, const QString& offered)>;
Result<int> checkForkOffers(Server& registry, const VersionShownFn& shown);

// True when the release offered for the record is older than its installed
// client: never installed by itself, only when a person says so.
bool olderThanInstalled(const HarvesterItem& item);

// The release a fork's package was refused in for its signature (empty: none).
QString refusedRelease(const QString& fork);

// What the update server offers a fork, in one place for the tile, the
// download window and the checks: the version, and whether it was refused
// (why) or is older than the installed one.
struct ForkOffer {
    QString installed;
    QString offered;  // empty: nothing newer than the installed one
    bool refused = false;
    QString reason;  // why it was refused, as it was said then (empty for older records)
    bool older = false;
    // Offered to the farmer (shown and pushed): neither refused nor older.
    bool pushed() const { return !offered.isEmpty() && !refused && !older; }
};
ForkOffer forkOffer(const HarvesterItem& item);

// What one fork's run (a client update, a certificate sync) tells the one
// who started it (any task).
struct ForkRunViews {
    ProgressFn progress;
    // The download can be cancelled with this until the package is here.
    std::function<void(const CancelHandle&)> cancellable;
    // The download is here and checked: no cancel any more; a started
    // harvester is stopped for the swap now (`stopping`).
    std::function<void(bool stopping)> installing;
    // The stopped harvester is started again.
    std::function<void()> starting;
    // The run's end: the error, or success (an update: the installed version).
    std::function<void(const Error& err, bool cancelled, const QString& installed)> ended;
};

enum class ForkRunStart {
    Begun,           // `ended` follows on the download's task
    Ended,           // it could not begin: `ended` has run already
    NothingOffered,  // the fork is current: nothing is called
};

// Downloads, checks and installs the offered package of `fork`, stopping a
// started harvester only for the swap and starting it again afterwards (also
// after a failed installation, with its old client). Returns once the
// download has begun or failed to. A release refused for its signature is
// remembered, so that it is not offered by itself again. A release older
// than the installed client ends the run with an error unless `allowOlder`.
ForkRunStart runForkUpdate(Server& registry, const QString& fork, ForkRunViews views,
                           const std::atomic<bool>& closing, bool allowOlder = false);

// Fetches the fork's CA files from the certificate service beside its farmer
// into its SSL folder; a started harvester is then stopped and started
// again, so that it connects with them. Returns once the download has begun
// (Begun) or could not (Ended, after `ended`).
ForkRunStart runCertificateSync(Server& registry, const QString& fork, ForkRunViews views,
                                const std::atomic<bool>& closing);

}  // namespace pw
