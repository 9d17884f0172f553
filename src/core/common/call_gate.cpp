/*
 * The flag must be set before the wait for callbacks inside.
 */
#include "common/call_gate.h"

#include "common/task_group.h"

namespace pw {

void CallGate::close() {
    closed_ = true;
    waitServingEvents([this] { return inside_.load() > 0; });
}

}  // namespace pw
