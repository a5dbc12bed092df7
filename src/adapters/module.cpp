// tarnwick_adapters._native: the module definition. It keeps no state, so
// every interpreter may load its own copy.
#include "adapters/frameworks.h"

namespace tarnwick {
namespace {

PyMethodDef methods[] = {
    {"werkzeug_cookies", werkzeug_cookies, METH_O,
     "werkzeug_cookies(text, /)\n--\n\n"
     "The (name, value) pairs that werkzeug.sansio.http.parse_cookie gives."},
    {"django_cookies", django_cookies, METH_O,
     "django_cookies(text, /)\n--\n\n"
     "The dict that django.http.parse_cookie (and Starlette's cookie_parser) "
     "gives."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "tarnwick_adapters._native",  // m_name
    "The cookie rules of Werkzeug and Django (Starlette's are Django's).",
    0,        // m_size: no state
    methods,  // m_methods
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarnwick

PyMODINIT_FUNC PyInit__native(void) {
  return PyModuleDef_Init(&tarnwick::definition);
}
