#pragma once

#include "platform/platform.h"

#include <QString>
#include <QtGlobal>

#include <map>
#include <vector>

namespace pw {

// The two plot file formats: "plot-k32-…-{id}.plot" and the new
// "plot-k{size}-{id}.plot2".
enum class PlotFormat { Old = 1, New = 2 };

// What a plot's file name says; `ok` false for a name that is not a plot's.
struct PlotName {
    bool ok = false;
    PlotFormat format = PlotFormat::Old;
    int k = 0;
    int compression = 0;  // "-c05-": level 5; 0 uncompressed
    QString id;           // the plot id (64 hex digits as the name has them)
};
PlotName parsePlotName(const QString& fileName);

struct PlotFile {
    QString path;  // the directory as configured, a separator, the name
    QString name;
    PlotName plot;
    qint64 size = 0;
    qint64 changed = 0;  // last written, Unix seconds
};

// One plot directory as it was found: by stat only, never reading a plot.
struct PlotDirectory {
    QString path;  // as the client's config has it
    bool exists = false;
    bool readable = false;
    QString error;  // why it could not be read
    qint64 plots = 0;
    qint64 bytes = 0;
    qint64 oldFormat = 0;
    qint64 newFormat = 0;
    std::map<int, qint64> byK;
    platform::VolumeInfo volume;
    qint64 lastChange = 0;  // the newest change of the directory or a plot in it
    std::vector<PlotFile> files;
};

struct PlotDirectoryRequest {
    QString path;
    bool recursive = false;    // recursive_plot_scan
    bool followLinks = false;  // recursive_follow_links
    bool withVolume = true;    // ask for the file system too (a caller of many asks once)
};

// Scans one directory (and, when asked, the ones below it) for plot files.
PlotDirectory scanPlotDirectory(const PlotDirectoryRequest& request);

}  // namespace pw
