#include "net/http.h"

#include "common/paths.h"
#include "i18n/lang.h"
#include "net/capacity.h"
#include "net/net_error.h"
#include "platform/platform.h"

#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pw {

QString headerValue(const HeaderFields& fields, const QString& name) {
    for (auto it = fields.begin(); it != fields.end(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value();
    return QString();
}

Error checkUrl(const QString& url) {
    const QByteArray u = url.toUtf8();
    CURLU* parsed = curl_url();
    const CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, u.constData(), 0);
    curl_url_cleanup(parsed);
    if (uc != CURLUE_OK)
        return Error(
            QStringLiteral("parse \"%1\": %2").arg(url, QString::fromUtf8(curl_url_strerror(uc))));
    return {};
}

Error netErrorFromCurl(int curlCode, long osErrno, const QString& detail) {
    const auto code = static_cast<CURLcode>(curlCode);
    NetErrorKind kind = NetErrorKind::Other;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            kind = NetErrorKind::Timeout;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = NetErrorKind::Dns;
            break;
        case CURLE_COULDNT_CONNECT:
            // Refused by the far end, or no way there at all (unreachable,
            // no route, a firewall that drops).
            kind = osErrno == 0 || platform::socketFault(osErrno) == platform::SocketFault::Refused
                       ? NetErrorKind::Refused
                       : NetErrorKind::ConnectFailed;
            break;
        case CURLE_RECV_ERROR:
            kind = platform::socketFault(osErrno) == platform::SocketFault::Reset
                       ? NetErrorKind::Reset
                       : NetErrorKind::ReadFailed;
            break;
        case CURLE_SEND_ERROR:
            kind = platform::socketFault(osErrno) == platform::SocketFault::Reset
                       ? NetErrorKind::Reset
                       : NetErrorKind::Other;
            break;
        case CURLE_GOT_NOTHING:
            kind = NetErrorKind::Reset;
            break;
        default:
            break;
    }
    QString text = QString::fromUtf8(curl_easy_strerror(code));
    if (!detail.isEmpty()) text += QStringLiteral(": ") + detail;
    return Error(text, kind);
}

namespace {

void curlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per request, cleaned up with it.
struct Easy {
    CURL* h = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    HeaderFields fields;
    bool followRedirects = true;
    // A redirect to another host than the one asked: not followed (the
    // request would tell that host what we ask and when).
    QString refusedRedirect;
    // Called once the header of the final answer is complete (not that of a
    // 1xx or of a redirect being followed), before any byte of its body.
    std::function<void()> onHeaderEnd;

