/*
 * Binds call arguments to parameters, checks and converts values, looks up names and builds
 * traceback entries for the module's callables. A call's arguments enter through bind_vector or
 * bind_dict, which wrap their source of keywords in a small adapter and hand it to the one
 * template bind, so both forms share the same rules and messages. Failures set a Python exception
 * and return -1 or null, after which a caller can add its own entry. Lookups, imports and
 * traceback frames all use the namespace in shared.dict, which is null when the module is not
 * initialised.
 */
#include "module/conventions.h"

#include <cassert>
#include <cstring>
#include <utility>

#include <frameobject.h>

namespace tarnwick {

namespace {

int count_error(const char* function, const char* word, Py_ssize_t count,
                Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError,
               "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               function, word, count, count == 1 ? "" : "s", given);
  return -1;
}

// Keyword names usually arrive interned, so identity answers first.
bool same_text(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  // Python stores a str at the narrowest width that fits it, so equal texts have equal kinds and a
  // difference in kind settles the answer.
  if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b))
    return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// Index of the parameter in [from, to) that `key` names, or -1.
int param_index(const Signature& sig, PyObject* key, int from, int to) {
  for (int i = from; i < to; ++i)
    if (same_text(key, *sig.names[i])) return i;
  return -1;
}

// Tries identity over all the names before comparing any characters, so an interned name late in
// the tuple is still found cheaply.
Py_ssize_t kwname_index(PyObject* kwnames, Py_ssize_t nkw, PyObject* name) {
  for (Py_ssize_t k = 0; k < nkw; ++k)
    if (PyTuple_GET_ITEM(kwnames, k) == name) return k;
  for (Py_ssize_t k = 0; k < nkw; ++k)
    if (same_text(PyTuple_GET_ITEM(kwnames, k), name)) return k;
  return -1;
}

// The first keyword that names no parameter after the positional ones
// decides the message. `key` is known to be a str.
int leftover_keyword(const Signature& sig, int nargs, PyObject* key) {
  // A keyword naming one of the first nargs parameters repeats a value already given by position;
  // any other is unknown to the function.
  if (param_index(sig, key, 0, nargs) >= 0) {
    PyErr_Format(PyExc_TypeError,
                 "%s() got multiple values for keyword argument '%U'",
                 sig.function, key);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s() got an unexpected keyword argument '%U'", sig.function,
                 key);
  }
  return -1;
}

// With no optional parameters the minimum and maximum are the same, so the message says "exactly"
// instead of the caller's wording.
const char* word(const Signature& sig, const char* otherwise) {
  return sig.required == sig.count ? "exactly" : otherwise;
}

// Keywords of a vector call: names in a tuple, values after the positional
// arguments. Borrowed: the caller's vector outlives the call, and finding
// a name runs no Python code.
struct VectorKeywords {
  PyObject* const* values;
  PyObject* names;

  Py_ssize_t count() const { return names ? PyTuple_GET_SIZE(names) : 0; }
  int find(PyObject* name, PyObject** out) const {
    const Py_ssize_t k = kwname_index(names, count(), name);
    if (k < 0) return 0;
    *out = values[k];
    return 1;
  }
  template <typename F>
  int each_key(F f) const {
    for (Py_ssize_t k = 0; k < count(); ++k)
      if (int rc = f(PyTuple_GET_ITEM(names, k))) return rc;
    return 0;
  }
};

// Keywords in a dictionary. A lookup can run a key's __eq__, which can
// change the dictionary and free a value found before, so values are
// owned from the moment they are found.
struct DictKeywords {
  PyObject* dict;

  Py_ssize_t count() const { return dict ? PyDict_GET_SIZE(dict) : 0; }
  int find(PyObject* name, Ref* out) const {
    // Null means either absent or failed, and only the pending exception tells them apart. bind
    // calls this after seeing a nonzero count, so dict is not null here.
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v) return PyErr_Occurred() ? -1 : 0;
    *out = Ref::incref(v);
    return 1;
  }
  // Nothing run for a key may run Python code: the keys are borrowed.
  template <typename F>
  int each_key(F f) const {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value))
      if (int rc = f(key)) return rc;
    return 0;
  }
};

