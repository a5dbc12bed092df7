// Pickling support for Cookie.
#pragma once

#include "module/ref.h"

namespace tarnwick {

// Exec step: installs __reduce__ and __setstate__ on the readied type.
int persist_install(PyTypeObject* type);

extern PyMethodDef unpickle_def;

}  // namespace tarnwick
