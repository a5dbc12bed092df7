// tarnwick_adapters._native: the module definition. Its state is its name
// cache alone, so every interpreter may load its own copy.
#include "adapters/frameworks.h"
#include "adapters/names.h"

namespace tarnwick {
namespace {

PyMethodDef methods[] = {
    {"werkzeug_cookies", werkzeug_cookies, METH_O,
     "werkzeug_cookies(text, /)\n--\n\n"
     "The (name, value) pairs that werkzeug.sansio.http.parse_cookie gives."},
    {"werkzeug_mapping", werkzeug_mapping, METH_O,
     "werkzeug_mapping(text, /)\n--\n\n"
     "The same pairs as a dict of each name's value, or the list of its "
     "values when it repeats: what werkzeug.datastructures.MultiDict takes "
     "for them."},
    {"django_cookies", django_cookies, METH_O,
     "django_cookies(text, /)\n--\n\n"
     "The dict that django.http.parse_cookie (and Starlette's cookie_parser) "
     "gives."},
    {nullptr, nullptr, 0, nullptr},
};

int clear(PyObject* module) {
  if (Names* names = names_of(module)) names->clear();
  return 0;
}

void free_module(void* module) { clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#ifdef Py_mod_gil
    // The name cache is read and written by every call under the GIL alone,
    // as tarnwick's is.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "tarnwick_adapters._native",  // m_name
    "The cookie rules of Werkzeug and Django (Starlette's are Django's).",
    sizeof(Names),  // m_size: zeroed by the interpreter
    methods,        // m_methods
    slots,
    nullptr,  // m_traverse: the names are str objects, which hold no others
    clear,
    free_module,
};

}  // namespace
}  // namespace tarnwick

PyMODINIT_FUNC PyInit__native(void) {
  return PyModuleDef_Init(&tarnwick::definition);
}
