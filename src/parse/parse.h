// Request side: header parsing and value decoding.
#pragma once

#include <cstddef>
#include <cstdint>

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
// `holder` (borrowed), without a string for the slice first. The first
// escape is at `first` (before end), and bit k of escapes[j] tells whether
// s[64 * j + k] is a percent sign or a backslash, for every position before
// end; or escapes is null, and the decoder looks for them. The result is
// always a new str (or None, or null with an exception set).
template <typename CharT>
PyObject* unquote_slice(PyObject* holder, const CharT* s, size_t start,
                        size_t first, size_t end, const uint64_t* escapes);
extern template PyObject* unquote_slice(PyObject*, const Py_UCS1*, size_t,
                                        size_t, size_t, const uint64_t*);
extern template PyObject* unquote_slice(PyObject*, const Py_UCS2*, size_t,
                                        size_t, size_t, const uint64_t*);
extern template PyObject* unquote_slice(PyObject*, const Py_UCS4*, size_t,
                                        size_t, size_t, const uint64_t*);

}  // namespace tarnwick
