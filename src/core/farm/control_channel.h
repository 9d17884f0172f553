#pragma once

#include "common/error.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace pw {

// The names of this user's farm of the current home (the working folder),
// so that two users, or one user's two homes, each run a farm of their own:
// the single-instance lock, and the control channel of the program that
// holds the farm (on Linux a socket in the user's runtime folder, which no
// other user can take first; a pipe name on Windows).
QString farmLockName();
QString controlChannelName();

// The local control channel of the running program: a client sends one
// request line and gets a text answer, then the connection closes. Only
// processes of this user are answered (others get a refusal). Runs on the
// thread that made it, which needs an event loop.
class ControlServer : public QObject {
  public:
    // `reply` may be called from any thread, once: whether the request
    // was done, and the text of the answer.
    using Reply = std::function<void(bool ok, const QString& answer)>;
    using Handler = std::function<void(const QString& request, Reply reply)>;

    explicit ControlServer(Handler handler);
    ~ControlServer() override;

    Error listen(const QString& name = controlChannelName());

    // The longest request line and the time a client has to send it.
    static constexpr int kMaxRequest = 1024;
    static constexpr int kRequestMs = 5000;

  private:
    void take();
    Handler handler_;
    std::unique_ptr<QLocalServer> server_;
};

struct ControlAnswer {
    bool ok = false;  // the request was done
    QString text;
};

// Sends `request` to the running program and returns its answer; an error
// when none answers within `timeoutMs`, or when the channel is held by a
// program of another user (nothing is sent to it then).
Result<ControlAnswer> askControl(const QString& request, int timeoutMs = 30000,
                                 const QString& name = controlChannelName());

}  // namespace pw
