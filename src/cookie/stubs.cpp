// Placeholder until rendering and dates land.
#include "cookie/cookie.h"

namespace tarnwick {
namespace {
// Ignores its four arguments, so the two functions below can call it with nulls and a zero count;
// their callers get null with NotImplementedError set.
PyObject* not_yet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "not built yet");
  return nullptr;
}
}  // namespace
PyMethodDef rfc822_def = {"rfc822", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(not_yet)), METH_FASTCALL | METH_KEYWORDS, nullptr};
PyObject* rfc822_format(PyObject*) { return not_yet(nullptr, nullptr, 0, nullptr); }
PyObject* cookie_str(PyObject*) { return not_yet(nullptr, nullptr, 0, nullptr); }
}  // namespace tarnwick
