#pragma once

#include "common/error.h"

namespace pw {

// A network error in the user's words: time-outs, refused connections, lost
// or reset connections get the language file's messages, a failed name
// lookup reads "DNS:" and the error; anything else is returned unchanged.
// Works from the error's kind, never from its wording.
Error IsNetError(const Error& err);

}  // namespace pw
