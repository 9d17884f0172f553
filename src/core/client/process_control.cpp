/*
 * Finds running processes by the path of their executable and ends processes by id. Both lookups
 * take the process list from the platform layer and pass it to a pure text function that gets the
 * path style as a parameter; if the listing fails, its error is returned with nothing found. Ids
 * travel as decimal text, so TaskKill has to parse them back.
 */
#include "client/process_control.h"

namespace pw {

namespace {

Qt::CaseSensitivity pathCase(PathStyle style) {
    return style == PathStyle::Windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

}  // namespace

ForkProcessScan scanForkFolders(PathStyle style,
                                const std::vector<platform::ProcessInfo>& processes,
                                const QString& name) {
    ForkProcessScan scan;
    const QChar sep = pathSeparator(style);
    const QString marker = sep + name + sep;
    const Qt::CaseSensitivity cs = pathCase(style);
    for (const platform::ProcessInfo& p : processes) {
        // The separators in the marker make it match whole folder names only. With the name
        // "blockchain", /opt/blockchain/chia/chia matches at 4, which gives the fork "chia" and
        // the prefix "/opt/".
        const qsizetype at = p.exePath.indexOf(marker, 0, cs);
        // Only a path that holds the folder exactly once counts.
        if (at < 0 || p.exePath.indexOf(marker, at + 1, cs) >= 0) continue;
        const QString rest = p.exePath.mid(at + marker.size());
        const qsizetype end = rest.indexOf(sep);
        const QString fork = end < 0 ? rest : rest.left(end);
        if (!scan.names.contains(fork)) scan.names.append(fork);
        // The first match fixes the prefix; later matches elsewhere still add their names.
        if (scan.prefix.isEmpty()) scan.prefix = p.exePath.left(at) + sep;
    }
    return scan;
}

ForkProcessScan GetProcessNameListByPath(const QString& name) {
    auto [processes, err] = platform::listProcesses();
    if (err) return {{}, {}, err};
    return scanForkFolders(nativePathStyle(), processes, name);
}

QStringList processIdsUnder(PathStyle style, const std::vector<platform::ProcessInfo>& processes,
                            const QString& path) {
    QStringList ids;
    if (path.isEmpty()) return ids;  // an empty prefix would match everything
    // Windows takes either separator (and ignores case): compare one form.
    auto form = [style](QString s) {
        return style == PathStyle::Windows ? s.replace(QChar('/'), QChar('\\')) : s;
    };
    const QString folder = form(path);
    for (const platform::ProcessInfo& p : processes)
        if (form(p.exePath).startsWith(folder, pathCase(style))) ids.append(QString::number(p.pid));
    return ids;
}

Result<QStringList> GetProcessIdByPath(const QString& path) {
    auto [processes, err] = platform::listProcesses();
    if (err) return {{}, err};
    return {processIdsUnder(nativePathStyle(), processes, path), {}};
}

Error TaskKill(const QStringList& ids) {
    QStringList failures;
    for (const QString& id : ids) {
        bool ok = false;
        const quint32 pid = id.toUInt(&ok);
        if (!ok) {
            failures.append(QStringLiteral("invalid process id %1").arg(id));
            continue;
        }
        // A failed id does not stop the loop: the remaining ones are still tried and the errors
        // are joined into one.
        if (Error err = platform::killProcess(pid)) failures.append(err.text());
    }
    if (failures.isEmpty()) return {};
    return Error(failures.join(QStringLiteral("; ")));
}

}  // namespace pw
