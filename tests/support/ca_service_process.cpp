/*
 * Runs the service program as a child process and learns its port from its own output. start()
 * launches it and reads lines until one announces the address, stop() asks it to end and turns the
 * result into an exit code, and the destructor kills a child that is still running. Lines read by
 * start() and the rest drained by output() gather in one string, so a test can still see the
 * start-up text later.
 */
#include "support/ca_service_process.h"
#include "client/command.h"
#include "support/test_platform.h"

#include <QElapsedTimer>

#include <csignal>

namespace pw::test {

QString CaServiceProcess::path() {
    return QStringLiteral(PW_CA_SERVICE_PATH);
}

CaServiceProcess::~CaServiceProcess() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        waitForProcessEnd(*process_, 5000);
    }
}

bool CaServiceProcess::start(const QStringList& args) {
    QStringList all = args;
    if (!all.contains(QStringLiteral("--port")))
        all << "--port"
            << "0";
    if (!all.contains(QStringLiteral("--bind")))
        all << "--bind"
            << "127.0.0.1";
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->start(path(), all);
    if (!process_->waitForStarted(5000)) return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        // A quiet 200 ms is a failure only if the child has exited; otherwise the wait goes on
        // until the 10 s are over.
        if (!process_->canReadLine() && !process_->waitForReadyRead(200)) {
            if (process_->state() == QProcess::NotRunning) return false;
            continue;
        }
        while (process_->canReadLine()) {
            const QString line = QString::fromUtf8(process_->readLine());
            output_ += line;
            if (line.startsWith(QLatin1String("listening on "))) {
                port_ = line.trimmed().section(QChar(':'), -1).toInt();
                return port_ > 0;
            }
        }
    }
    return false;
}

QString CaServiceProcess::output() {
    if (process_) output_ += QString::fromUtf8(process_->readAll());
    return output_;
}

int CaServiceProcess::stop() {
    if (!process_) return -1;
    if (!askToEnd(*process_) || !waitForProcessEnd(*process_, 10000)) return -1;
    output();
    return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

}  // namespace pw::test
