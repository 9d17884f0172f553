#pragma once

#include <QString>
#include <QStringList>

namespace pw {

// How far a new farmer has come, over the shown forks.
struct FirstStartSteps {
    bool clientInstalled = false;  // some fork's client is installed
    bool plotFolders = false;      // some fork has plot folders to farm
    bool farmerAddress = false;    // some tile has its farmer's address
    bool caSynced = false;         // some fork has the farm's CA in place
    bool farmed = false;           // some harvester farms, or has farmed
    bool emptyHome() const { return !clientInstalled && !farmerAddress; }
};

// The guidance of a first start: begun on an empty home (no client, no
// farmer address) and kept across restarts until the first harvester farms,
// so that installing a client half-way does not end it. A home that already
// farms never sees it. Kept under the settings key "firstStartGuide".
class FirstStartGuide {
  public:
    // Decides at start whether the guidance shows; true when it does.
    bool begin(const FirstStartSteps& now);
    // Takes the farm's steps as they are now; ends the guidance (for good)
    // once a harvester has farmed. True when anything the guidance shows changed.
    bool update(const FirstStartSteps& now);
    bool active() const { return active_; }
    const FirstStartSteps& steps() const { return steps_; }

  private:
    bool active_ = false;
    FirstStartSteps steps_;
};

// The step to take next (0..4: install, plot folders, farmer address, CA,
// start), in the user's language, and every step with its state.
int nextFirstStartStep(const FirstStartSteps& steps);
bool firstStartStepDone(const FirstStartSteps& steps, int step);
QString firstStartStepText(int step);
// The step's short name, for the banner's chain of steps.
QString firstStartStepName(int step);
// The log box's lines: a heading and one line per step, done ones marked.
QStringList firstStartLines(const FirstStartSteps& steps);

}  // namespace pw
