#include "farm/control_channel.h"

#include "i18n/lang.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

namespace pw {

namespace {

// This user and this home, in a dozen letters.
QString farmTag() {
    const QString home = QDir::current().canonicalPath();
    const QByteArray digest = QCryptographicHash::hash(
        (platform::userTag() + QChar('\n') + (home.isEmpty() ? QDir::currentPath() : home))
            .toUtf8(),
        QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(12));
}

// A socket path fits in sockaddr_un (108 bytes, less a margin).
constexpr int kMaxSocketPath = 100;

bool isPath(const QString& name) {
    return name.startsWith(QChar('/'));
}

}  // namespace

QString farmLockName() {
    return QStringLiteral("plotWarden-") + farmTag();
}

QString controlChannelName() {
    const QString name = QStringLiteral("plotWarden-control-") + farmTag();
    const QString folder = platform::runtimeFolder();
    if (!folder.isEmpty()) {
        const QString path = folder + QChar('/') + name + QStringLiteral(".sock");
        if (QFile::encodeName(path).size() <= kMaxSocketPath) return path;
    }
    // Windows, or a folder too deep for a socket path: a name, whose holder
    // both ends check.
    return name;
}

ControlServer::ControlServer(Handler handler)
    : handler_(std::move(handler)), server_(std::make_unique<QLocalServer>()) {}

ControlServer::~ControlServer() {
    server_->close();
}

Error ControlServer::listen(const QString& name) {
    // This user only where the system keeps the permission (the socket
    // file, the Windows pipe).
    if (isPath(name)) {
        // Left by a program of this home that ended without closing it: the
        // farm's lock, held now, says no other listens there.
        QLocalServer::removeServer(name);
        server_->setSocketOptions(QLocalServer::UserAccessOption);
    } else {
        server_->setSocketOptions(QLocalServer::UserAccessOption |
                                  QLocalServer::AbstractNamespaceOption);
    }
    if (!server_->listen(name)) return Error(name + QStringLiteral(": ") + server_->errorString());
    connect(server_.get(), &QLocalServer::newConnection, this, [this] { take(); });
    return {};
}

void ControlServer::take() {
    // One signal can stand for several waiting connections, so the queue is emptied here.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!platform::peerIsThisUser(socket->socketDescriptor())) {
            socket->write("failed\n" + IdRes(QStringLiteral("control.otherUser")).toUtf8() + '\n');
            socket->disconnectFromServer();
            continue;
        }
        // A client that sends no request line in time is dropped; one that
        // has sent it waits for its answer however long the command takes.
        auto* deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
        deadline->start(kRequestMs);
        // Shared by the later readyRead signals: what comes after the first line is ignored, so
        // one connection runs one command.
        auto asked = std::make_shared<bool>(false);
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket, asked, deadline] {
            if (*asked) return;
            if (!socket->canReadLine()) {
                // Without a newline, up to 1024 bytes stay buffered for the next signal; at 1025
                // the client is cut off.
                if (socket->bytesAvailable() > kMaxRequest) socket->abort();
                return;
            }
            *asked = true;
            deadline->stop();
            const QString request = QString::fromUtf8(socket->readLine(kMaxRequest)).trimmed();
            QPointer<QLocalSocket> target(socket);
            // The answer is queued to the application object's thread, so the server has to live
            // on that thread, where its sockets may be touched and freed.
            handler_(request, [target](bool ok, const QString& answer) {
                // On the channel's own thread; the client may have gone.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [target, ok, answer] {
                        if (!target) return;
                        // The first line says whether it was done.
                        target->write(ok ? "ok\n" : "failed\n");
                        target->write(answer.toUtf8());
                        if (!answer.endsWith(QChar('\n'))) target->write("\n");
                        target->disconnectFromServer();
                    },
                    Qt::QueuedConnection);
            });
        });
    }
}

Result<ControlAnswer> askControl(const QString& request, int timeoutMs, const QString& name) {
    QLocalSocket socket;
    if (!isPath(name)) socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    socket.connectToServer(name);
    if (!socket.waitForConnected(std::min(timeoutMs, 5000)))
        return {{}, Error(IdRes(QStringLiteral("control.noProgram")))};
    // The other end is checked as it checks us: a program of another user
    // that took the name first is told nothing, and believed in nothing.
    if (!platform::peerIsThisUser(socket.socketDescriptor(), true))
        return {{}, Error(IdRes(QStringLiteral("control.foreign")))};
    socket.write(request.toUtf8() + '\n');
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (socket.state() == QLocalSocket::ConnectedState && clock.elapsed() < timeoutMs) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    answer += socket.readAll();
    const int head = answer.indexOf('\n');
    const QByteArray status = answer.left(head);
    if (socket.state() == QLocalSocket::ConnectedState || head < 0 ||
        (status != "ok" && status != "failed"))
        return {{}, Error(IdRes(QStringLiteral("control.noAnswer")))};
    return {{status == "ok", QString::fromUtf8(answer.mid(head + 1))}, {}};
}

}  // namespace pw