    Easy() {
        curlGlobalInit();
        h = curl_easy_init();
    }
    ~Easy() {
        curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    long status() const {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    // The error of a failed transfer, with its kind.
    Error error(CURLcode code) const {
        if (!refusedRedirect.isEmpty())
            return Error(QStringLiteral("redirect to another host refused: ") + refusedRedirect);
        long osErrno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
        return netErrorFromCurl(code, osErrno, QString::fromUtf8(errbuf));
    }

    // Sockets that a client process started meanwhile does not inherit.
    static curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
#ifdef _WIN32
        return WSASocketW(a->family, a->socktype, a->protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
        return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
#endif
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Easy*>(user);
        const size_t n = size * count;
        const QString line = QString::fromLatin1(data, static_cast<qsizetype>(n)).trimmed();
        if (line.isEmpty()) {
            const long code = self->status();
            const QString location = headerValue(self->fields, QStringLiteral("Location"));
            const bool redirect =
                self->followRedirects && code >= 300 && code < 400 && !location.isEmpty();
            if (redirect) {
                char* current = nullptr;
                curl_easy_getinfo(self->h, CURLINFO_EFFECTIVE_URL, &current);
                const QUrl from(QString::fromUtf8(current ? current : ""));
                const QUrl to = from.resolved(QUrl(location));
                if (to.host().compare(from.host(), Qt::CaseInsensitive) != 0) {
                    self->refusedRedirect = to.host();
                    return 0;  // ends the transfer
                }
            }
            if (code >= 200 && !redirect && self->onHeaderEnd) self->onHeaderEnd();
        } else if (line.startsWith(QLatin1String("HTTP/"))) {
            self->fields.clear();  // a new answer (after a redirect): keep only the last
        } else if (const qsizetype colon = line.indexOf(QChar(':')); colon > 0) {
            self->fields.insert(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }
        return n;
    }

    // Settings shared by every request: URL, time-out, redirects, errors.
    Error prepare(const QString& url, int timeoutSeconds, bool follow = true) {
        if (!h) return Error(QStringLiteral("cannot create an HTTP request"));
        if (Error err = checkUrl(url)) return err;
        const QByteArray u = url.toUtf8();
        curl_easy_setopt(h, CURLOPT_URL, u.constData());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // Only the web: never file://, ftp:// or any other scheme, not even
        // where a redirect points.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        followRedirects = follow;
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Easy::openSocket);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Easy::onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
        return {};
    }
};

struct Body {
    QByteArray data;
    bool tooLarge = false;
};

size_t collectBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t n = size * count;
    if (body->data.size() + static_cast<qsizetype>(n) > kMaxRequestBodyBytes) {
        body->tooLarge = true;
        return 0;  // ends the transfer
    }
    body->data.append(data, static_cast<qsizetype>(n));
    return n;
}

}  // namespace

Result<QString> RequestGet(const QString& url, bool followRedirects) {
    Easy e;
    if (Error err = e.prepare(url, kGetTimeoutSeconds, followRedirects))
        return {{}, IsNetError(err)};
    Body body;
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(e.h);
    if (body.tooLarge)
        return {{},
                Error(IdResF(QStringLiteral("utils.answerTooLarge"),
                             {CapacityString(0, static_cast<double>(kMaxRequestBodyBytes))}))};
    if (rc != CURLE_OK) return {{}, IsNetError(e.error(rc))};
    if (e.status() != 200) return {{}, {}};
    return {QString::fromUtf8(body.data).trimmed(), {}};
}

Result<HttpAnswer> RequestPost(const QString& url, const QByteArray& body,
                               const QByteArray& contentType, const QStringList& headers,
                               int timeoutSeconds) {
    Easy e;
    if (Error err = e.prepare(url, timeoutSeconds, false)) return {{}, IsNetError(err)};
    e.headers = curl_slist_append(e.headers, ("Content-Type: " + contentType).constData());
    for (const QString& h : headers)
        e.headers = curl_slist_append(e.headers, h.toUtf8().constData());
    // No "Expect: 100-continue" round trip before the body.
    e.headers = curl_slist_append(e.headers, "Expect:");
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    Body answer;
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &collectBody);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &answer);
    const CURLcode rc = curl_easy_perform(e.h);
    if (answer.tooLarge)
        return {{},
                Error(IdResF(QStringLiteral("utils.answerTooLarge"),
                             {CapacityString(0, static_cast<double>(kMaxRequestBodyBytes))}))};
    if (rc != CURLE_OK) return {{}, IsNetError(e.error(rc))};
    return {{e.status(), answer.data}, {}};
}

namespace {

Result<HeaderFields> head(const QString& url, long* status) {
    Easy e;
    if (Error err = e.prepare(url, kHeadTimeoutSeconds)) return {{}, IsNetError(err)};
    curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
    const CURLcode rc = curl_easy_perform(e.h);
    if (rc != CURLE_OK) return {{}, IsNetError(e.error(rc))};
    *status = e.status();
    return {e.fields, {}};
}

}  // namespace

Result<int> RequestPing(const QString& url) {
    long status = 0;
    auto [fields, err] = head(url, &status);
    return {err ? 0 : static_cast<int>(status), err};
}

Result<HeaderFields> RequestHeader(const QString& url) {
    long status = 0;
    return head(url, &status);
}

// ------------------------------------------------------------------ downloads

namespace {

using Clock = std::chrono::steady_clock;

// What the caller's thread and the download's thread share.
struct DownloadState {
    std::mutex mutex;
    std::condition_variable changed;
    enum class Phase { Waiting, HeaderReady, Proceed, Abort, EndedEarly } phase = Phase::Waiting;
    std::atomic<bool> cancelRequested{false};
    // Known once the header arrived.
    long status = 0;
    QString contentType;
    double total = 0;
    bool restarted = false;  // a resume the server answered with the whole file
    Error earlyError;        // transport error before the header, or the text of a 400
    bool earlyIsTransport = false;
};

// Threads of running downloads; joined when they end and at program end, so
// no download thread outlives the program's own teardown.
class DownloadThreads {
  public:
    ~DownloadThreads() { shutdown(); }

    void start(std::shared_ptr<DownloadState> state, std::function<void()> body) {
        std::lock_guard lock(mutex_);
        reapLocked();
        auto done = std::make_shared<std::atomic<bool>>(false);
        entries_.push_back({std::move(state), done, std::thread([body = std::move(body), done] {
                                body();
                                done->store(true);
                            })});
    }

