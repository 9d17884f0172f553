#pragma once

#include "common/task_group.h"

namespace pw::gui {

using pw::TaskGroup;

}  // namespace pw::gui
