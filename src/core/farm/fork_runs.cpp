#include "farm/fork_runs.h"

#include "alerts/alert_engine.h"
#include "client/fork_client.h"
#include "i18n/lang.h"
#include "store/harvester_cfg.h"
#include "update/ca_down.h"
#include "update/chia_update.h"
#include "update/mirrors.h"
#include "update/version_text.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <memory>
#include <thread>

namespace pw {

namespace {

// Settings key: fork -> the release version refused for its signature.
const QString kRefusedKey = QStringLiteral("refusedPackages");

QJsonObject refusedReleases() {
    auto [text, err] = readConfigItem(kRefusedKey);
    // A setting that cannot be read, or is no JSON object, counts as nothing refused.
    return err ? QJsonObject() : QJsonDocument::fromJson(text.toUtf8()).object();
}

void rememberRefused(const QString& fork, const QString& version, const QString& reason) {
    if (version.isEmpty()) return;
    QJsonObject refused = refusedReleases();
    // Older versions kept the version alone (a text): both are read.
    refused[fork] =
        QJsonObject{{QStringLiteral("version"), version}, {QStringLiteral("reason"), reason}};
    saveConfigItem(kRefusedKey,
                   QString::fromUtf8(QJsonDocument(refused).toJson(QJsonDocument::Compact)));
}

// A freshly installed client's proof of life: its `version` command answers
// with the release it was published as.
Error proveClient(const HarvesterItem& item, const QString& version) {
    auto [out, err] = runOutput(CommandExecEnv(item, {QStringLiteral("version")}), 60 * 1000);
    if (err) return Error(IdResF(QStringLiteral("fork.versionFailed"), {err.text()}));
    QString said;
    for (const QString& line : QString::fromUtf8(out).split(QChar('\n')))
        if (!line.trimmed().isEmpty()) said = line.trimmed();
    if (said != version) {
        // What it said is shown as data: one line, no control characters.
        QString shown = said.left(64);
        for (QChar& ch : shown)
            if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) ch = QChar('?');
        return Error(IdResF(QStringLiteral("fork.versionOther"), {shown}));
    }
    return {};
}

qint64 nowSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

}  // namespace

bool olderThanInstalled(const HarvesterItem& item) {
    const QString offered = item.newVersion(), installed = item.version();
    // (A client not installed, or of a version nobody could read, is older
    // than anything.)
    return isVersionText(offered) && isVersionText(installed) &&
           compareVersions(offered, installed) < 0;
}

QString refusedRelease(const QString& fork) {
    const QJsonValue v = refusedReleases().value(fork);
    return v.isObject() ? v.toObject().value(QStringLiteral("version")).toString() : v.toString();
}

ForkOffer forkOffer(const HarvesterItem& item) {
    ForkOffer o;
    o.installed = item.version();
    o.offered = item.newVersion();
    if (o.offered.isEmpty() || o.offered == o.installed) {
        o.offered.clear();
        return o;
    }
    const QJsonValue v = refusedReleases().value(item.Name);
    const QString refused =
        v.isObject() ? v.toObject().value(QStringLiteral("version")).toString() : v.toString();
    o.refused = refused == o.offered;
    if (o.refused) o.reason = v.toObject().value(QStringLiteral("reason")).toString();
    o.older = olderThanInstalled(item);
    return o;
}

Result<int> checkForkOffers(Server& registry, const VersionShownFn& shown) {
    auto [body, err] = ChiaUpdate().GetNewVersion();
    if (err) return {0, err};
    const HarvesterList list = registry.harvesterList();
    const std::map<QString, QString> offered = readVersionList(body, [&](const QString& name) {
        for (const HarvesterItemPtr& item : list)
            if (item->Name == name) return true;
        return false;
    });
    int count = 0;
    for (const HarvesterItemPtr& item : list) {
        if (!item->checked()) continue;
        const auto it = offered.find(item->Name);
        const QString newest = it == offered.end() ? QString() : it->second;
        const QString installed = GetVersion(*item);
        if (!newest.isEmpty() && newest != installed) {
            item->setNewVersion(newest);
            // An older release is shown, never pushed: a mirror offering an
            // old signed client must not downgrade a farm.
            if (forkOffer(*item).pushed()) ++count;
        }
        // A fork the server offers nothing for is shown as current, not as old.
        if (shown) shown(item->Name, installed, newest.isEmpty() ? installed : newest);
    }
    return {count, {}};
}

