// Pickling of Cookie: __reduce__, __setstate__ and the module function that
// rebuilds an instance. The pickled layout is a file format shared with
// other programs, so its field order and checksums never change.
#include "persist/persist.h"

#include <array>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>

#include "cookie/cookie.h"
#include "module/conventions.h"
#include "module/state.h"

namespace tarnwick {

namespace {

// Layout checksums: digests of the state's field names joined by spaces.
// SHA-256 (the one written), SHA-1, MD5.
constexpr long long checksums[] = {0x3b879a2, 0x7e03e5b, 0x791b58a};

// "domain, expires, ..., value": the state's field names for messages.
constexpr size_t field_list_size() {
  size_t n = 1;
  for (const Field* f : state_order) n += std::string_view(f->name).size() + 2;
  return n - 2;
}

constexpr auto field_list = [] {
  std::array<char, field_list_size()> text{};
  size_t k = 0;
  for (const Field* f : state_order) {
    if (k) {
      text[k++] = ',';
      text[k++] = ' ';
    }
    for (char ch : std::string_view(f->name)) text[k++] = ch;
  }
  return text;
}();

// The state tuple: fields in alphabetical order, max_age as a new int.
PyObject* capture_state(CookieObject* c) {
  Ref state = Ref::steal(PyTuple_New(field_count));
  if (!state) return nullptr;
  for (Py_ssize_t i = 0; i < field_count; ++i) {
    PyObject* v = read_field(c, *state_order[i]);
    if (!v) return nullptr;
    PyTuple_SET_ITEM(state.get(), i, v);
  }
  return state.release();
}

PyObject* reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                 PyObject* kwnames) {
  // Argument errors of a method without parameters add no entry.
  if (bind_none("__reduce__", nargs, kwnames) < 0) return nullptr;
  constexpr const char* entry = "tarnwick.Cookie.__reduce__";
  CookieObject* c = as_cookie(self);
  Ref state = Ref::steal(capture_state(c));
  if (!state) return traceback_null(entry);

  // getattr(self, "__dict__", None); a property may run Python code. The
  // exact type, immutable like object, has no such attribute.
  Ref dict;
  if (!Py_IS_TYPE(self, shared.cookie_type) &&
      get_optional_attr(self, shared.str.dict, dict.out()) < 0)
    return traceback_null(entry);
  bool set_state_form;
  if (dict && dict.get() != Py_None) {
    Ref longer = Ref::steal(PyTuple_New(field_count + 1));
    if (!longer) return traceback_null(entry);
    for (Py_ssize_t i = 0; i < field_count; ++i)
      PyTuple_SET_ITEM(longer.get(), i,
                       Py_NewRef(PyTuple_GET_ITEM(state.get(), i)));
    PyTuple_SET_ITEM(longer.get(), field_count, dict.release());
    state = std::move(longer);
    set_state_form = true;
  } else {
    // max_age alone does not call for the set-state form.
    set_state_form = !all_references_none(c);
  }

  Ref unpickle = Ref::steal(lookup_global(shared.str.pyx_unpickle_Cookie));
  if (!unpickle) return traceback_null(entry);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  PyObject* result;
  if (set_state_form) {
    Ref args = Ref::steal(PyTuple_Pack(3, type, shared.checksum, Py_None));
    if (!args) return traceback_null(entry);
    result = PyTuple_Pack(3, unpickle.get(), args.get(), state.get());
  } else {
    Ref args = Ref::steal(PyTuple_Pack(3, type, shared.checksum, state.get()));
    if (!args) return traceback_null(entry);
    result = PyTuple_Pack(2, unpickle.get(), args.get());
  }
  if (!result) return traceback_null(entry);
  return result;
}

// Applies a state tuple field by field. A failing element leaves the
// fields before it restored and the rest as they were.
int set_state(PyObject* result, PyObject* state) {
  constexpr const char* entry = "tarnwick.__pyx_unpickle_Cookie__set_state";
  if (state == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    return traceback_int(entry);
  }
  CookieObject* c = as_cookie(result);
  for (Py_ssize_t i = 0; i < field_count; ++i) {
    if (PyTuple_GET_SIZE(state) <= i) {
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      return traceback_int(entry);
    }
    // The caller holds the state tuple, and with it the element.
    if (assign_field(c, *state_order[i], PyTuple_GET_ITEM(state, i)) < 0)
      return traceback_int(entry);
  }
  if (PyTuple_GET_SIZE(state) > field_count) {
    // As hasattr() does, only AttributeError means absent: any other
    // failure must not drop the instance dictionary in silence.
    Ref dict;
    if (get_optional_attr(result, shared.str.dict, dict.out()) < 0)
      return traceback_int(entry);
    if (dict) {
      Ref done = Ref::steal(PyObject_CallMethodOneArg(
          dict.get(), shared.str.update, PyTuple_GET_ITEM(state, field_count)));
      if (!done) return traceback_int(entry);
    }
  }
  return 0;
}

const Signature setstate_sig = {"__setstate__", {&shared.str.pyx_state}, 1, 1};

PyObject* setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  constexpr const char* entry = "tarnwick.Cookie.__setstate__";
  PyObject* state;
  if (bind_vector(setstate_sig, args, nargs, kwnames, &state) < 0 ||
      check_tuple_or_none(state) < 0 || set_state(self, state) < 0)
    return traceback_null(entry);
  Py_RETURN_NONE;
}

