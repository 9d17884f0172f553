/*
 * Turns the text of a control request into an answer about a farm or an action on it.
 * answerControl() splits the request into words, matches the verb together with the word count,
 * and hands the outcome to the reply callback, either before it returns or later through a
 * callback given to the farm or the notifier. The two status functions read controllers, alerts,
 * resources and plot scans, and lay out their rows with one table helper. A request that matches
 * no form is answered as unknown.
 */
#include "farm/farm_commands.h"

#include "i18n/lang.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QStringList>

#include <algorithm>

#include <vector>

namespace pw {

namespace {

QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}

// Columns padded to their widest cell, two spaces apart.
QString table(const std::vector<QStringList>& rows) {
    // All rows are measured before the first is written. A column with cells of 2 and 4 characters
    // gets width 4, so its cells are padded to 6.
    std::vector<int> widths;
    for (const QStringList& row : rows)
        for (int i = 0; i < row.size(); ++i) {
            // Rows may differ in length. As i rises by one, a longer row adds one column at a
            // time, which keeps widths[i] in range.
            if (static_cast<int>(widths.size()) <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], static_cast<int>(row[i].size()));
        }
    QString out;
    for (const QStringList& row : rows) {
        QString line;
        for (int i = 0; i < row.size(); ++i)
            line += i + 1 < row.size() ? row[i].leftJustified(widths[i] + 2) : row[i];
        out += line.trimmed() + QChar('\n');
    }
    return out;
}

}  // namespace

// Harvesters are read one after another, so the rows do not show a single moment. The cells of a
// row must keep the order of the heading row, since table() matches them by position alone.
QString farmStatus(const Farm& farm) {
    const QString header = farmSummaryText(farm.summary()) + QChar('\n');
    std::vector<QStringList> rows;
    rows.push_back({msg("status.fork"), msg("status.state"), msg("status.farmer"),
                    msg("status.plots"), msg("status.eligible"), msg("status.proofs"),
                    msg("status.lookup"), msg("status.lastChallenge"), msg("status.memory"),
                    msg("status.alerts")});
    Server& server = farm.registry();
    for (const HarvesterItemPtr& item : server.harvesterList()) {
        const auto c = server.controller(item->Name);
        if (!c) continue;
        // Read once, so that the skip below and the state and farmer cells agree even if the
        // harvester changes meanwhile.
        const int state = c->State.load();
        if (!item->checked() && state == HarvestsInfo::Stopped) continue;
        const HarvesterTotal t = c->GetTotal();
        QStringList alerts;
        if (const AlertEngine* engine = farm.alerts())
            for (const AlertChange& a : engine->standing(item->Name))
                alerts << alertText(a);
        // A HarvestsTimeSum of 1.5 over 3 lookups reads 0.500s. A count of zero gives a dash,
        // which also avoids dividing by zero, and a Timestamp of zero gives a dash instead of a
        // date in 1970.
        rows.push_back(
            {item->Name,
             msg(state == HarvestsInfo::Farming   ? "status.farming"
                 : state == HarvestsInfo::Started ? "status.started"
                                                  : "status.stopped"),
             state == HarvestsInfo::Stopped
                 ? QStringLiteral("-")
                 : msg(state == HarvestsInfo::Farming ? "status.yes" : "status.no"),
             QString::number(t.Plots), QString::number(t.EligibleSum), QString::number(t.ProofsSum),
             t.HarvestsCount > 0
                 ? QString::number(t.HarvestsTimeSum / t.HarvestsCount, 'f', 3) + QChar('s')
                 : QStringLiteral("-"),
             t.Timestamp > 0 ? QDateTime::fromSecsSinceEpoch(t.Timestamp)
                                   .toString(QStringLiteral("MM-dd HH:mm:ss"))
                             : QStringLiteral("-"),
             resourcesText(farm.resources().of(item->Name)),
             alerts.isEmpty() ? QStringLiteral("-") : alerts.join(QStringLiteral("; "))});
    }
    return header + table(rows);
}

namespace {

// The divisor is 2 to the 40th, so 1649267441664 bytes read 1.500T.
QString tib(qint64 bytes) {
    return QString::number(double(bytes) / 1099511627776.0, 'f', 3) + QChar('T');
}

}  // namespace

// An unknown fork is the one error here. Plots not scanned yet give a normal text, so
// answerControl() reports that as success. Otherwise the two tables come back with an empty line
// between them.
Result<QString> plotsStatus(const Farm& farm, const QString& fork) {
    const auto c = farm.registry().controller(fork);
    if (!c) return {{}, Error(IdResF(QStringLiteral("control.unknownFork"), {fork}))};
    const PlotHealth* health = farm.plotHealth();
    if (!health || health->lastScan() == 0) return {msg("plots.notScanned") + QChar('\n'), {}};
    std::vector<QStringList> dirs;
    dirs.push_back({msg("plots.directory"), msg("plots.device"), msg("plots.count"),
                    msg("plots.size"), msg("plots.formats"), msg("plots.free"),
                    msg("plots.changed"), msg("plots.trouble")});
    for (const PlotHealth::Directory& d : health->directories(fork)) {
        const PlotDirectory& s = *d.scan;
        dirs.push_back({s.path, s.volume.device.isEmpty() ? QStringLiteral("-") : s.volume.device,
                        QString::number(s.plots), tib(s.bytes), plotFormatsText(s),
                        s.volume.ok ? tib(s.volume.freeBytes) : QStringLiteral("-"),
                        s.lastChange > 0 ? QDateTime::fromSecsSinceEpoch(s.lastChange)
                                               .toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                         : QStringLiteral("-"),
                        plotTroubleText(d.trouble)});
    }
    std::vector<PlotListEntry> plots = health->plotList(fork, c->plotFindings());
    std::stable_sort(plots.begin(), plots.end(),
                     [](const PlotListEntry& a, const PlotListEntry& b) {
                         // Comparing the flags with > puts true before false, so plots in a state
                         // other than Farmed come first. Within each group the stable sort keeps
                         // the order plotList() gave.
                         return (a.state != PlotListEntry::State::Farmed) >
                                (b.state != PlotListEntry::State::Farmed);
                     });
    std::vector<QStringList> list;
    list.push_back({msg("plots.state"), msg("plots.file"), msg("plots.k"), msg("plots.size"),
                    msg("plots.reason")});
    for (const PlotListEntry& e : plots) {
        const QString reason = plotReasonText(e);
        list.push_back({plotStateText(e.state), e.file.path,
                        e.file.plot.k > 0 ? QString::number(e.file.plot.k) : QStringLiteral("-"),
                        e.file.size > 0 ? tib(e.file.size) : QStringLiteral("-"),
                        reason.isEmpty() ? QStringLiteral("-") : reason});
    }
    return {table(dirs) + QChar('\n') + table(list), {}};
}

