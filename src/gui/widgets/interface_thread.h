#pragma once

#include "common/task_group.h"

#include <functional>

namespace pw::gui {

// Runs `fn` on the interface thread and waits until it has run. On the
// interface thread itself it runs at once (a blocking hand-over would
// deadlock there). Every change to a window from a background task goes
// through here; hand-overs run one at a time, in arrival order.
void runOnUiThread(const std::function<void()>& fn);

using pw::runInBackground;

}  // namespace pw::gui
