// Request side: header parsing and value decoding.
#pragma once

#include "module/ref.h"

namespace tarnwick {

// Published functions (the exec step creates the function objects).
extern PyMethodDef unquote_def;
extern PyMethodDef parse_def;

// Largest character of the narrowest string form that holds every
// character whose bits are OR-ed into `bits`: the exact maximum to create
// a string with, since that form depends only on the range class.
inline Py_UCS4 class_max(Py_UCS4 bits) {
  if (bits < 0x80) return 0x7F;
  if (bits < 0x100) return 0xFF;
  if (bits < 0x10000) return 0xFFFF;
  return 0x10FFFF;
}

// Internal entry of unquote: `input` is an exact str (borrowed); None fails
// as len(None) does. Returns a new str, None for a malformed escape, or
// null with an exception set.
PyObject* unquote_decode(PyObject* input);

}  // namespace tarnwick