// These overloads let bind fill borrowed slots for a vector call and owning slots for a dictionary
// with the same code.
void hold(PyObject*& slot, PyObject* v) { slot = v; }
void hold(Ref& slot, PyObject* v) { slot = Ref::incref(v); }
void clear(PyObject*& slot) { slot = nullptr; }
void clear(Ref& slot) { slot.reset(); }

// The one binding procedure, over either source of keywords.
template <typename Keywords, typename Slot>
int bind(const Signature& sig, PyObject* const* positional, Py_ssize_t nargs,
         const Keywords& keywords, Slot* out) {
  const int M = sig.count;
  const int m = sig.required;
  // Must come before the stores below, since out has room for just M values.
  if (nargs > M)
    return count_error(sig.function, word(sig, "at most"), M, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) hold(out[i], positional[i]);
  const Py_ssize_t nkw = keywords.count();
  if (nkw == 0) {
    if (nargs < m)
      return count_error(sig.function, word(sig, "at least"), m, nargs);
    for (int i = static_cast<int>(nargs); i < M; ++i) clear(out[i]);
    return 0;
  }
  // Counts the keywords that matched a parameter, so that comparing it with nkw shows whether any
  // is left over.
  Py_ssize_t used = 0;
  for (int i = static_cast<int>(nargs); i < M; ++i) {
    const int found = keywords.find(*sig.names[i], &out[i]);
    if (found < 0) return -1;
    if (found) {
      ++used;
    } else if (i < m) {
      // Reports i as the number given, because every parameter before it was bound. With three
      // parameters, two of them required, a call naming just the first gives "at least 2
      // positional arguments (1 given)". This error comes before any complaint about an unknown
      // keyword.
      return count_error(sig.function, word(sig, "at least"), m, i);
    } else {
      clear(out[i]);
    }
  }
  if (used == nkw) return 0;
  const int n = static_cast<int>(nargs);
  return keywords.each_key([&](PyObject* key) {
    // A vector call's names are always strings; a dictionary's need not be.
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings",
                   sig.function);
      return -1;
    }
    return param_index(sig, key, n, M) < 0 ? leftover_keyword(sig, n, key) : 0;
  });
}

}  // namespace

int bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out) {
  // The keyword values follow the positional ones in the same array, in the order of kwnames.
  return bind(sig, args, nargs, VectorKeywords{args + nargs, kwnames}, out);
}

int bind_dict(const Signature& sig, PyObject* args, PyObject* kwds, Ref* out) {
  return bind(sig, PySequence_Fast_ITEMS(args), PyTuple_GET_SIZE(args),
              DictKeywords{kwds}, out);
}

int bind_none(const char* function, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs > 0) return count_error(function, "exactly", 0, nargs);
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    PyErr_Format(PyExc_TypeError,
                 "%s() got an unexpected keyword argument '%U'", function,
                 PyTuple_GET_ITEM(kwnames, 0));
    return -1;
  }
  return 0;
}

int fail_expected(const char* what, PyObject* obj) {
  PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", what,
               Py_TYPE(obj)->tp_name);
  return -1;
}

// The path for an object that is not exactly of the type: subclasses pass, and a null type is
// reported as a SystemError.
int check_instance_slow(PyObject* obj, PyTypeObject* type) {
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "Missing type object");
    return -1;
  }
  // Walks the resolution order, or the base chain when there is none.
  if (PyType_IsSubtype(Py_TYPE(obj), type)) return 0;
  PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s",
               Py_TYPE(obj)->tp_name, type->tp_name);
  return -1;
}

