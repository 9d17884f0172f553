/*
 * Decides whether a newcomer's guidance shows and supplies its texts. The decision rests on one
 * stored setting: "1" while the guidance runs, "0" once it has ended, empty when it never began.
 * begin() must run before update(), which does nothing while the guidance is inactive. The free
 * functions share one step numbering, 0 to 4, and read only the steps handed to them.
 */
#include "farm/first_start.h"

#include "i18n/lang.h"
#include "store/harvester_cfg.h"

namespace pw {

namespace {
const QString kKey = QStringLiteral("firstStartGuide");

bool doneStep(const FirstStartSteps& s, int step) {
    switch (step) {
        case 0:
            return s.clientInstalled;
        case 1:
            return s.plotFolders;
        case 2:
            return s.farmerAddress;
        case 3:
            return s.caSynced;
        default:
            return s.farmed;
    }
}
}  // namespace

bool FirstStartGuide::begin(const FirstStartSteps& now) {
    steps_ = now;
    const Result<QString> saved = readConfigItem(kKey);
    if (saved.error)
        return active_ = false;  // unreadable settings: no guidance rather than a wrong one
    // A guidance begun earlier goes on even though the home is no longer empty, which is why
    // emptyHome() is not asked here.
    if (saved.value == QLatin1String("1")) {
        active_ = !now.farmed;
    } else if (saved.value.isEmpty() && now.emptyHome() && !now.farmed) {
        // Active only if the "1" was saved; otherwise a restart after the client's installation
        // would find neither the mark nor an empty home.
        active_ = !saveConfigItem(kKey, QStringLiteral("1"));
    } else {
        active_ = false;
    }
    // Also catches a "0" that update() failed to save: the key still holds "1" here.
    if (saved.value == QLatin1String("1") && now.farmed) saveConfigItem(kKey, QStringLiteral("0"));
    return active_;
}

bool FirstStartGuide::update(const FirstStartSteps& now) {
    if (!active_) return false;
    const FirstStartSteps before = steps_;
    steps_ = now;
    if (now.farmed) {
        active_ = false;
        saveConfigItem(kKey, QStringLiteral("0"));
        return true;
    }
    for (int i = 0; i < 5; ++i)
        if (doneStep(before, i) != doneStep(now, i)) return true;
    return false;
}

int nextFirstStartStep(const FirstStartSteps& steps) {
    // The first gap wins, whatever is done after it: client and farmer address present but no plot
    // folders gives 1. With all four done the answer stays 4, even after farming.
    for (int i = 0; i < 4; ++i)
        if (!doneStep(steps, i)) return i;
    return 4;
}

bool firstStartStepDone(const FirstStartSteps& steps, int step) {
    return doneStep(steps, step);
}

QString firstStartStepName(int step) {
    static const char* const keys[] = {"guide.shortInstall", "guide.shortPlots",
                                       "guide.shortFarmer", "guide.shortCa", "guide.shortStart"};
    return IdRes(QLatin1String(keys[qBound(0, step, 4)]));
}

QString firstStartStepText(int step) {
    static const char* const keys[] = {"guide.install", "guide.plots", "guide.farmer", "guide.ca",
                                       "guide.start"};
    return IdRes(QLatin1String(keys[qBound(0, step, 4)]));
}

QStringList firstStartLines(const FirstStartSteps& steps) {
    QStringList lines{IdRes(QStringLiteral("guide.heading"))};
    for (int i = 0; i < 5; ++i)
        lines << IdResF(QLatin1String(doneStep(steps, i) ? "guide.stepDone" : "guide.stepOpen"),
                        {qint64(i + 1), firstStartStepText(i)});
    return lines;
}

}  // namespace pw