ForkRunStart runForkUpdate(Server& registry, const QString& fork, ForkRunViews views,
                           const std::atomic<bool>& closing, bool allowOlder) {
    const std::shared_ptr<HarvestsInfo> c = registry.controller(fork);
    const auto end = [&views](const Error& err, bool cancelled, const QString& installed) {
        if (views.ended) views.ended(err, cancelled, installed);
    };
    if (!c) {
        end(Error(IdRes(QStringLiteral("error"))), false, {});
        return ForkRunStart::Ended;
    }
    // A start or stop under way finishes first.
    while (c->Running.load() && !closing.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const HarvesterItemPtr item = c->Item;
    const QString version = item->newVersion();
    if (version.isEmpty()) return ForkRunStart::NothingOffered;
    if (!allowOlder && olderThanInstalled(*item)) {
        end(Error(IdResF(QStringLiteral("fork.older"), {version, item->version()})), false, {});
        return ForkRunStart::Ended;
    }
    const bool started = c->State.load() > HarvestsInfo::Stopped;
    // Whether `before` stopped the harvester; the download's own task only.
    auto stopped = std::make_shared<bool>(false);
    auto shared = std::make_shared<ForkRunViews>(std::move(views));
    const auto before = [c, started, stopped, shared] {
        if (shared->installing) shared->installing(started);
        if (!started) return;
        c->Stop();
        *stopped = true;
    };
    const auto starting = [c, shared] {
        if (shared->starting) shared->starting();
        return c->Start();
    };
    const QString target = item->GetBlockchainPath() + fork;
    const CompletionFn completion = [c, fork, version, target, started, stopped, starting, shared](
                                        const Error& err, bool cancelled) {
        Error result = err;
        if (!result) {
            // The new client proves itself before the old one goes: it
            // answers `version` with the release, and the harvester that
            // was farming starts on it. Otherwise the old client comes back
            // (and farms again), and the release is not offered by itself
            // again.
            Error proof = proveClient(*c->Item, version);
            if (!proof && started && starting())
                proof = Error(IdRes(QStringLiteral("fork.startFailed")));  // the log says why
            if (!proof) {
                dropOldFolder(target);
                c->Item->setVersion(version);
                c->Item->setNewVersion(QString());
                if (AlertEngine* alerts = alertEngine().get())
                    alerts->setRolledBack(fork, {}, nowSeconds());
            } else {
                if (started) c->Stop();
                const Error back = rollBackFolder(target);
                const QString installed = GetVersion(*c->Item);
                rememberRefused(fork, version, proof.text());
                result = Error(back ? IdResF(QStringLiteral("fork.rollBackFailed"),
                                             {version, proof.text(), back.text()})
                                    : IdResF(QStringLiteral("fork.rolledBack"),
                                             {version, proof.text(), installed}));
                if (AlertEngine* alerts = alertEngine().get())
                    alerts->setRolledBack(fork, {fork, version, installed, proof.text()},
                                          nowSeconds());
                if (started) starting();
            }
        } else {
            // The old client is still in place after a failed installation:
            // the harvester that was stopped for it farms on with it.
            if (*stopped) starting();
            // Not pushed in front of the farmer by itself again.
            if (err.kind() == NetErrorKind::Untrusted) rememberRefused(fork, version, err.text());
        }
        if (shared->ended) shared->ended(result, cancelled, result ? QString() : version);
    };
    const auto onSent = [shared](const CancelHandle& cancel) {
        if (shared->cancellable) shared->cancellable(cancel);
    };
    const DownloadStart start = ChiaUpdate().Update(
        item->GetBlockchainPath(), fork, version, shared->progress, before, {}, completion, onSent);
    if (start.error) {
        if (shared->ended) shared->ended(start.error, false, {});
        return ForkRunStart::Ended;
    }
    return ForkRunStart::Begun;
}

ForkRunStart runCertificateSync(Server& registry, const QString& fork, ForkRunViews views,
                                const std::atomic<bool>& closing) {
    const std::shared_ptr<HarvestsInfo> c = registry.controller(fork);
    const std::shared_ptr<CADown> ca = caDown();
    if (!c || !ca) {
        if (views.ended)
            views.ended(Error(IdRes(QStringLiteral("noCertificateService"))), false, {});
        return ForkRunStart::Ended;
    }
    // A start or stop under way finishes first.
    while (c->Running.load() && !closing.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto shared = std::make_shared<ForkRunViews>(std::move(views));
    const auto after = [c, shared] {
        // The state is read once the files are here, not when the run began. A harvester that is
        // stopped by now is left stopped.
        if (c->State.load() <= HarvestsInfo::Stopped) return;
        if (shared->installing) shared->installing(true);
        c->Stop();
        if (shared->starting) shared->starting();
        c->Start();
    };
    // There is no version to tell, so `installed` is empty after a success too.
    const CompletionFn completion = [shared](const Error& err, bool cancelled) {
        if (shared->ended) shared->ended(err, cancelled, {});
    };
    const auto onSent = [shared](const CancelHandle& cancel) {
        if (shared->cancellable) shared->cancellable(cancel);
    };
    // The empty step before the swap leaves a running harvester alone while the files are fetched;
    // it is stopped only in `after`.
    const DownloadStart start = ca->Update(
        c->Item->GetSSLPath(), c->Item->ip(), fork, shared->progress, [] {}, after, completion,
        onSent);
    if (start.error) {
        if (shared->ended) shared->ended(start.error, false, {});
        return ForkRunStart::Ended;
    }
    return ForkRunStart::Begun;
}

}  // namespace pw