void answerControl(Farm& farm, const QString& holder, const QString& request,
                   ControlServer::Reply reply) {
    // Repeated spaces count as one, and value() gives an empty string for a missing word, so an
    // empty request falls through to the unknown answer. A fork name has to be a single word to
    // match.
    const QStringList words = request.split(QChar(' '), Qt::SkipEmptyParts);
    const QString verb = words.value(0);
    if (verb == QLatin1String("who") && words.size() == 1) {
        reply(true, IdResF(QStringLiteral("control.holder"),
                           {holder, QCoreApplication::applicationPid()}));
        return;
    }
    if (verb == QLatin1String("status") && words.size() == 1) {
        reply(true, farmStatus(farm));
        return;
    }
    if (verb == QLatin1String("notify") && words.value(1) == QLatin1String("test") &&
        words.size() <= 3) {
        const std::shared_ptr<Notifier> notifier = farm.notifier();
        if (!notifier || notifier->settings().channels.empty()) {
            reply(false, msg("notify.noChannels"));
            return;
        }
        const QString channel = words.value(2);
        // Leaving out the name counts as known, and the empty string goes on to testLater(). A
        // given name must match a configured channel before a test starts.
        bool known = channel.isEmpty();
        for (const NotifyChannel& c : notifier->settings().channels)
            known = known || c.name == channel;
        if (!known) {
            reply(false, IdResF(QStringLiteral("notify.unknownChannel"), {channel}));
            return;
        }
        // The servers' answers take their time: not on the channel's thread.
        notifier->testLater(channel, [reply](const Notifier::TestResults& results) {
            // One failed channel makes the whole answer a failure, though the lines still tell
            // which channels took the message.
            bool allOk = true;
            QStringList lines;
            for (const auto& [name, result] : results) {
                allOk = allOk && !result.error;
                lines << (result.error
                              ? IdResF(QStringLiteral("notify.testFailed"),
                                       {name, result.error.text()})
                              : IdResF(QStringLiteral("notify.testSent"), {name, result.value}));
            }
            reply(allOk, lines.join(QChar('\n')) + QChar('\n'));
        });
        return;
    }
    if (verb == QLatin1String("plots") && words.size() == 2) {
        auto [text, err] = plotsStatus(farm, words[1]);
        reply(!err, err ? err.text() : text);
        return;
    }
    // With "reset all" refused here, the branch for "all" below can take anything but start as a
    // stop.
    if ((verb != QLatin1String("start") && verb != QLatin1String("stop") &&
         verb != QLatin1String("reset")) ||
        words.size() != 2 || (verb == QLatin1String("reset") && words[1] == QLatin1String("all"))) {
        reply(false, IdResF(QStringLiteral("control.unknown"), {request}));
        return;
    }
    const bool start = verb == QLatin1String("start");
    const QString fork = words[1];
    if (fork == QLatin1String("all")) {
        if (!start) {
            farm.stopAll();
            reply(true, msg("control.stoppingAll"));
            return;
        }
        // Read before startAll(), because that call may change the counts. Joined reports them to
        // tell how far the start under way had come.
        const StartAllState before = farm.startAllState();
        switch (farm.startAll(Farm::kCommandInterval)) {
            case Farm::StartAllAnswer::Started:
                reply(true, IdResF(QStringLiteral("control.startingAll"),
                                   {qint64(Farm::kCommandInterval)}));
                return;
            case Farm::StartAllAnswer::Joined:
                reply(true, IdResF(QStringLiteral("control.startAllJoined"),
                                   {qint64(before.done), qint64(before.total)}));
                return;
            case Farm::StartAllAnswer::CountdownCancelled:
                reply(true, msg("control.countdownCancelled"));
                return;
            case Farm::StartAllAnswer::Closing:
                reply(false, msg("control.closing"));
                return;
        }
        return;
    }
    // Captures by value, since the farm may call it after this function has returned. err decides
    // the success flag alone; the text is sent in both cases.
    const auto answer = [reply, fork](const Error& err, const QString& text) {
        reply(!err, fork + QStringLiteral(": ") + text);
    };
    // The farm's checks, as for the tile's button: a refusal is the answer.
    const Error refused = verb == QLatin1String("reset") ? farm.resetHarvester(fork, answer)
                          : start                        ? farm.startHarvester(fork, answer)
                                                         : farm.stopHarvester(fork, answer);
    if (refused) reply(false, refused.text());
}

}  // namespace pw
