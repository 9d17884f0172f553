#pragma once

#include "common/error.h"

#include <QString>
#include <QStringList>

namespace pw::platform {

// The system's service manager: Windows services. Linux has the systemd
// units of the package instead; there every call here is an error that
// says so.

struct ServiceEntry {
    QString name;         // the service's key name ("plotwarden-headless")
    QString displayName;  // as the services list shows it
    QString description;
    QString program;  // full path of the program
    QStringList arguments;
    // The account it runs under (".\\farmer", "DOMAIN\\farmer"), with its
    // password; empty: LocalSystem.
    QString account;
    QString password;
};

struct ServiceState {
    bool installed = false;
    QString state;  // "running", "stopped", "starting", "stopping", ...
    quint32 pid = 0;
    bool automatic = false;  // starts with the system
    QString command;         // the command line it runs
    QString account;
};

// Registers the service: started with the system, restarted by the manager
// when it ends in a failure (after 10 s, 30 s, then every minute). Fails when
// one of that name is there already.
Error installService(const ServiceEntry& entry);
// Stops it if it runs, then removes it.
Error removeService(const QString& name);
// Start and stop, waiting (up to `seconds`) until it runs or has stopped.
Error startService(const QString& name, int seconds = 30);
Error stopService(const QString& name, int seconds = 90);
Result<ServiceState> serviceState(const QString& name);

// Connects this process to the service manager as service `name`, when the
// manager started it: its stop and shut-down requests then come as
// termination requests (onTerminationRequest, which must be set first).
// False (no error) when the process was started otherwise.
Result<bool> beginService(const QString& name);
// Tells the manager that the service has ended with `status` (not 0: it
// failed, and the manager restarts it). endProcessNow calls it.
void endService(int status);

}  // namespace pw::platform
