#pragma once

#include "common/error.h"

#include <QByteArray>
#include <QMultiMap>
#include <QString>
#include <QStringList>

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
// The longest body a request keeps in memory (version lists, version texts,
// a service's error text); a larger answer is an error.
inline constexpr qsizetype kMaxRequestBodyBytes = 4 * 1024 * 1024;
// Redirects followed at most, and only to http or https.
inline constexpr long kMaxRedirects = 5;
inline constexpr int kHeadTimeoutSeconds = 3;
inline constexpr int kDownloadTimeoutSeconds = 1800;
inline constexpr long kDownloadBufferBytes = 10 * 1024 * 1024;

// GET with a 10 s limit: the trimmed body when the status is 200, empty text
// (and no error) for any other status; network errors through IsNetError.
// A body over kMaxRequestBodyBytes is an error. `followRedirects` false: a
// redirect is not followed (its own answer is the answer).
Result<QString> RequestGet(const QString& url, bool followRedirects = true);
// What a server answered a POST: its status and (up to
// kMaxRequestBodyBytes of) its body.
struct HttpAnswer {
    long status = 0;
    QByteArray body;
};
// POST of `body` (`contentType`, plus `headers` as "Name: value") within
// `timeoutSeconds`; redirects are not followed. Any status is an answer;
// network errors through IsNetError.
Result<HttpAnswer> RequestPost(const QString& url, const QByteArray& body,
                               const QByteArray& contentType, const QStringList& headers = {},
                               int timeoutSeconds = kGetTimeoutSeconds);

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

struct DownloadOptions {
    bool followRedirects = true;
    // How long the answer's header may take to arrive in full; a server that
    // stalls or trickles it is given up with a time-out error.
    int headerTimeoutSeconds = kGetTimeoutSeconds;
    // Called on the caller's thread with the cancel handle as soon as the
    // request is on its way, before DownloadFile returns: the caller can
    // then end the download while it still waits for the header.
    std::function<void(const CancelHandle&)> onSent;
    // Called on the download's thread after each write into the target:
    // `n` bytes at `offset` (0 again when the file is started over).
    std::function<void(qint64 offset, const char* data, qint64 n)> onWritten;
    // After this long without a byte the progress text says the transfer is
    // stalled (it goes on waiting, up to the download's whole time limit).
    int stallNoticeSeconds = 30;
};

// Downloads `url` into `target`, resuming a partial file with a Range
// request. Returns once the answer's header has arrived: the start notice
// (progress -1 "start", or the resumed percentage) has then run on this
// thread, and the body is received on a thread of the download's own, which
// makes every later callback. A 400 answer (its text is the error), a
// "text/html" answer (the partial file is left as it was), a header that
// does not arrive in time, or a cancel before it, end it here without a
// completion call.
//
// What the server answers never corrupts the file: a 206 is appended only
// when its Content-Range starts exactly at the size on disk, a 416 counts as
// complete only when that size is exactly the total the server states, and
// anything else is fetched again from byte 0. A download is reported
// completed only when the bytes on disk equal the known total (the caller's,
// a 200's Content-Length, or a Content-Range total); a short one is an error
// and stays for a resume. Progress is 0 to 100 of a known total, -1 without.
DownloadStart DownloadFile(const QString& url, const QString& target, ProgressFn progress,
                           CompletionFn completion, double totalBytes = 0,
                           const DownloadOptions& options = {});

// Cancels every running download and waits for their threads (program end).
void shutdownDownloads();

}  // namespace pw
