// Request side: header parsing and value decoding.
#pragma once

#include "module/ref.h"

namespace tarnwick {

// Published functions (the exec step creates the function objects).
extern PyMethodDef unquote_def;
extern PyMethodDef parse_def;

// Internal entry of unquote: `input` is an exact str (borrowed). Returns a
// new str, None for a malformed escape, or null with an exception set.
PyObject* unquote_decode(PyObject* input);

}  // namespace tarnwick
