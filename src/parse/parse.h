// Request side: header parsing and value decoding.
#pragma once

#include <cstdint>
#include <cstring>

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

// A new str of the len (at least 1) characters at `from`; `bits` is the OR
// of (at least) those characters, so the string is made in its final form
// at once.
template <typename CharT>
PyObject* str_from(const CharT* from, size_t len, Py_UCS4 bits) {
  // One-character strings of Latin-1 are the interpreter's shared ones.
  if (len == 1 && from[0] < 0x100) return PyUnicode_FromOrdinal(from[0]);
  PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(len), class_max(bits));
  if (!r) return nullptr;
  void* to = PyUnicode_DATA(r);
  const int kind = PyUnicode_KIND(r);
  if (kind == static_cast<int>(sizeof(CharT))) {
    std::memcpy(to, from, len * sizeof(CharT));
  } else if (kind == PyUnicode_1BYTE_KIND) {
    Py_UCS1* out = static_cast<Py_UCS1*>(to);
    for (size_t k = 0; k < len; ++k) out[k] = static_cast<Py_UCS1>(from[k]);
  } else {
    Py_UCS2* out = static_cast<Py_UCS2*>(to);
    for (size_t k = 0; k < len; ++k) out[k] = static_cast<Py_UCS2>(from[k]);
  }
  return r;
}

// Internal entry of unquote: `input` is an exact str (borrowed); None fails
// as len(None) does. Returns a new str, None for a malformed escape, or
// null with an exception set.
PyObject* unquote_decode(PyObject* input);

// The same decoding of s[start:end], where s is the text of the exact str
// `holder` (borrowed), without a string for the slice first. The result is
// always a new str (or None, or null with an exception set).
template <typename CharT>
PyObject* unquote_slice(PyObject* holder, const CharT* s, size_t start,
                        size_t end);
extern template PyObject* unquote_slice(PyObject*, const Py_UCS1*, size_t,
                                        size_t);
extern template PyObject* unquote_slice(PyObject*, const Py_UCS2*, size_t,
                                        size_t);
extern template PyObject* unquote_slice(PyObject*, const Py_UCS4*, size_t,
                                        size_t);

}  // namespace tarnwick