    void shutdown() {
        std::list<Entry> all;
        {
            std::lock_guard lock(mutex_);
            all.splice(all.end(), entries_);
        }
        for (Entry& e : all) {
            e.state->cancelRequested = true;
            {
                std::lock_guard lock(e.state->mutex);
                if (e.state->phase == DownloadState::Phase::HeaderReady ||
                    e.state->phase == DownloadState::Phase::Waiting)
                    e.state->phase = DownloadState::Phase::Abort;
            }
            e.state->changed.notify_all();
            if (e.thread.joinable()) e.thread.join();
        }
    }

  private:
    struct Entry {
        std::shared_ptr<DownloadState> state;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    void reapLocked() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::mutex mutex_;
    std::list<Entry> entries_;
};

DownloadThreads& downloadThreads() {
    static DownloadThreads threads;
    return threads;
}

QString percentText(const QString& prefix, double p) {
    return prefix + QChar(':') + QString::number(p, 'f', 2) + QChar('%');
}

// A whole percentage of a known total, 0 to 100; -1 without a total.
int truncatedPercent(double received, double total) {
    if (total <= 0) return -1;
    return static_cast<int>(std::clamp(std::trunc(received / total * 100.0), 0.0, 100.0));
}

double parseNumber(const QString& text) {
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    return ok && v > 0 ? v : 0;
}

// "bytes 100-199/1000" (first 100, total 1000), "bytes 100-199/*" (total
// unknown: -1) or "bytes */1000" (no range: first -1).
struct ContentRange {
    bool valid = false;
    double first = -1;
    double last = -1;
    double total = -1;
};

ContentRange parseContentRange(const QString& value) {
    static const QRegularExpression re(
        QStringLiteral("^bytes\\s+(?:(\\d+)-(\\d+)|\\*)/(\\d+|\\*)$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = re.match(value.trimmed());
    ContentRange r;
    if (!m.hasMatch()) return r;
    r.valid = true;
    if (m.capturedLength(1) > 0) {
        r.first = m.captured(1).toDouble();
        r.last = m.captured(2).toDouble();
    }
    if (m.captured(3) != QLatin1String("*")) r.total = m.captured(3).toDouble();
    return r;
}

// The receiving side of one download, run on its own thread.
class Receiver {
  public:
    Receiver(std::shared_ptr<DownloadState> state, std::unique_ptr<QFile> file, qint64 present,
             bool rangeSent, double total, ProgressFn progress, CompletionFn completion,
             DownloadOptions options)
        : state_(std::move(state)),
          file_(std::move(file)),
          present_(present),
          received_(static_cast<double>(present)),
          rangeSent_(rangeSent),
          callerTotal_(total),
          total_(total),
          progress_(std::move(progress)),
          completion_(std::move(completion)),
          options_(std::move(options)) {}

    void run(const QString& url) {
        // At most two rounds: the second when the first answer showed that
        // the file on disk is not a beginning of the server's file.
        for (int round = 0; round < 2; ++round) {
            Easy e;
            easy_ = &e;
            const CURLcode rc = perform(e, url);
            if (retryFresh_ && round == 0 && !state_->cancelRequested) {
                retryFresh_ = false;
                file_->resize(0);
                file_->seek(0);
                present_ = 0;
                received_ = 0;
                rangeSent_ = false;
                restarted_ = true;
                total_ = callerTotal_;
                mode_ = Mode::Undecided;
                continue;
            }
            conclude(e, rc);
            return;
        }
    }

  private:
    enum class Mode { Undecided, Write, Discard, Collect400, Abort };

    CURLcode perform(Easy& e, const QString& url) {
        if (Error err = e.prepare(url, kDownloadTimeoutSeconds, options_.followRedirects)) {
            prepareError_ = err;
            return CURLE_URL_MALFORMAT;
        }
        e.onHeaderEnd = [this] {
            if (mode_ == Mode::Undecided) decide();
        };
        started_ = Clock::now();
        curl_easy_setopt(e.h, CURLOPT_BUFFERSIZE, kDownloadBufferBytes);  // the one receive buffer
        curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, &Receiver::onData);
        curl_easy_setopt(e.h, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, &Receiver::onTick);
        curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, this);
        if (rangeSent_) {
            e.headers = curl_slist_append(
                e.headers, QStringLiteral("Range: bytes=%1-").arg(present_).toLatin1().constData());
            curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
        }
        return curl_easy_perform(e.h);
    }

    void conclude(Easy& e, CURLcode rc) {
        if (prepareError_) return endEarly(prepareError_, true);
        // The caller still waits for a header: whatever ended the transfer
        // ends the download there, never in a completion it does not expect.
        if (!told_ && mode_ != Mode::Collect400) {
            if (headerTimedOut_)
                return endEarly(Error(IdResF(QStringLiteral("utils.headerTimeout"),
                                             {qint64(options_.headerTimeoutSeconds)}),
                                      NetErrorKind::Timeout),
                                false);
            if (state_->cancelRequested) {
                QFile::remove(file_->fileName());
                return endEarly(Error(IdRes(QStringLiteral("utils.downloadCancel"))), false);
            }
            if (mode_ == Mode::Undecided) {
                if (e.status() == 0 || rc != CURLE_OK) return endEarly(e.error(rc), true);
                decide();  // an answer without a body
            }
            if (!told_ && mode_ != Mode::Collect400)
                return endEarly(rc != CURLE_OK ? e.error(rc)
                                               : Error(IdResF(QStringLiteral("utils.httpStatus"),
                                                              {qint64(e.status())})),
                                rc != CURLE_OK);
        }
        if (mode_ == Mode::Collect400) {
            const Error err = rc == CURLE_OK ? Error(QString::fromUtf8(body400_)) : e.error(rc);
            return endEarly(err, false);
        }
        if (mode_ == Mode::Abort) {
            file_->close();
            return;
        }
        finish(rc);
    }

    static size_t onData(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Receiver*>(user);
        const size_t n = size * count;
        if (self->mode_ == Mode::Undecided) self->decide();
        switch (self->mode_) {
            case Mode::Write: {
                const qint64 offset = self->file_->pos();
                const qint64 written = self->file_->write(data, static_cast<qint64>(n));
                if (written < 0) {
                    self->writeError_ =
                        Error(QStringLiteral("write %1: %2")
                                  .arg(self->file_->fileName(), self->file_->errorString()));
                    return 0;
                }
                if (static_cast<size_t>(written) != n) {
                    self->writeError_ = Error(QStringLiteral("short write"));
                    return 0;
                }
                self->received_ += static_cast<double>(written);
                self->lastData_ = Clock::now();
                if (self->options_.onWritten) self->options_.onWritten(offset, data, written);
                self->reportProgress();
                return n;
            }
            case Mode::Discard:
                // An error answer is never written into the target; a part
                // that is fetched again anyway is not read to its end.
                return self->retryFresh_ ? 0 : n;
            case Mode::Collect400:
                if (self->body400_.size() < 65536)
                    self->body400_.append(data, static_cast<qsizetype>(n));
                return n;
            default:
                return 0;
        }
    }

    // Called by libcurl often while the transfer runs, also when no data
    // arrive: that is where a cancel is noticed, where a header that does not
    // come is given up, and where a stalled transfer still reports its
    // unchanged progress (once a second).
    static int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* self = static_cast<Receiver*>(user);
        if (self->state_->cancelRequested) return 1;
        if (self->mode_ == Mode::Undecided &&
            Clock::now() - self->started_ >=
                std::chrono::seconds(self->options_.headerTimeoutSeconds)) {
            self->headerTimedOut_ = true;
            return 1;
        }
        if (self->mode_ == Mode::Write &&
            Clock::now() - self->lastProgress_ >= std::chrono::seconds(1))
            self->reportProgress();
        return 0;
    }