// The checksum as a signed 64-bit number: an int by value, anything else
// through its __int__ (never __index__).
int checksum_value(PyObject* obj, long long* out) {
  Ref n = Ref::steal(as_int(obj));
  if (!n) return -1;
  *out = PyLong_AsLongLong(n.get());
  return (*out == -1 && PyErr_Occurred()) ? -1 : 0;
}

bool accepted_checksum(long long v) {
  for (long long accepted : checksums)
    if (v == accepted) return true;
  return false;
}

// `from pickle import PickleError`, run only when a checksum is refused.
PyObject* import_pickle_error() {
  Ref module;
  Ref value;
  const int found =
      import_from(shared.str.pickle, shared.str.PickleError, &module, &value);
  if (found) return found > 0 ? value.release() : nullptr;
  Ref path;
  if (get_optional_attr(module.get(), shared.str.dunder_file, path.out()) < 0)
    return nullptr;
  const bool located = path && PyUnicode_Check(path.get());
  Ref message = Ref::steal(
      located ? PyUnicode_FromFormat("cannot import name %R from %R (%U)",
                                     shared.str.PickleError, shared.str.pickle,
                                     path.get())
              : PyUnicode_FromFormat(
                    "cannot import name %R from %R (unknown location)",
                    shared.str.PickleError, shared.str.pickle));
  if (message)
    PyErr_SetImportError(message.get(), shared.str.pickle,
                         path ? path.get() : nullptr);
  return nullptr;
}

