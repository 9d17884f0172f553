#pragma once

#include "common/error.h"

namespace pw {

// A failed request in the user's words: a time-out, a refused connection
// ("server can't connect"), any other failure to connect, a name that does
// not resolve included ("network can't connect"), a reset connection ("was
// forcibly closed"); anything else is returned unchanged. Works from the
// error's kind, never from its wording.
Error IsNetError(const Error& err);

}  // namespace pw
