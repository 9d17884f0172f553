#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace pw::test {

// A real update server (pw-publish serve) over a folder of the test's home,
// with a signing key that the program's settings trust; ended with the test.
class UpdateServerProcess {
  public:
    // `publishTool` is pw-publish; `home` the test's home.
    UpdateServerProcess(QString publishTool, QString home);
    ~UpdateServerProcess();

    // Makes the key, starts the server and sets "mirrors" and "updateKeys";
    // false (with a test failure) when it cannot.
    bool start();
    // Runs pw-publish with `args`; its exit code (-1 when it did not end).
    int publish(const QStringList& args) const;
    // Publishes the installed simulated client of `fork` as `version`, with a
    // RELEASE file that tells the new client from the old.
    // `scenario` lines are added to the packaged client's fork-sim.scenario
    // (a release that misbehaves once installed).
    bool publishClient(const QString& fork, const QString& version,
                       const QMap<QString, QString>& scenario = {}) const;
    QString serverRoot() const { return home_ + QStringLiteral("/srv"); }

  private:
    QString tool_;
    QString home_;
    QProcess server_;
};

}  // namespace pw::test
