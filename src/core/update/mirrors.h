#pragma once

#include "common/error.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <vector>

namespace pw {

// One mirror's probe: its base URL and how long the probe took, 60 ms when
// it failed.
struct testDataSet {
    QString url;
    qint64 pingTime = 0;
};
inline constexpr qint64 kFailedProbeMs = 60;

// The update server's mirrors: the setting "mirrors" (a JSON list of up to
// three base URLs without a trailing slash), else those built in (CMake
// option PW_UPDATE_MIRRORS, comma-separated). Malformed entries are left out.
QStringList updateMirrors();

// Probes every mirror (HEAD <mirror>/fieldKeeper.txt, 3 s), one task per
// mirror taking turns under one lock, and returns the records sorted by
// time (stable: equal times keep the order the probes finished in).
std::vector<testDataSet> probeMirrors(const QStringList& mirrors);
// The chosen mirror's base URL; with no mirror at all an error that says
// no update server is configured.
Result<QString> chooseMirror(const QStringList& mirrors);
// The chosen mirror + "/update/".
Result<QString> getUpdateUrl(const QStringList& mirrors);

// The version list's text (trimmed; empty for an answer other than 200).
// A mirror request's error with the server named ("… (update server host:port)").
Error atUpdateServer(const Error& err, const QString& url);

Result<QString> GetNewVersion(const QStringList& mirrors);
// Reads a version list: fork name → offered version, for the forks `known`
// accepts; string or number values in their text form; texts that are no
// version texts (isVersionText: empty, a line break, …) and a body that is
// not a JSON object offer nothing.
std::map<QString, QString> readVersionList(const QString& body,
                                           const std::function<bool(const QString&)>& known);
// The size of a fork's package from its "Content-Length" (0 when missing).
Result<double> GetHeader(const QStringList& mirrors, const QString& name);
// The size of any file below the chosen mirror's "/update/" (`path`
// relative to it), from its "Content-Length" (0 when missing).
Result<double> updateFileSize(const QStringList& mirrors, const QString& path);

}  // namespace pw
