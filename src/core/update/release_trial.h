#pragma once

#include "common/error.h"

#include <QString>
#include <QStringList>

namespace pw {

// A new release of the program on trial. The program that hands over keeps
// its own file as "<program>.old" and starts a guard from that copy (the old
// code, which is known to run). The new release confirms in the store once it
// has reached its window or its farm. Without that confirmation in time (it
// ended, crashed or hung) the guard ends it, puts the old file back and starts
// it again; the old program then refuses the release for good and raises an
// alert that says why.

// How the guard starts the old program again after a roll-back.
enum class GuardRestart {
    InPlace,   // the guard becomes it (the headless program: same output, same service)
    Detached,  // started on its own (the window)
};

struct ReleaseTrialStart {
    QString program;        // the program file the release is (or will be) put in
    QString name;           // "plotWarden", "plotwarden-headless"
    QString version;        // the release's version text
    QString fromVersion;    // the running version
    QByteArray sha256;      // hex digest of the release's file
    quint32 watchPid = 0;   // the process that becomes the release (0: by file only)
    QStringList alsoWatch;  // other files whose processes carry the hand-over
    GuardRestart restart = GuardRestart::Detached;
    QStringList restartArgs;
};

// The argument that makes a program the guard of a trial.
inline constexpr const char* kGuardArgument = "--guard-release";

// Settings key: seconds a new release has to confirm its start (120 by default).
inline constexpr const char* kConfirmSecondsKey = "updateConfirmSeconds";

// Copies the running program file to "<program>.old" (written beside and
// renamed): the way back while a release is on trial.
Error keepRunningRelease(const QString& program);

// Records the trial and starts its guard from "<program>.old". A guard that
// cannot be started is an error: then nothing must be handed over.
Error beginReleaseTrial(const ReleaseTrialStart& trial);

// The guard's whole life, when this process was started with kGuardArgument
// as its first argument: called first thing in main, before any thread or
// application object. Returns the exit status, or does not return when it
// became the old program in place.
int runReleaseGuard(int argc, char** argv);

// At start, once the store is open: a trial that did not confirm ends here.
// When this program is not the release on trial, the release is refused, the
// kept file removed, and the roll-back's alert left for the farm to raise.
void settleReleaseTrial(const QString& program);

// Once this program reached its window or its farm: when it is the release on
// trial, the trial ends well and the kept old file goes.
void confirmReleaseTrial(const QString& program);

// The release of program `name` that was rolled back: it is not offered again.
QString refusedProgramRelease(const QString& name);

// A roll-back not yet told, as the alert's arguments (name, release, running
// version, reason); taken once, empty when there is none.
QStringList takeProgramRollBack();

}  // namespace pw