// Raises pickle.PickleError for a checksum of another layout. The number
// is shown as Python's "%x" writes it: a minus sign after the "0x".
void refuse_checksum(long long v) {
  Ref error_type = Ref::steal(import_pickle_error());
  if (!error_type) return;
  const auto bits = static_cast<unsigned long long>(v);
  const unsigned long long magnitude = v < 0 ? 0ULL - bits : bits;
  char hex[24];
  std::snprintf(hex, sizeof hex, "%s%llx", v < 0 ? "-" : "", magnitude);
  static_assert(std::size(checksums) == 3);
  char accepted[64];
  std::snprintf(accepted, sizeof accepted, "0x%llx, 0x%llx, 0x%llx",
                checksums[0], checksums[1], checksums[2]);
  Ref message = Ref::steal(
      PyUnicode_FromFormat("Incompatible checksums (0x%s vs (%s) = (%s))", hex,
                           accepted, field_list.data()));
  if (!message) return;
  // raise PickleError(message)
  Ref exc = Ref::steal(PyObject_CallOneArg(error_type.get(), message.get()));
  if (!exc) return;
  if (!PyExceptionInstance_Check(exc.get())) {
    PyErr_SetString(PyExc_TypeError,
                    "exceptions must derive from BaseException");
    return;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
}

const Signature unpickle_sig = {
    "__pyx_unpickle_Cookie",
    {&shared.str.pyx_type, &shared.str.pyx_checksum, &shared.str.pyx_state},
    3,
    3};

PyObject* unpickle(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  constexpr const char* entry = "tarnwick.__pyx_unpickle_Cookie";
  PyObject* bound[3];
  if (bind_vector(unpickle_sig, args, nargs, kwnames, bound) < 0)
    return traceback_null(entry);
  PyObject* type = bound[0];
  PyObject* state = bound[2];
  long long checksum;
  if (checksum_value(bound[1], &checksum) < 0) return traceback_null(entry);
  if (!accepted_checksum(checksum)) {
    refuse_checksum(checksum);
    return traceback_null(entry);
  }

  // Cookie's own __new__, whatever the module attribute is bound to: its
  // checks refuse a type that is not Cookie or derived from it, and a
  // __new__ or __init__ of a derived class never runs. For Cookie itself
  // those checks pass and __new__ comes to the type's slot, called here
  // straight away.
  Ref result;
  if (type == reinterpret_cast<PyObject*>(shared.cookie_type)) {
    // The interpreter's shared empty tuple, not a new object.
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return traceback_null(entry);
    result = Ref::steal(
        shared.cookie_type->tp_new(shared.cookie_type, no_args.get(), nullptr));
  } else {
    Ref make = Ref::steal(PyObject_GetAttr(
        reinterpret_cast<PyObject*>(shared.cookie_type), shared.str.new_));
    if (!make) return traceback_null(entry);
    result = Ref::steal(PyObject_CallOneArg(make.get(), type));
  }
  if (!result) return traceback_null(entry);
  if (!PyObject_TypeCheck(result.get(), shared.cookie_type)) {
    PyErr_SetString(PyExc_SystemError,
                    "Cookie.__new__ returned a foreign object");
    return traceback_null(entry);
  }
  if (state != Py_None) {
    if (check_tuple_or_none(state) < 0 || set_state(result.get(), state) < 0)
      return traceback_null(entry);
  }
  return result.release();
}

PyMethodDef reduce_def = {"__reduce__", as_cfunction(reduce),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef setstate_def = {"__setstate__", as_cfunction(setstate),
                            METH_FASTCALL | METH_KEYWORDS, nullptr};

int install_method(PyTypeObject* type, PyObject* dict, PyMethodDef* def,
                   PyObject* name) {
  Ref descr = Ref::steal(PyDescr_NewMethod(type, def));
  if (!descr) return -1;
  return PyDict_SetItem(dict, name, descr.get());
}

}  // namespace

PyMethodDef unpickle_def = {"__pyx_unpickle_Cookie", as_cfunction(unpickle),
                            METH_FASTCALL | METH_KEYWORDS, nullptr};

int persist_ready() {
  if (!shared.checksum &&
      !(shared.checksum = PyLong_FromLongLong(checksums[0])))
    return -1;
  PyTypeObject* type = shared.cookie_type;
  Ref dict = Ref::steal(PyType_GetDict(type));
  if (!dict) return -1;
  if (install_method(type, dict.get(), &reduce_def, shared.str.reduce) < 0 ||
      install_method(type, dict.get(), &setstate_def, shared.str.setstate) < 0)
    return -1;
  // The module name object the functions carry: a pickle then writes it
  // once and refers back to it for the class.
  if (PyDict_SetItem(dict.get(), shared.str.dunder_module,
                     shared.str.tarnwick) < 0)
    return -1;
  PyType_Modified(type);
  return 0;
}

}  // namespace tarnwick
