// Request side: header parsing and value decoding.
#pragma once

#include <cstddef>

#include "module/ref.h"

namespace tarnwick {

// Published functions (the exec step creates the function objects).
extern PyMethodDef unquote_def;
extern PyMethodDef parse_def;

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
