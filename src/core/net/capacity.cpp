/*
 * Turns a byte count into short text by scaling it down in steps of 1024, cutting the decimals and
 * appending the unit reached.
 */
#include "net/capacity.h"

#include <charconv>
#include <cmath>

namespace pw {

QString FormatFloat(int decimals, double value) {
    const double m = std::pow(10.0, decimals);
    const double t = std::trunc(value * m) / m;
    // Shortest text that reads back as t, never in exponent form.
    char buf[512];
    const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed);
    if (ec != std::errc()) return QString::number(t, 'f', decimals);
    QString s = QString::fromLatin1(buf, ptr - buf);
    // Cutting a small negative such as -0.001 to 2 places leaves negative zero, which prints as
    // "-0".
    if (s == QLatin1String("-0")) s = QStringLiteral("0");
    return s;
}

QString CapacityString(int decimals, double size, bool iec) {
    static const char* const shortUnits[] = {"B", "K", "M", "G", "T", "P", "E"};
    static const char* const iecUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int i = 0;
    // 1536 takes one step and becomes 1.5 with i = 1; the cap at 6 keeps i on the last unit.
    while (size >= 1024 && i < 6) {
        size *= 0.0009765625;
        ++i;
    }
    const QString number = size <= 0 ? QStringLiteral("0") : FormatFloat(decimals, size);
    return number + QString::fromLatin1(iec ? iecUnits[i] : shortUnits[i]);
}

}  // namespace pw
