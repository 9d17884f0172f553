#pragma once

#include "common/error.h"

#include <QByteArray>
#include <QMultiMap>
#include <QString>

#include <functional>

namespace pw {

// Response header fields; names as the server sent them, compared
// case-insensitively by `headerValue`.
using HeaderFields = QMultiMap<QString, QString>;
QString headerValue(const HeaderFields& fields, const QString& name);

// The error of a failed libcurl transfer, with its kind (time-out, name
// lookup, refused, reset, failed read ...).
Error netErrorFromCurl(int curlCode, long osErrno, const QString& detail);

// An error when `url` is not a URL libcurl can request.
Error checkUrl(const QString& url);

inline constexpr int kGetTimeoutSeconds = 10;
inline constexpr int kHeadTimeoutSeconds = 3;
inline constexpr int kDownloadTimeoutSeconds = 1800;
inline constexpr long kDownloadBufferBytes = 10 * 1024 * 1024;

// GET with a 10 s limit: the trimmed body when the status is 200, empty text
// (and no error) for any other status; network errors through IsNetError.
Result<QString> RequestGet(const QString& url);
// HEAD with a 3 s limit: the status code, whatever it is.
Result<int> RequestPing(const QString& url);
// HEAD with a 3 s limit: the response header fields.
Result<HeaderFields> RequestHeader(const QString& url);

// Download callbacks. Progress gets a whole percentage (-1: started, nothing
// received yet, or no size known) and a text; completion gets the outcome and
// whether it ended through the cancel handle.
using ProgressFn = std::function<void(int percent, const QString& text)>;
using CompletionFn = std::function<void(const Error& err, bool cancelled)>;
// Ends a download at any stage; safe from any thread, repeatedly, and after the end.
using CancelHandle = std::function<void()>;

struct DownloadStart {
    Error error;
    CancelHandle cancel;  // null when the download never began
};

// Downloads `url` into `target`, resuming a partial file with a Range
// request. Returns once the answer's header has arrived: the start notice
// (progress -1 "start", or the resumed percentage) has then run on this
// thread, and the body is received on a thread of the download's own, which
// makes every later callback. A 400 answer (its text is the error) or a
// "text/html" answer ends it here without a completion call.
DownloadStart DownloadFile(const QString& url, const QString& target, ProgressFn progress,
                           CompletionFn completion, double totalBytes = 0);

// Cancels every running download and waits for their threads (program end).
void shutdownDownloads();

}  // namespace pw
