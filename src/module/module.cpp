// Entry point, module definition, create and exec steps.
#include "cookie/cookie.h"
#include "module/conventions.h"
#include "module/state.h"
#include "parse/parse.h"
#include "persist/persist.h"

namespace tarnwick {

State shared;

namespace {

// Copies one spec attribute into the namespace; a missing one is skipped.
// The constants do not exist yet when the module is created.
int copy_spec_attr(PyObject* spec, PyObject* ns, const char* from,
                   const char* to, bool allow_none) {
  Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (!allow_none && value.get() == Py_None) return 0;
  return PyDict_SetItemString(ns, to, value.get());
}

// Runs at the very end of the runtime's finalisation, when every object of
// the runtime is gone: the state is dropped, not released.
void forget_state() { shared = State{}; }

PyObject* create_module(PyObject* spec, PyModuleDef*) {
  int64_t id = PyInterpreterState_GetID(PyThreadState_Get()->interp);
  if (shared.interpreter_id == -1) {
    if (id == -1) return nullptr;
    // Once per runtime: the runtime's exit functions run once and are then
    // gone, and so is the state recorded here.
    if (Py_AtExit(forget_state) < 0) {
      PyErr_SetString(PyExc_ImportError,
                      "tarnwick: no room for its exit function (Py_AtExit)");
      return nullptr;
    }
    shared.interpreter_id = id;
  } else if (id != shared.interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be "
                    "loaded into one interpreter per process.");
    return nullptr;
  }
  if (shared.module) return Py_NewRef(shared.module);

  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* ns = PyModule_GetDict(module.get());
  if (!ns || copy_spec_attr(spec, ns, "loader", "__loader__", true) < 0 ||
      copy_spec_attr(spec, ns, "origin", "__file__", true) < 0 ||
      copy_spec_attr(spec, ns, "parent", "__package__", true) < 0 ||
      copy_spec_attr(spec, ns, "submodule_search_locations", "__path__",
                     false) < 0)
    return nullptr;
  return module.release();
}

int check_version() {
  const int major = static_cast<int>((Py_Version >> 24) & 0xFF);
  const int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s "
                "runtime version %d.%d",
                PY_MAJOR_VERSION, PY_MINOR_VERSION, "tarnwick",
                "does not match", major, minor);
  return PyErr_WarnEx(nullptr, message, 1);
}

// Constants that a failed earlier exec step made are kept, so each is
// made only when missing.
int make_constants() {
#define TARNWICK_MAKE(f, text) \
  if (!shared.str.f && !(shared.str.f = PyUnicode_InternFromString(text))) \
    return -1;
  TARNWICK_NAMES(TARNWICK_MAKE)
#undef TARNWICK_MAKE
#define TARNWICK_MAKE(f, text) \
  if (!shared.str.f && !(shared.str.f = PyUnicode_FromString(text))) return -1;
  TARNWICK_TEXTS(TARNWICK_MAKE)
#undef TARNWICK_MAKE
  if (!shared.tzinfo_kwnames &&
      !(shared.tzinfo_kwnames = PyTuple_Pack(1, shared.str.tzinfo)))
    return -1;
  return 0;
}

// A name of the builtins module, as it is now; NameError when missing.
int builtin(PyObject* name, PyObject** out) {
  if (get_optional_attr(shared.builtins, name, out) < 0) return -1;
  if (!*out) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return -1;
  }
  return 0;
}

int lookup_builtins() {
  if (!shared.builtins &&
      !(shared.builtins = PyImport_Import(shared.str.builtins)))
    return -1;
  Py_CLEAR(shared.ValueError);
  Py_CLEAR(shared.chr);
  if (builtin(shared.str.ValueError, &shared.ValueError) < 0) return -1;
  return builtin(shared.str.chr, &shared.chr);
}

int fetch_type(PyObject* module_name, PyObject* type_name, PyTypeObject** out) {
  Ref module = Ref::steal(PyImport_Import(module_name));
  if (!module) return -1;
  Ref type = Ref::steal(PyObject_GetAttr(module.get(), type_name));
  if (!type) return -1;
  if (!PyType_Check(type.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object",
                 PyUnicode_AsUTF8(module_name), PyUnicode_AsUTF8(type_name));
    return -1;
  }
  store_field(out, reinterpret_cast<PyTypeObject*>(type.release()));
  return 0;
}

// `from http.cookies import <name>`, bound in the namespace as `as`.
int import_from_cookies(PyObject* name, PyObject* as) {
  Ref module;
  Ref value;
  const int found = import_from(shared.str.http_cookies, name, &module, &value);
  if (found < 0) return -1;
  if (!found) {
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return -1;
  }
  return PyDict_SetItem(shared.dict, as, value.get());
}

int publish_function(PyObject* module, PyMethodDef* def, PyObject* name) {
  Ref fn = Ref::steal(PyCFunction_NewEx(def, module, shared.str.tarnwick));
  if (!fn) return -1;
  return PyDict_SetItem(shared.dict, name, fn.get());
}

// The exec step's work. `entry` is set once the constants exist, from
// when a failure adds the "init tarnwick" entry.
int initialise(PyObject* module, bool& entry) {
  if (!(shared.dict = PyModule_GetDict(module))) return -1;
  if (check_version() < 0 || make_constants() < 0) return -1;
  entry = true;
  if (lookup_builtins() < 0) return -1;
  if (cookie_ready() < 0 || persist_ready() < 0) return -1;
  if (fetch_type(shared.str.builtins, shared.str.bool_, &shared.bool_type) <
          0 ||
      fetch_type(shared.str.datetime, shared.str.datetime,
                 &shared.datetime_type) < 0 ||
      dates_ready() < 0)
    return -1;
  if (import_from_cookies(shared.str.weekdayname, shared.str.DAYNAMES) < 0 ||
      import_from_cookies(shared.str.monthname, shared.str.MONTHNAMES) < 0 ||
      import_from_cookies(shared.str.quote_, shared.str.quote) < 0)
    return -1;
  if (publish_function(module, &rfc822_def, shared.str.rfc822) < 0 ||
      publish_function(module, &unquote_def, shared.str.unquote) < 0 ||
      publish_function(module, &parse_def, shared.str.parse) < 0 ||
      publish_function(module, &unpickle_def, shared.str.pyx_unpickle_Cookie) <
          0)
    return -1;
  Ref test = Ref::steal(PyDict_New());
  if (!test) return -1;
  return PyDict_SetItem(shared.dict, shared.str.test, test.get());
}

int exec_module(PyObject* module) {
  if (shared.module) {
    if (shared.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'tarnwick' has already been imported. "
                    "Re-initialisation is not supported.");
    return -1;
  }
  shared.module = Py_NewRef(module);
  bool entry = false;
  if (initialise(module, entry) == 0) return 0;
  // Some interpreter calls can fail without setting an exception.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "init tarnwick");
  if (entry) add_traceback("init tarnwick");
  Py_CLEAR(shared.module);
  shared.dict = nullptr;
  return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    // The name cache and the process state are shared by every call and
    // guarded by the GIL alone: a free-threaded interpreter turns the GIL on
    // (and warns) when it imports the module.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "tarnwick",  // m_name
    nullptr,     // m_doc: __doc__ is None
    0,           // m_size: state is process-wide
    nullptr,     // m_methods: functions are made by the exec step
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarnwick

PyMODINIT_FUNC PyInit_tarnwick(void) {
  return PyModuleDef_Init(&tarnwick::definition);
}