    void reportProgress() {
        lastProgress_ = Clock::now();
        if (!progress_) return;
        const int percent = truncatedPercent(received_, total_);
        QString text =
            percent < 0 ? prefix_ + QChar(':') + CapacityString(2, received_)
                        : percentText(prefix_, std::clamp(received_ / total_ * 100.0, 0.0, 100.0));
        // Nothing for a while: said, so that a stalled download does not look alive.
        const auto quiet =
            std::chrono::duration_cast<std::chrono::seconds>(lastProgress_ - lastData_).count();
        if (options_.stallNoticeSeconds > 0 && quiet >= options_.stallNoticeSeconds)
            text = IdResF(QStringLiteral("utils.stalled"), {qint64(quiet)}) + QStringLiteral(" (") +
                   text + QChar(')');
        progress_(percent, text);
    }

    // The answer's header is complete: choose what to do with the body and,
    // unless this answer only shows that the file must be fetched anew, tell
    // the caller's thread.
    void decide() {
        const long status = easy_->status();
        if (status == 400) {
            mode_ = Mode::Collect400;
            return;
        }
        const HeaderFields& fields = easy_->fields;
        const ContentRange range =
            parseContentRange(headerValue(fields, QStringLiteral("Content-Range")));
        const double length = parseNumber(headerValue(fields, QStringLiteral("Content-Length")));
        bool truncate = false;
        // A part whose range, length and total do not agree (with each other
        // and with the size known before) is never written.
        const bool consistent = range.valid && range.first >= 0 && range.last >= range.first &&
                                (length <= 0 || length == range.last - range.first + 1) &&
                                (range.total < 0 || range.total > range.last) &&
                                (total_ <= 0 || range.total < 0 || range.total == total_);
        if (status == 206 && !consistent) {
            retryFresh_ = true;
            mode_ = Mode::Discard;
            return;
        }
        if (status == 206) {
            if (rangeSent_ && range.valid && range.first == static_cast<double>(present_)) {
                // The rest of our file: appended.
            } else if (range.valid && range.first == 0) {
                truncate = true;  // the file from its start: as a 200
            } else {
                retryFresh_ = true;  // a part that does not follow ours: never appended
                mode_ = Mode::Discard;
                return;
            }
        } else if (status == 416 && rangeSent_) {
            // Complete only when ours has exactly the size the server states.
            if (!(range.valid && range.total >= 0 &&
                  range.total == static_cast<double>(present_))) {
                retryFresh_ = true;
                mode_ = Mode::Discard;
                return;
            }
            complete416_ = true;
        } else if (status >= 200 && status < 300 && rangeSent_) {
            truncate = true;  // the whole file instead of the rest: start over
        }
        if (total_ <= 0) {
            if (range.total > 0)
                total_ = range.total;  // the whole file's size
            else if (status == 206)
                total_ = truncate ? length : length + static_cast<double>(present_);
            else if (status >= 200 && status < 300)
                total_ = length;
        }
        mode_ = status >= 200 && status < 300 ? Mode::Write : Mode::Discard;
        std::unique_lock lock(state_->mutex);
        state_->status = status;
        state_->contentType = headerValue(fields, QStringLiteral("Content-Type"));
        state_->total = total_;
        state_->restarted = restarted_ || truncate;
        state_->phase = DownloadState::Phase::HeaderReady;
        told_ = true;
        state_->changed.notify_all();
        state_->changed.wait(lock, [this] {
            return state_->phase == DownloadState::Phase::Proceed ||
                   state_->phase == DownloadState::Phase::Abort;
        });
        if (state_->phase == DownloadState::Phase::Abort) {
            mode_ = Mode::Abort;  // the partial file stays as it was
        } else if (truncate && mode_ == Mode::Write) {
            // Only now, when the body is really taken: a refused answer
            // ("text/html") must leave a partial file untouched.
            file_->resize(0);
            file_->seek(0);
            received_ = 0;
        }
        lastProgress_ = Clock::now();
    }

