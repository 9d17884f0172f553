#include "client/fork_client.h"
#include "common/paths.h"

#include "i18n/lang.h"
#include "platform/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <set>

namespace pw {

QString envPrefix(const HarvesterItem& item) {
    if (item.Name == QLatin1String("ssd")) return QStringLiteral("SSDCOIN");
    return item.ExeName.toUpper();
}

QStringList forkEnvironment(const HarvesterItem& item, const PathContext& ctx) {
    const QString prefix = envPrefix(item);
    const QString root = item.GetNetworkPath({}, ctx);
    const QString keys = item.GetKeysPath(ctx);
    QStringList entries{prefix + QStringLiteral("_ROOT=") + root,
                        prefix + QStringLiteral("_KEYS_ROOT=") + keys};
    if (item.Name != QLatin1String("chia")) {
        entries.append(QStringLiteral("CHIA_ROOT=") + root);
        entries.append(QStringLiteral("CHIA_KEYS_ROOT=") + keys);
    }
    entries += platform::essentialEnvironment();
    // One entry per variable: "rose" runs chia.exe, so CHIA_ROOT comes twice.
    QStringList unique;
    std::set<QString> seen;
    for (const QString& e : entries) {
        const QString name = e.left(e.indexOf(QChar('=')));
        if (seen.insert(name).second) unique.append(e);
    }
    return unique;
}

Command CommandExecEnv(const HarvesterItem& item, const QStringList& args, const PathContext& ctx) {
    Command cmd;
    cmd.program = item.GetExeFile(ctx);
    cmd.args = args;
    cmd.env = forkEnvironment(item, ctx);
    cmd.hidden = true;
    return cmd;
}

namespace {

Command configureFarmerCommand(const HarvesterItem& item, const QString& ip, qint64 port,
                               const PathContext& ctx) {
    return CommandExecEnv(
        item,
        {QStringLiteral("configure"), QStringLiteral("-log-level"), QStringLiteral("INFO"),
         QStringLiteral("--set-farmer-peer"), ip + QChar(':') + QString::number(port)},
        ctx);
}

}  // namespace

std::vector<Command> startSequenceCommands(const HarvesterItem& item, const QString& caFolder,
                                           const QString& ip, qint64 port, const PathContext& ctx) {
    // Three separate runs instead of one shell line: the farmer address is
    // user input and paths may hold blanks, so nothing passes through a shell.
    std::vector<Command> cmds{
        CommandExecEnv(item, {QStringLiteral("init"), QStringLiteral("-c"), caFolder}, ctx),
        configureFarmerCommand(item, ip, port, ctx),
        CommandExecEnv(item, {QStringLiteral("start"), QStringLiteral("harvester")}, ctx),
    };
    for (Command& c : cmds)
        c.workDir = item.GetExePath(ctx);
    return cmds;
}

namespace {

// The shortest text between a "-" and the next "-", without a ".dev…" tail
// and without ".dist"; nullopt when the name has no such pair.
std::optional<QString> extractVersion(const QString& dirName) {
    static const QRegularExpression re(QStringLiteral("-(.*?)-"));
    const QRegularExpressionMatch m = re.match(dirName);
    if (!m.hasMatch()) return std::nullopt;
    QString v = m.captured(1);
    const qsizetype dev = v.indexOf(QLatin1String(".dev"), 1);
    if (dev > 0) v.truncate(dev);
    v.remove(QLatin1String(".dist"));
    return v;
}

bool dashAfterFirst(const QString& s) {
    return s.indexOf(QChar('-'), 1) > 0;
}

QStringList sortedSubdirs(const QString& folder, bool* listed) {
    QDir dir(folder);
    *listed = dir.exists() && dir.isReadable();
    return dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

}  // namespace

std::optional<QString> versionFromFolderNames(const QStringList& sortedDirs, const QString& exeName,
                                              const QString& name) {
    QStringList remembered;
    std::optional<QString> found;
    for (const QString& dir : sortedDirs) {
        if (dashAfterFirst(dir) && (dir.startsWith(exeName) || dir.startsWith(name))) {
            // The walk stops at the first such folder, with or without a match.
            found = extractVersion(dir);
            break;
        }
        if (dir.size() >= 5 && dir.startsWith(QLatin1String("chia_"))) remembered.append(dir);
    }
    if (found && !found->isEmpty()) return found;
    // No version from the fork's own folder (none, or an empty one): the
    // first remembered chia_ folder may have it.
    for (const QString& dir : remembered) {
        if (!dashAfterFirst(dir)) continue;
        if (auto v = extractVersion(dir); v && !v->isEmpty()) return v;
        break;
    }
    return found;
}

QString GetVersion(HarvesterItem& item, const PathContext& ctx) {
    const QString version = readInstalledVersion(item, ctx);
    item.setVersion(version);
    return version;
}

QString readInstalledVersion(const HarvesterItem& item, const PathContext& ctx) {
    const QString folder = item.GetExePath(ctx);
    if (!QFileInfo(folder).isDir()) return QStringLiteral("-.-.-");
    const QString unknown = IdRes(QStringLiteral("unknown"));
    bool listed = false;
    const QStringList top = sortedSubdirs(folder, &listed);
    if (!listed) return unknown;
    if (auto v = versionFromFolderNames(top, item.ExeName, item.Name)) return *v;
    // Clients from 2.2 on keep the dist-info folder inside daemon/_internal/.
    const QString internal = QDir(folder).filePath(QStringLiteral("daemon/_internal"));
    const QStringList inner = sortedSubdirs(internal, &listed);
    if (listed) {
        if (auto v = versionFromFolderNames(inner, item.ExeName, item.Name)) return *v;
    }
    return unknown;
}

QStringList plotDirsFromOutput(const QString& output) {
    // A drive path written either way (D:\plots, D:/plots) and a network
    // share (\\nas\plots) are folders too, as Windows reads them.
    static const QRegularExpression windowsPath(QStringLiteral(R"(^\s*([A-Za-z]:/|\\\\[^\\]))"));
    QStringList dirs;
    for (const QString& line : output.split(QChar('\n'))) {
        if (line.indexOf(QLatin1String(":\\"), 1) > 0 || line.startsWith(QChar('/')) ||
            windowsPath.match(line).hasMatch())
            dirs.append(line.trimmed());
    }
    return dirs;
}

Result<QStringList> GetPlotsDir(const HarvesterItem& item) {
    auto [out, err] =
        runCombined(CommandExecEnv(item, {QStringLiteral("plots"), QStringLiteral("show")}));
    return {plotDirsFromOutput(QString::fromUtf8(out)), err};
}

Error RemoveLogFile(const QString& folder, bool keepCurrent) {
    QDir dir(folder);
    if (!dir.exists())
        return Error(QStringLiteral("open %1: no such file or directory").arg(shownPath(folder)));
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    Error last;
    for (const QFileInfo& e : entries) {
        if (e.isDir() || !e.fileName().startsWith(QLatin1String("debug.log"))) continue;
        QFile f(e.absoluteFilePath());
        if (keepCurrent && e.fileName() == QLatin1String("debug.log")) {
            // The running client appends to this file: emptied in place, it
            // writes on into it and the log follower starts it again.
            last = f.resize(0) ? Error()
                               : Error(QStringLiteral("empty %1: %2")
                                           .arg(e.absoluteFilePath(), f.errorString()));
            continue;
        }
        last =
            f.remove()
                ? Error()
                : Error(QStringLiteral("remove %1: %2").arg(e.absoluteFilePath(), f.errorString()));
    }
    return last;
}

Error RebootHarvester(const HarvesterItem& item) {
    auto [out, err] = runCombined(CommandExecEnv(
        item, {QStringLiteral("start"), QStringLiteral("-r"), QStringLiteral("harvester")}));
    const QString text = QString::fromUtf8(out);
    if (text.contains(QLatin1String("started"))) return err;
    return Error(text);
}

Error ConfigureFarmer(const HarvesterItem& item) {
    Command cmd = configureFarmerCommand(item, item.ip(), item.port(), PathContext::current());
    cmd.workDir = item.GetExePath();
    auto [out, err] = runCombined(cmd);
    if (err) return Error(err.text() + QChar('\n') + QString::fromUtf8(out).trimmed());
    return {};
}

}  // namespace pw
