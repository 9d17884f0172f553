/*
 * Finds the plot files of one directory from folder listings and file metadata, and sums them up.
 * A request's path is checked first, then a recursive walk collects the files whose names parse as
 * plots, and last a single pass over that list fills the counts, bytes and newest change. The walk
 * writes straight into the result being built, so a directory that is missing or can't be read
 * comes back with zero figures and no files.
 */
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
    // An empty string is not hex, so a name that ends in a dash gets no id.
    return !s.isEmpty();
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
    // The file clock's epoch is up to the library, so the time goes through the system clock to
    // become Unix seconds.
    return duration_cast<seconds>(file_clock::to_sys(t).time_since_epoch()).count();
}

const std::vector<std::string>& plotSuffixes() {
    static const std::vector<std::string> suffixes = {".plot", ".plot2"};
    return suffixes;
}

struct Walk {
    const PlotDirectoryRequest& request;
    PlotDirectory& out;
    std::set<std::pair<quint64, quint64>> seen;  // folders walked, against link loops

    void folder(const QString& path, int depth) {
        auto [entries, err] = platform::readFolder(path, plotSuffixes());
        // Only an error at the root marks the directory unreadable. Further down it is dropped,
        // and the walk goes on with whatever entries came back.
        if (err && depth == 0) {
            out.readable = false;
            out.error = err.text();
            return;
        }
        const QString prefix =
            path.endsWith(QChar('/')) || path.endsWith(QChar('\\')) ? path : path + QChar('/');
        for (platform::FolderEntry& e : entries) {
            if (!e.folder) {
                PlotFile f;
                f.plot = parsePlotName(e.name);
                if (!f.plot.ok) continue;
                f.path = prefix + e.name;
                // The name is moved out only after the parse and the path have used it.
                f.name = std::move(e.name);
                f.size = e.size;
                f.changed = e.modified;
                out.files.push_back(std::move(f));
                continue;
            }
            // The root is depth 0, so folders are read down to depth 64 and no deeper, even where
            // no identity is available to stop a loop.
            if (!request.recursive || depth >= 64) continue;
            if (e.link && !request.followLinks) continue;
            const QString below = prefix + e.name;
            const platform::FileIdentity id = platform::fileIdentityOfPath(below);
            // A folder reached a second time, by a link or another route, is skipped so its plots
            // aren't counted twice. One without a valid identity is walked anyway.
            if (id.valid && !seen.insert({id.volume, id.index}).second) continue;
            folder(below, depth + 1);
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
    // For "plot-k32-c05-ab12" the dash is at 8, so k is 32, the rest is "c05-ab12" and the
    // compression 5. A k outside 1 to 99 stays 0.
    const qsizetype kEnd = name.indexOf(QChar('-'), 6);
    if (kEnd < 0) return n;
    bool ok = false;
    const int k = name.mid(6, kEnd - 6).toInt(&ok);
    if (ok && k > 0 && k < 100) n.k = k;
    const QStringView rest = name.mid(kEnd + 1);
    if (rest.size() > 4 && rest[0] == QChar('c') && rest[3] == QChar('-'))
        n.compression = rest.mid(1, 2).toInt();
    const qsizetype last = name.lastIndexOf(QChar('-'));  // the k's own dash at least
    const QStringView id = name.mid(last + 1);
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
        // A missing path or a plain file counts as not existing. Any other error, such as denied
        // access, leaves it existing but unreadable, with the reason.
        out.exists =
            ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory;
        if (out.exists) out.error = QString::fromLocal8Bit(ec.message().c_str());
        return out;
    }
    out.exists = true;
    out.readable = true;
    out.lastChange = unixSeconds(fs::last_write_time(root, ec));
    Walk walk{request, out, {}};
    // The walk records only the folders below, so the root is entered here; otherwise a link back
    // to it would list it again.
    if (request.recursive) {
        const platform::FileIdentity id = platform::fileIdentityOfPath(request.path);
        if (id.valid) walk.seen.insert({id.volume, id.index});
    }
    walk.folder(request.path, 0);
    for (const PlotFile& f : out.files) {
        ++out.plots;
        out.bytes += f.size;
        ++(f.plot.format == PlotFormat::New ? out.newFormat : out.oldFormat);
        // Plots whose names give no usable k are counted under 0.
        ++out.byK[f.plot.k];
        out.lastChange = std::max(out.lastChange, f.changed);
    }
    if (request.withVolume) out.volume = platform::volumeOf(request.path);
    return out;
}

}  // namespace pw
