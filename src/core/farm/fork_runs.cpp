#include "farm/fork_runs.h"

#include "client/fork_client.h"
#include "i18n/lang.h"
#include "store/harvester_cfg.h"
#include "update/ca_down.h"
#include "update/chia_update.h"
#include "update/mirrors.h"
#include "update/version_text.h"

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
    return err ? QJsonObject() : QJsonDocument::fromJson(text.toUtf8()).object();
}

void rememberRefused(const QString& fork, const QString& version) {
    if (version.isEmpty()) return;
    QJsonObject refused = refusedReleases();
    refused[fork] = version;
    saveConfigItem(kRefusedKey,
                   QString::fromUtf8(QJsonDocument(refused).toJson(QJsonDocument::Compact)));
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
    return refusedReleases().value(fork).toString();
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
    const QJsonObject refused = refusedReleases();
    for (const HarvesterItemPtr& item : list) {
        if (!item->checked()) continue;
        const auto it = offered.find(item->Name);
        const QString newest = it == offered.end() ? QString() : it->second;
        const QString installed = GetVersion(*item);
        if (!newest.isEmpty() && newest != installed) {
            item->setNewVersion(newest);
            // An older release is shown, never pushed: a mirror offering an
            // old signed client must not downgrade a farm.
            if (refused.value(item->Name).toString() != newest && !olderThanInstalled(*item))
                ++count;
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
        c->Start();
    };
    const auto after = [started, starting] {
        if (started) starting();
    };
    const CompletionFn completion = [c, fork, version, stopped, starting, shared](const Error& err,
                                                                                  bool cancelled) {
        // The old client is still in place after a failed installation: the
        // harvester that was stopped for it farms on with it.
        if (err && *stopped) starting();
        if (!err) {
            c->Item->setVersion(version);
            c->Item->setNewVersion(QString());
        } else if (err.kind() == NetErrorKind::Untrusted) {
            // Not pushed in front of the farmer by itself again.
            rememberRefused(fork, version);
        }
        if (shared->ended) shared->ended(err, cancelled, err ? QString() : version);
    };
    const auto onSent = [shared](const CancelHandle& cancel) {
        if (shared->cancellable) shared->cancellable(cancel);
    };
    const DownloadStart start =
        ChiaUpdate().Update(item->GetBlockchainPath(), fork, version, shared->progress, before,
                            after, completion, onSent);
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
        if (c->State.load() <= HarvestsInfo::Stopped) return;
        if (shared->installing) shared->installing(true);
        c->Stop();
        if (shared->starting) shared->starting();
        c->Start();
    };
    const CompletionFn completion = [shared](const Error& err, bool cancelled) {
        if (shared->ended) shared->ended(err, cancelled, {});
    };
    const auto onSent = [shared](const CancelHandle& cancel) {
        if (shared->cancellable) shared->cancellable(cancel);
    };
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
