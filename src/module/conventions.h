// Conventions shared by every callable of the module: argument binding,
// the argument type check, typed stores, global lookups and traceback
// entries.
#pragma once

#include "module/ref.h"
#include "module/state.h"

namespace tarnwick {

// A parameter list: names[0..count) in declaration order, the first
// `required` of them without default. Names point into the interned
// constants, so they are read only after the exec step has made them.
inline constexpr int max_parameters = 9;

struct Signature {
  const char* function;  // bare name shown in messages, e.g. "parse"
  PyObject* const* names[max_parameters];  // addresses of interned names
  int count;
  int required;
};

// Vector call form. On success out[0..count) hold borrowed arguments, with
// null for an omitted optional parameter, and 0 is returned. On failure
// the TypeError is set and -1 returned; the caller adds its own entry.
int bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out);

// Tuple and keyword dictionary form (tp_init); kwds may be null. out holds
// owned references, left empty for an omitted optional parameter: a key's
// __eq__ can change kwds while later names are looked up.
int bind_dict(const Signature& sig, PyObject* args, PyObject* kwds, Ref* out);

// Adds the entry of the function that `sig` describes, "tarnwick." and its
// name, to the pending exception.
void add_function_entry(const Signature& sig);

// The method table's type for a METH_FASTCALL | METH_KEYWORDS function.
template <typename F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A method without parameters that binds its own arguments.
int bind_none(const char* function, Py_ssize_t nargs, PyObject* kwnames);

// Argument type check: exactly `type`, or None. `param` is the interned
// parameter name.
inline int check_arg_type(PyObject* obj, PyTypeObject* type, PyObject* param) {
  if (Py_IS_TYPE(obj, type) || obj == Py_None) return 0;
  PyErr_Format(PyExc_TypeError,
               "Argument '%U' has incorrect type (expected %.200s, got "
               "%.200s)",
               param, type->tp_name, Py_TYPE(obj)->tp_name);
  return -1;
}

// Typed stores.
int fail_expected(const char* what, PyObject* obj);

inline int check_str_or_none(PyObject* obj) {
  if (PyUnicode_CheckExact(obj) || obj == Py_None) return 0;
  return fail_expected("unicode", obj);
}

inline int check_tuple_or_none(PyObject* obj) {
  if (PyTuple_CheckExact(obj) || obj == Py_None) return 0;
  return fail_expected("tuple", obj);
}

int check_instance_slow(PyObject* obj, PyTypeObject* type);

inline int check_instance_or_none(PyObject* obj, PyTypeObject* type) {
  if (obj == Py_None || (type && Py_IS_TYPE(obj, type))) return 0;
  return check_instance_slow(obj, type);
}

// The interpreter's private calls, each chosen here by version with its
// public equivalent as the fallback.

// getattr() that reports a missing attribute as 0 with *result null: public
// from 3.13, private before.
int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result);

// A dict made at once for `count` keys. The presized form is private; the
// versions whose headers are known to declare it (3.12 to 3.15) use it.
inline PyObject* new_presized_dict(size_t count) {
#if PY_VERSION_HEX < 0x03100000
  return _PyDict_NewPresized(static_cast<Py_ssize_t>(count));
#else
  (void)count;
  return PyDict_New();
#endif
}

// dict[key] = value for an exact str key whose hash is made. The insert
// that takes the hash is private, and declared up to 3.12, where it saves
// the public call's look at the key.
inline int dict_set_hashed(PyObject* dict, PyObject* key, PyObject* value) {
#if PY_VERSION_HEX < 0x030D0000
  return _PyDict_SetItem_KnownHash(dict, key, value,
                                   reinterpret_cast<PyASCIIObject*>(key)->hash);
#else
  return PyDict_SetItem(dict, key, value);
#endif
}

// Whether this interpreter's PyDict_SetDefault can return the value, with
// a MemoryError set, when its insert failed for memory: CPython 3.13.0 to
// 3.13.5, and 3.14's pre-releases (fixed in 3.13.6 and 3.14.0). A module
// built for another minor version runs on none of them: there the answer
// is known when it is compiled, and costs the caller nothing.
inline bool set_default_hides_failure() {
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030F0000
  return (Py_Version >= 0x030D0000 && Py_Version < 0x030D06A0) ||
         (Py_Version >= 0x030E0000 && Py_Version < 0x030E00F0);
#else
  return false;
#endif
}

// An int from `obj`: obj itself when it is an int, else the result of its
// __int__ (never __index__), which must be an int. New reference or null.
PyObject* as_int(PyObject* obj);

// Raises the error of a routine that needs the module's namespace or
// imported state after the exec step failed: the Cookie type outlives it.
// Returns null.
PyObject* not_initialised();

// A module global looked up by name at the time of use: the namespace,
// then the built-ins, else NameError. New reference or null.
PyObject* lookup_global(PyObject* name);

// `from <module_name> import <name>`, a submodule of that name included,
// with the module namespace as the importer's globals. 1 with *value set,
// 0 when the module has no such name (no exception set; callers word
// their own ImportError), -1 on failure. *module is the imported module.
int import_from(PyObject* module_name, PyObject* name, Ref* module, Ref* value);

// Adds the routine's traceback entry to the pending exception. `name` is
// the full code name, e.g. "tarnwick.parse". Returns null (or -1 below) so
// that error paths read `return traceback_null("tarnwick.parse");`.
void add_traceback(const char* name);

inline PyObject* traceback_null(const char* name) {
  add_traceback(name);
  return nullptr;
}

inline int traceback_int(const char* name) {
  add_traceback(name);
  return -1;
}

// The body of a published function of one parameter: binds it, refuses an
// argument that is neither exactly `type` nor None when a type is given,
// and passes it to `routine`, adding the function's entry on failure.
template <PyObject* (*routine)(PyObject*)>
PyObject* call_with_one(const Signature& sig, PyTypeObject* type,
                        PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* arg;
  // The usual call, one argument by position, needs no binding.
  if (nargs == 1 && !kwnames) {
    arg = args[0];
  } else if (bind_vector(sig, args, nargs, kwnames, &arg) < 0) {
    add_function_entry(sig);
    return nullptr;
  }
  // The argument type check adds no entry.
  if (type && check_arg_type(arg, type, *sig.names[0]) < 0) return nullptr;
  PyObject* result = routine(arg);
  if (!result) add_function_entry(sig);
  return result;
}

}  // namespace tarnwick
