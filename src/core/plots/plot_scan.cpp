#include "plots/plot_scan.h"

#include <QFile>

#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

namespace pw {

namespace fs = std::filesystem;

namespace {

bool isHex(QStringView s) {
    for (QChar c : s)
        if (!c.isDigit() && !(c >= QChar('a') && c <= QChar('f')) &&
            !(c >= QChar('A') && c <= QChar('F')))
            return false;
    return !s.isEmpty();
}

QString fromPath(const fs::path& p) {
#ifdef _WIN32
    return QString::fromStdWString(p.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(p.native()));
#endif
}

fs::path toPath(const QString& s) {
#ifdef _WIN32
    return fs::path(s.toStdWString());
#else
    return fs::path(QFile::encodeName(s).toStdString());
#endif
}

qint64 unixSeconds(fs::file_time_type t) {
    using namespace std::chrono;
    return duration_cast<seconds>(file_clock::to_sys(t).time_since_epoch()).count();
}

struct Walk {
    const PlotDirectoryRequest& request;
    PlotDirectory& out;
    std::set<std::pair<quint64, quint64>> seen;  // folders walked, against link loops

    void folder(const fs::path& dir, const QString& shown, int depth) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            if (depth == 0) {
                out.readable = false;
                out.error = QString::fromLocal8Bit(ec.message().c_str());
            }
            return;
        }
        const QString prefix =
            shown.endsWith(QChar('/')) || shown.endsWith(QChar('\\')) ? shown : shown + QChar('/');
        for (const fs::directory_entry& e : it) {
            const fs::path& p = e.path();
            const QString name = fromPath(p.filename());
            if (name.endsWith(QLatin1String(".plot")) || name.endsWith(QLatin1String(".plot2"))) {
                std::error_code fec;
                if (!e.is_regular_file(fec)) continue;
                PlotFile f;
                f.name = name;
                f.path = prefix + name;
                f.plot = parsePlotName(name);
                f.size = static_cast<qint64>(e.file_size(fec));
                if (fec) continue;  // gone while we looked
                f.changed = unixSeconds(e.last_write_time(fec));
                out.files.push_back(std::move(f));
                continue;
            }
            if (!request.recursive || depth >= 64) continue;
            std::error_code dec;
            const bool link = e.is_symlink(dec);
            if (link && !request.followLinks) continue;
            if (!e.is_directory(dec)) continue;
            const platform::FileIdentity id = platform::fileIdentityOfPath(fromPath(p));
            if (id.valid && !seen.insert({id.volume, id.index}).second) continue;
            folder(p, prefix + name, depth + 1);
        }
    }
};

}  // namespace

PlotName parsePlotName(const QString& fileName) {
    PlotName n;
    QStringView name(fileName);
    if (name.endsWith(QLatin1String(".plot2"))) {
        n.format = PlotFormat::New;
        name.chop(6);
    } else if (name.endsWith(QLatin1String(".plot"))) {
        name.chop(5);
    } else {
        return n;
    }
    n.ok = true;  // the client farms any such file: the name's parts are extras
    if (!name.startsWith(QLatin1String("plot-k"))) return n;
    const QList<QStringView> parts = name.split(QChar('-'));
    bool ok = false;
    const int k = parts.value(1).mid(1).toInt(&ok);
    if (ok && k > 0 && k < 100) n.k = k;
    const QStringView c = parts.value(2);
    if (c.size() == 3 && c.startsWith(QChar('c'))) n.compression = c.mid(1).toInt();
    const QStringView id = parts.size() > 2 ? parts.back() : QStringView();
    if (isHex(id)) n.id = id.toString().toLower();
    return n;
}

PlotDirectory scanPlotDirectory(const PlotDirectoryRequest& request) {
    PlotDirectory out;
    out.path = request.path;
    const fs::path root = toPath(request.path);
    std::error_code ec;
    const fs::file_status st = fs::status(root, ec);
    if (ec || !fs::is_directory(st)) {
        out.exists =
            ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
        if (out.exists) out.error = QString::fromLocal8Bit(ec.message().c_str());
        return out;
    }
    out.exists = true;
    out.readable = true;
    out.lastChange = unixSeconds(fs::last_write_time(root, ec));
    Walk walk{request, out, {}};
    const platform::FileIdentity id = platform::fileIdentityOfPath(request.path);
    if (id.valid) walk.seen.insert({id.volume, id.index});
    walk.folder(root, request.path, 0);
    for (const PlotFile& f : out.files) {
        ++out.plots;
        out.bytes += f.size;
        ++(f.plot.format == PlotFormat::New ? out.newFormat : out.oldFormat);
        ++out.byK[f.plot.k];
        out.lastChange = std::max(out.lastChange, f.changed);
    }
    out.volume = platform::volumeOf(request.path);
    return out;
}

}  // namespace pw