    void endEarly(const Error& err, bool transport) {
        file_->close();
        std::lock_guard lock(state_->mutex);
        state_->earlyError = err;
        state_->earlyIsTransport = transport;
        state_->phase = DownloadState::Phase::EndedEarly;
        state_->changed.notify_all();
    }

    void finish(CURLcode rc) {
        const double onDisk = static_cast<double>(file_->size());
        file_->close();
        Error result;
        bool cancelled = false;
        const long status = easy_->status();
        if (state_->cancelRequested && rc == CURLE_ABORTED_BY_CALLBACK) {
            cancelled = true;
            result = QFile::remove(file_->fileName()) || !QFile::exists(file_->fileName())
                         ? Error(IdRes(QStringLiteral("utils.downloadCancel")))
                         : Error(QStringLiteral("remove %1: cannot delete the file")
                                     .arg(file_->fileName()));
        } else if (writeError_) {
            result = writeError_;
        } else if (mode_ == Mode::Discard) {
            if (complete416_) {
                if (progress_) progress_(100, IdRes(QStringLiteral("utils.downloadCompleted")));
            } else {
                result = Error(IdResF(QStringLiteral("utils.httpStatus"), {qint64(status)}));
            }
        } else if (rc != CURLE_OK) {
            result = easy_->error(rc);  // passed on as it is
        } else if (total_ > 0 && onDisk != total_) {
            // Not the whole file: kept for a resume, but not "completed".
            result =
                Error(IdResF(QStringLiteral("utils.downloadIncomplete"),
                             {QString::number(onDisk, 'f', 0), QString::number(total_, 'f', 0)}));
        } else if (progress_) {
            progress_(100, IdRes(QStringLiteral("utils.downloadCompleted")));
        }
        if (completion_) completion_(result, cancelled);
    }

