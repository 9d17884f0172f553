#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace pw::test {

// A real pw-ca-service on loopback for one test; ended with the object.
class CaServiceProcess {
  public:
    ~CaServiceProcess();
    // Starts it with `args` (a free port and 127.0.0.1 unless the args name
    // them) and waits for its "listening on" line; false when it never came.
    bool start(const QStringList& args);
    // SIGTERM, then its exit status (-1 when it did not end in 10 s).
    int stop();
    int port() const { return port_; }
    // Everything it printed so far.
    QString output();
    static QString path();

  private:
    std::unique_ptr<QProcess> process_;
    QString output_;
    int port_ = 0;
};

}  // namespace pw::test
