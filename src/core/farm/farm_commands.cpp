#include "farm/farm_commands.h"

#include "i18n/lang.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QStringList>

#include <vector>

namespace pw {

namespace {

QString msg(const char* key) {
    return IdRes(QString::fromLatin1(key));
}

// Columns padded to their widest cell, two spaces apart.
QString table(const std::vector<QStringList>& rows) {
    std::vector<int> widths;
    for (const QStringList& row : rows)
        for (int i = 0; i < row.size(); ++i) {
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

QString farmStatus(const Farm& farm) {
    std::vector<QStringList> rows;
    rows.push_back({msg("status.fork"), msg("status.state"), msg("status.farmer"),
                    msg("status.plots"), msg("status.eligible"), msg("status.proofs"),
                    msg("status.lookup"), msg("status.lastChallenge"), msg("status.alerts")});
    Server& server = farm.registry();
    for (const HarvesterItemPtr& item : server.harvesterList()) {
        const auto c = server.controller(item->Name);
        if (!c) continue;
        const int state = c->State.load();
        if (!item->checked() && state == HarvestsInfo::Stopped) continue;
        const HarvesterTotal t = c->GetTotal();
        QStringList alerts;
        if (const AlertEngine* engine = farm.alerts())
            for (const AlertChange& a : engine->standing(item->Name))
                alerts << alertText(a);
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
             alerts.isEmpty() ? QStringLiteral("-") : alerts.join(QStringLiteral("; "))});
    }
    return table(rows);
}

void answerControl(Farm& farm, const QString& holder, const QString& request,
                   ControlServer::Reply reply) {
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
