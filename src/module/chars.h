// Reading a str at its storage width. Needs only Python's headers, so that
// both extension modules share it.
#pragma once

#include "module/ref.h"

namespace tarnwick {

// Calls f with the typed pointer to the characters of the str `text`
// (const Py_UCS1*, const Py_UCS2* or const Py_UCS4*) and returns its result.
template <typename F>
decltype(auto) read_chars(PyObject* text, F&& f) {
  const void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return f(static_cast<const Py_UCS1*>(data));
    case PyUnicode_2BYTE_KIND:
      return f(static_cast<const Py_UCS2*>(data));
    default:
      return f(static_cast<const Py_UCS4*>(data));
  }
}

// The same for a str being written, which nothing else has seen yet.
template <typename F>
decltype(auto) write_chars(PyObject* text, F&& f) {
  void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return f(static_cast<Py_UCS1*>(data));
    case PyUnicode_2BYTE_KIND:
      return f(static_cast<Py_UCS2*>(data));
    default:
      return f(static_cast<Py_UCS4*>(data));
  }
}

}  // namespace tarnwick
