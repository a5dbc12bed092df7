// Response side: the Cookie record, its rendering and HTTP dates.
#pragma once

#include <cstdint>

#include "module/ref.h"

namespace tarnwick {

// Record order; the eight references are never null once Python code can
// reach the instance.
struct CookieObject {
  PyObject_HEAD
  PyObject* name;
  PyObject* value;
  PyObject* path;
  PyObject* domain;
  PyObject* samesite;
  PyObject* secure;
  PyObject* httponly;
  uint32_t max_age;
  PyObject* expires;
};

// Exec step: readies the type, records it in g.cookie_type and publishes
// it as `Cookie`. 0 or -1 with an exception set.
int cookie_ready(PyObject* module);

// The max_age conversion: 0 or -1 with an exception set.
int convert_max_age(PyObject* obj, uint32_t* out);

extern PyMethodDef rfc822_def;

// Internal entry of rfc822 (borrowed `d`): new reference or null.
PyObject* rfc822_format(PyObject* d);

// Exec step, from cookie_ready: the constants of rfc822_format.
int rfc822_ready();

// The type's str slot: the Set-Cookie value. New reference or null.
PyObject* cookie_str(PyObject* self);

// One piece of a joined text: `length` ASCII characters at `ascii`, or,
// when `text` is set, that str object.
struct TextPiece {
  const char* ascii;
  PyObject* text;
  Py_ssize_t length;
};

template <size_t N>
constexpr TextPiece fixed_piece(const char (&s)[N]) {
  return {s, nullptr, static_cast<Py_ssize_t>(N - 1)};
}

inline TextPiece text_piece(PyObject* s) {
  return {nullptr, s, PyUnicode_GET_LENGTH(s)};
}

// A new str of the pieces in order, sized and typed once from them.
PyObject* join_text(const TextPiece* pieces, int count);

}  // namespace tarnwick