    std::shared_ptr<DownloadState> state_;
    std::unique_ptr<QFile> file_;
    qint64 present_;
    double received_;
    bool rangeSent_;
    const double callerTotal_;
    double total_;
    ProgressFn progress_;
    CompletionFn completion_;
    const DownloadOptions options_;
    Easy* easy_ = nullptr;
    Mode mode_ = Mode::Undecided;
    bool retryFresh_ = false;
    bool restarted_ = false;
    bool complete416_ = false;
    bool headerTimedOut_ = false;
    bool told_ = false;  // the caller has had the header
    Error prepareError_;
    QByteArray body400_;
    Error writeError_;
    Clock::time_point started_ = Clock::now();
    Clock::time_point lastProgress_ = Clock::now();
    Clock::time_point lastData_ = Clock::now();                 // the last byte of the body
    const QString prefix_ = IdRes(QStringLiteral("download"));  // looked up once, not per read
};

}  // namespace

DownloadStart DownloadFile(const QString& url, const QString& target, ProgressFn progress,
                           CompletionFn completion, double totalBytes,
                           const DownloadOptions& options) {
    if (Error err = checkUrl(url)) return {IsNetError(err), nullptr};
    auto file = std::make_unique<QFile>(target);
    qint64 present = 0;
    bool resume = false;
    if (IsNotExistDir(target)) {
        if (!file->open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered))
            return {
                IsNetError(Error(QStringLiteral("open %1: %2").arg(target, file->errorString()))),
                nullptr};
    } else {
        // Read-write, not append: a resume the server refuses must be able
        // to start the file over.
        if (!file->open(QIODevice::ReadWrite | QIODevice::Unbuffered) || !file->seek(file->size()))
            return {
                IsNetError(Error(QStringLiteral("open %1: %2").arg(target, file->errorString()))),
                nullptr};
        present = file->size();
        resume = true;
        // Larger than the whole file now offered (a package published again):
        // nothing of it can be kept.
        if (totalBytes > 0 && static_cast<double>(present) > totalBytes) {
            if (!file->resize(0) || !file->seek(0))
                return {IsNetError(
                            Error(QStringLiteral("open %1: %2").arg(target, file->errorString()))),
                        nullptr};
            present = 0;
            resume = false;
        }
    }

    auto state = std::make_shared<DownloadState>();
    CancelHandle cancel = [state] {
        state->cancelRequested = true;
        state->changed.notify_all();
    };
    auto receiver = std::make_shared<Receiver>(state, std::move(file), present, resume, totalBytes,
                                               progress, std::move(completion), options);
    downloadThreads().start(state, [receiver, url] { receiver->run(url); });
    if (options.onSent) options.onSent(cancel);

    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] {
        return state->phase == DownloadState::Phase::HeaderReady ||
               state->phase == DownloadState::Phase::EndedEarly;
    });
    if (state->phase == DownloadState::Phase::EndedEarly) {
        return {state->earlyIsTransport ? IsNetError(state->earlyError) : state->earlyError,
                cancel};
    }
    const QString contentType = state->contentType;
    const bool isNew = !resume || state->restarted;
    const double total = state->total;
    lock.unlock();

    // The start notice runs here, on the caller's thread, before any other call.
    if (progress) {
        if (isNew)
            progress(-1, IdRes(QStringLiteral("utils.downloadStart")));
        else
            progress(truncatedPercent(static_cast<double>(present), total),
                     IdRes(QStringLiteral("utils.downloadGo")));
    }
    const bool notAFile = contentType == QLatin1String("text/html");
    {
        std::lock_guard relock(state->mutex);
        state->phase = notAFile ? DownloadState::Phase::Abort : DownloadState::Phase::Proceed;
    }
    state->changed.notify_all();
    if (notAFile) return {Error(IdRes(QStringLiteral("utils.downloadFileNot"))), cancel};
    return {{}, cancel};
}

void shutdownDownloads() {
    downloadThreads().shutdown();
}

}  // namespace pw
