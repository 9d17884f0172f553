#pragma once

#include "common/error.h"
#include "net/http.h"

#include <QString>
#include <QStringList>

namespace pw {

// The own release of a program that is replaced in its file and runs on in
// the same process (the headless program, which a service manager follows
// by its process id). Nothing is put in place unless its signature is good.
class InPlaceUpdate {
  public:
    // `program` is the running file; `name` the release's name on the update
    // server ("plotwarden-headless": update/linux/plotwarden-headless with
    // its .txt and .sig, update/plotwarden-headless.exe on Windows).
    InPlaceUpdate(QStringList mirrors, QStringList keys, QString program, QString name);

    // The version text the server offers when it is newer than `running`
    // and was never rolled back (empty otherwise). A program folder this user cannot write to is an
    // error that says so.
    Result<QString> offered(const QString& running) const;
    // Downloads the release (resuming an earlier attempt), checks it, and
    // puts it in place of the program file by writing beside and renaming.
    // The program it replaces is kept as "<program>.old" for the release's
    // trial (see release_trial.h). Blocks until done.
    Error install(const QString& version, const ProgressFn& progress = {}) const;

  private:
    QString path(const QString& suffix) const;
    QStringList mirrors_;
    QStringList keys_;
    QString program_;
    QString name_;
};

}  // namespace pw
