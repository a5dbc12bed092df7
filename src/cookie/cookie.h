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

}  // namespace tarnwick
