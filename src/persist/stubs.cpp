// Placeholder until pickling lands.
#include "persist/persist.h"

namespace tarnwick {
namespace {
PyObject* not_yet(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "not built yet");
  return nullptr;
}
}  // namespace
int persist_install(PyTypeObject*) { return 0; }
// The flags must match not_yet's four parameters (self, argument array, count, keyword names),
// since the casts stop the compiler from checking the signature.
PyMethodDef unpickle_def = {"__pyx_unpickle_Cookie", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(not_yet)), METH_FASTCALL | METH_KEYWORDS, nullptr};
}  // namespace tarnwick
