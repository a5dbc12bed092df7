// The frameworks' own cookie rules, for tarnwick_adapters._native: each
// function gives what its framework's parser gives for the same str, and
// raises what it raises.
#pragma once

#include <cstddef>

#include "module/chars.h"
#include "module/ref.h"

namespace tarnwick {

// The body of each entry: `text` must be a str (a TypeError naming
// `function` otherwise), whose n characters parse(s, n) reads at their
// storage width.
template <typename Parse>
PyObject* parse_text(const char* function, PyObject* text, Parse&& parse) {
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "%s() argument must be str, not %.200s",
                 function, Py_TYPE(text)->tp_name);
    return nullptr;
  }
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
  return read_chars(text, [&](const auto* s) { return parse(s, n); });
}

// werkzeug.sansio.http.parse_cookie: a list of every (name, value) pair in
// order, for the framework's multi-dict.
PyObject* werkzeug_cookies(PyObject* module, PyObject* text);
// The same pairs as the mapping that Werkzeug's multi-dict takes for them:
// a dict of each name's value, or the list of its values when it repeats.
PyObject* werkzeug_mapping(PyObject* module, PyObject* text);
// django.http.parse_cookie, which Starlette's cookie_parser copies: a dict.
PyObject* django_cookies(PyObject* module, PyObject* text);

}  // namespace tarnwick
