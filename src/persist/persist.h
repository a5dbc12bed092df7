// Pickling support for Cookie.
#pragma once

#include "module/ref.h"

namespace tarnwick {

// Exec step, once the Cookie type is ready: installs __reduce__ and
// __setstate__ on it. 0 or -1 with an exception set.
int persist_ready();

extern PyMethodDef unpickle_def;

}  // namespace tarnwick
