#pragma once

#include <QString>

namespace pw {

// What a version text of an update server may be: 1 to 64 characters,
// ASCII letters, digits and ". - + ~ _", beginning with a letter or a digit
// ("2.4.4", "1.8.2rc1", "v4.0.11"). The version list is not signed: a text
// of anything else (a line break, say) is no version and offers nothing.
bool isVersionText(const QString& text);
// The program's own: a version text of "v" and a digit first ("v4.0.11").
bool isProgramVersionText(const QString& text);
// A fork name as an update server holds it (a file name there): the
// characters of a version text without "+" and "~", beginning with a letter or a
// digit.
bool isForkNameText(const QString& text);

// Orders two version texts: parts split at ". - + ~", numbers by value, a
// leading "v" ignored; a part with letters after its number ("2rc1") comes
// before the number alone (and "b" before "rc", "rc9" before "rc10"), and
// a missing part counts as 0. Negative, 0 or
// positive as `a` is older than, as new as, or newer than `b`.
int compareVersions(const QString& a, const QString& b);

}  // namespace pw
