#include "parse/parse.h"
namespace tarnwick {
namespace {
PyObject* not_yet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "not built yet");
  return nullptr;
}
}  // namespace
PyMethodDef parse_def = {"parse", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(not_yet)), METH_FASTCALL | METH_KEYWORDS, nullptr};
}  // namespace tarnwick
