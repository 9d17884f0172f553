#pragma once

namespace pw::test {

// On Windows, a fault the program does not handle prints its code, address
// and the faulting thread's call stack (module + offset per frame) to
// standard error before the program ends, so that a rare crash under wine
// can be read from the test log (`nm` of the module names the function).
// Elsewhere nothing: the system's own core dumps and sanitizers serve.
void reportCrashes();

}  // namespace pw::test
