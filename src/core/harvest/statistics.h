#pragma once

#include "harvest/log_parser.h"
#include "store/harvester_store.h"

namespace pw {

// Adds one readable challenge line to the statistics. Sums saturate at the
// largest value they can hold instead of overflowing, so that one absurd line
// can never make the record unsaveable or wrap a counter.
void applyChallenge(HarvesterTotal& total, const LogEvent& challenge);

// a + b for counts that never go below zero, held at the 64-bit maximum.
qint64 saturatingAdd(qint64 a, qint64 b);
// a + b for non-negative sums of seconds, held at the largest finite double.
double saturatingAdd(double a, double b);

}  // namespace pw
