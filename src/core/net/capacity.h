#pragma once

#include <QString>

namespace pw {

// `value` cut (not rounded) to `decimals` places, in the shortest plain
// decimal text: FormatFloat(2, 1023.999) == "1023.99", FormatFloat(2, 3.0) == "3".
QString FormatFloat(int decimals, double value);

// A byte count with its unit: 0B, 512B, 1.5K, 1023.99K, 4.2G ... (or KiB, MiB
// with `iec`). Always in the C locale.
QString CapacityString(int decimals, double size, bool iec = false);

}  // namespace pw
