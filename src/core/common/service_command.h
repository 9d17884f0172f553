#pragma once

#include "common/error.h"

#include <QString>
#include <QStringList>

#include <cstdio>

namespace pw {

// What a program registers as a service of the system.
struct ServiceProgram {
    QString name;         // "plotwarden-headless"
    QString displayName;  // as the services list shows it
    QString description;
    QString program;           // full path of the program
    QStringList runArguments;  // what the service runs it with (before --service/--log)
    QString logFile;           // where the running service writes its output
    quint16 firewallPort = 0;  // a TCP port others must reach (0: none)
};

// `<program> service install|remove|start|stop|status`, with, for install,
// [--user ACCOUNT] [--user-password-file FILE]: the service runs under the
// farmer's own account (by default the one installing it): the files it
// makes (the store, the farm's CA keys) get that account's access list,
// which the farmer's window and clients must read and nobody else may.
// LocalSystem is taken only when asked for by name. Prints what happened
// (errors on `err`) and returns the exit status: 0 done, 1 failed, 2 usage,
// 3 for status when the service is not installed or not running.
int runServiceCommand(const ServiceProgram& program, const QStringList& args, std::FILE* out,
                      std::FILE* err);

// The arguments the service manager starts a service with: `run` plus
// "--service NAME --log FILE" (see beginServiceRun).
QStringList serviceArguments(const ServiceProgram& program);

// At the start of a program run as a service (it found --service NAME and
// --log FILE among its arguments, and takes them out): connects to the
// service manager and sends its output to the log, the older ones kept as
// FILE.1 ... FILE.4 (a new one at every start and past 10 MB). False when
// the arguments are not there; an error when they are and it cannot be done.
Result<bool> beginServiceRun(QStringList& args);

// The service's log, started again past 10 MB (call now and then; cheap).
void rotateServiceLog();

}  // namespace pw