PyObject* as_int(PyObject* obj) {
  // Subclasses of int, bool among them, are returned as they are, without calling their __int__.
  if (PyLong_Check(obj)) return Py_NewRef(obj);
  PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
  if (!nb || !nb->nb_int) {
    // An exception already pending is kept rather than replaced by the general message.
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_TypeError, "an integer is required");
    return nullptr;
  }
  Ref result = Ref::steal(nb->nb_int(obj));
  if (!result) return nullptr;
  PyObject* r = result.get();
  if (PyLong_CheckExact(r)) return result.release();
  if (!PyLong_Check(r)) {
    PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)",
                 "int", "int", Py_TYPE(r)->tp_name);
    return nullptr;
  }
  // A negative result means the warning was turned into an exception, so the value is dropped and
  // the call fails. Otherwise the subclass instance is returned unconverted.
  if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                       "__int__ returned non-int (type %.200s).  The ability "
                       "to return an instance of a strict subclass of int is "
                       "deprecated, and may be removed in a future version "
                       "of Python.",
                       Py_TYPE(r)->tp_name) < 0)
    return nullptr;
  return result.release();
}

int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(obj, name, result);
#else
  return _PyObject_LookupAttr(obj, name, result);
#endif
}

PyObject* not_initialised() {
  PyErr_SetString(PyExc_ImportError,
                  "the initialisation of module 'tarnwick' failed; import it "
                  "again before use");
  return nullptr;
}

PyObject* lookup_global(PyObject* name) {
  if (!shared.dict) return not_initialised();
  PyObject* v = PyDict_GetItemWithError(shared.dict, name);
  // The dictionary lends its value, so a reference is added here; the built-ins lookup below
  // already returns a new one.
  if (v) return Py_NewRef(v);
  if (PyErr_Occurred()) return nullptr;
  if (get_optional_attr(shared.builtins, name, &v) < 0) return nullptr;
  if (!v) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return v;
}

int import_from(PyObject* module_name, PyObject* name, Ref* module,
                Ref* value) {
  // A fromlist that is not empty makes the import return the named module itself: for "a.b" that
  // is a.b, where an empty one would give a.
  Ref fromlist = Ref::steal(PyTuple_Pack(1, name));
  if (!fromlist) return -1;
  *module = Ref::steal(PyImport_ImportModuleLevelObject(
      module_name, shared.dict, nullptr, fromlist.get(), 0));
  if (!*module || get_optional_attr(module->get(), name, value->out()) < 0)
    return -1;
  if (*value) return 1;
  // As the statement does: a submodule of that name will do.
  Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name, name));
  if (!full) return -1;
  // Looks among the modules already imported and starts no import; absence leaves no exception,
  // which the last line turns into 0.
  value->reset(PyImport_GetModule(full.get()));
  if (*value) return 1;
  return PyErr_Occurred() ? -1 : 0;
}

void add_function_entry(const Signature& sig) {
  char entry[64];
  // Output is cut to fit: "tarnwick." takes 9 of the 63 usable characters, leaving 54 for the
  // function's name.
  PyOS_snprintf(entry, sizeof entry, "tarnwick.%s", sig.function);
  add_traceback(entry);
}

void add_traceback(const char* name) {
  assert(PyErr_Occurred());
  // The exception is set aside while the code and frame objects are made, since creating them may
  // set or clear errors. Ownership passes to exc, and each path hands it back.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc || !shared.dict) {
    PyErr_SetRaisedException(exc);
    return;
  }
  Ref code = Ref::steal(
      reinterpret_cast<PyObject*>(PyCode_NewEmpty("tarnwick", name, 1)));
  PyCodeObject* raw_code = reinterpret_cast<PyCodeObject*>(code.get());
  Ref frame = Ref::steal(
      code ? reinterpret_cast<PyObject*>(PyFrame_New(
                 PyThreadState_Get(), raw_code, shared.dict, nullptr))
           : nullptr);
  // A failure to build the entry must not hide the real exception.
  if (!frame) PyErr_Clear();
  PyErr_SetRaisedException(exc);
  // Must follow the restore above, because the entry is added to the exception that is pending at
  // this moment.
  if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace tarnwick
