// The Cookie record: creation, initialisation, typed attributes, repr and
// its part in garbage collection.
#include <algorithm>
#include <cstddef>
#include <iterator>

#include "cookie/cookie.h"
#include "module/conventions.h"
#include "module/state.h"
#include "module/text.h"

namespace tarnwick {
namespace {

constexpr bool holds_reference(const Field& f) { return f.rule != Rule::count; }

PyObject** field_slot(CookieObject* c, const Field& f) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(c) + f.offset);
}

uint32_t* count_slot(CookieObject* c, const Field& f) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(c) + f.offset);
}

// A native zero is the default of a count and of nothing else.
static_assert(std::all_of(std::begin(fields), std::end(fields),
                          [](const Field& f) {
                            return (f.rule == Rule::count) ==
                                   (f.fallback == Default::zero);
                          }));

// The exact-int part of the conversion.
int int_to_max_age(PyObject* obj, uint32_t* out) {
  int overflow;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) return -1;
  // On overflow v is -1, so the flag decides first.
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_SetString(PyExc_OverflowError,
                    "can't convert negative value to unsigned int");
    return -1;
  }
  if (overflow > 0) {
    // Past 64 bits the interpreter's own conversion reports it.
    if (PyLong_AsUnsignedLong(obj) == static_cast<unsigned long>(-1) &&
        PyErr_Occurred())
      return -1;
  } else if (v <= 0xFFFFFFFFLL) {
    *out = static_cast<uint32_t>(v);
    return 0;
  }
  PyErr_SetString(PyExc_OverflowError,
                  "value too large to convert to unsigned int");
  return -1;
}

// The max_age conversion: an int, or the result of __int__.
int convert_max_age(PyObject* obj, uint32_t* out) {
  Ref n = Ref::steal(as_int(obj));
  return n ? int_to_max_age(n.get(), out) : -1;
}

// --- creation and the collector ---

PyObject* cookie_new(PyTypeObject* type, PyObject*, PyObject*) {
  if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
    // object.__new__ raises the interpreter's error for abstract classes.
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return nullptr;
    return PyBaseObject_Type.tp_new(type, no_args.get(), nullptr);
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  CookieObject* c = as_cookie(self);
  for (const Field& f : fields)
    if (holds_reference(f)) *field_slot(c, f) = Py_NewRef(Py_None);
  return self;
}

void cookie_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  CookieObject* c = as_cookie(self);
  for (const Field& f : fields)
    if (holds_reference(f)) Py_CLEAR(*field_slot(c, f));
  type->tp_free(self);
  // Instances of a heap type own a reference to it.
  Py_DECREF(type);
}

// Exact str objects cannot form cycles, so only the flags and the date
// are shown to the collector.
constexpr bool may_form_cycles(const Field& f) {
  return f.rule == Rule::flag || f.rule == Rule::date;
}

int cookie_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  CookieObject* c = as_cookie(self);
  for (const Field& f : fields)
    if (may_form_cycles(f)) Py_VISIT(*field_slot(c, f));
  return 0;
}

int cookie_clear(PyObject* self) {
  CookieObject* c = as_cookie(self);
  for (const Field& f : fields)
    if (may_form_cycles(f)) store_field(field_slot(c, f), Py_NewRef(Py_None));
  return 0;
}

// --- __init__ ---

static_assert(field_count <= max_parameters);

constexpr Signature init_signature = [] {
  Signature sig{"__init__", {}, field_count, 0};
  for (int i = 0; i < field_count; ++i) {
    sig.names[i] = parameter_order[i]->key;
    if (parameter_order[i]->fallback == Default::required) sig.required = i + 1;
  }
  return sig;
}();

PyObject* fallback_object(Default d) {
  switch (d) {
    case Default::slash:
      return shared.str.slash;
    case Default::no:
      return Py_False;
    default:
      return Py_None;
  }
}

// Fields are stored one at a time in parameter order: a refusal leaves
// the earlier ones new and the rest as they were.
int store_arguments(CookieObject* c, const Ref* given) {
  for (int i = 0; i < field_count; ++i) {
    const Field& f = *parameter_order[i];
    if (!given[i] && f.fallback == Default::zero) {
      *count_slot(c, f) = 0;
    } else if (assign_field(c, f,
                            given[i] ? given[i].get()
                                     : fallback_object(f.fallback)) < 0) {
      return -1;
    }
  }
  return 0;
}

int cookie_init(PyObject* self, PyObject* args, PyObject* kwds) {
  // Owned for the body: __int__ and finalizers run while fields are stored.
  Ref bound[field_count];
  if (bind_dict(init_signature, args, kwds, bound) < 0 ||
      store_arguments(as_cookie(self), bound) < 0)
    return traceback_int("tarnwick.Cookie.__init__");
  return 0;
}

// --- attributes ---

// An entry such as "tarnwick.Cookie.name.__set__".
void add_attribute_entry(const Field& f, const char* method) {
  char entry[64];
  PyOS_snprintf(entry, sizeof entry, "tarnwick.Cookie.%s.%s", f.name, method);
  add_traceback(entry);
}

const Field& field_of(void* closure) {
  return *static_cast<const Field*>(closure);
}

PyObject* get_field(PyObject* self, void* closure) {
  const Field& f = field_of(closure);
  PyObject* v = read_field(as_cookie(self), f);
  if (!v) add_attribute_entry(f, "__get__");
  return v;
}

int set_field(PyObject* self, PyObject* value, void* closure) {
  const Field& f = field_of(closure);
  if (value) {
    if (assign_field(as_cookie(self), f, value) < 0) {
      add_attribute_entry(f, "__set__");
      return -1;
    }
    return 0;
  }
  if (f.rule == Rule::count) {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
  }
  store_field(field_slot(as_cookie(self), f), Py_NewRef(Py_None));
  return 0;
}

// One descriptor per field, in record order, and the end marker.
std::array<PyGetSetDef, field_count + 1> getset = [] {
  std::array<PyGetSetDef, field_count + 1> table{};
  for (int i = 0; i < field_count; ++i)
    table[i] = {fields[i].name, get_field, set_field, nullptr,
                const_cast<Field*>(&fields[i])};
  return table;
}();

// --- repr ---

PyObject* cookie_repr(PyObject* self) {
  Ref middle = Ref::steal(PyObject_Format(self, shared.str.empty));
  if (!middle) return traceback_null("tarnwick.Cookie.__repr__");
  const TextPiece pieces[] = {fixed_piece("<Cookie "), text_piece(middle.get()),
                              fixed_piece(">")};
  PyObject* result = join_text(pieces, 3);
  return result ? result : traceback_null("tarnwick.Cookie.__repr__");
}

PyObject* repr_method(PyObject* self, PyObject*) { return cookie_repr(self); }

// Coexists with the slot, so the class namespace holds this method rather
// than the generic wrapper.
PyMethodDef methods[] = {
    {"__repr__", repr_method, METH_NOARGS | METH_COEXIST, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(cookie_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(cookie_repr)},
    {Py_tp_str, reinterpret_cast<void*>(cookie_str)},
    {Py_tp_traverse, reinterpret_cast<void*>(cookie_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(cookie_clear)},
    {Py_tp_init, reinterpret_cast<void*>(cookie_init)},
    {Py_tp_new, reinterpret_cast<void*>(cookie_new)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset.data()},
    {0, nullptr},
};

PyType_Spec spec = {
    "tarnwick.Cookie",
    sizeof(CookieObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
        Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyObject* read_field(CookieObject* c, const Field& f) {
  if (f.rule == Rule::count) return PyLong_FromUnsignedLong(*count_slot(c, f));
  return Py_NewRef(*field_slot(c, f));
}

int assign_field(CookieObject* c, const Field& f, PyObject* value) {
  switch (f.rule) {
    case Rule::text:
      if (check_str_or_none(value) < 0) return -1;
      break;
    case Rule::flag:
      if (check_instance_or_none(value, shared.bool_type) < 0) return -1;
      break;
    // The target type is read at each use: it is fetched after the type
    // is readied.
    case Rule::date:
      if (check_instance_or_none(value, shared.datetime_type) < 0) return -1;
      break;
    case Rule::count:
      return convert_max_age(value, count_slot(c, f));
  }
  store_field(field_slot(c, f), Py_NewRef(value));
  return 0;
}

bool all_references_none(CookieObject* c) {
  for (const Field& f : fields)
    if (holds_reference(f) && *field_slot(c, f) != Py_None) return false;
  return true;
}

int cookie_ready() {
  // A failed earlier exec step may have readied it already.
  if (!shared.cookie_type) {
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) return -1;
    shared.cookie_type = reinterpret_cast<PyTypeObject*>(type);
  }
  return PyDict_SetItem(shared.dict, shared.str.Cookie,
                        reinterpret_cast<PyObject*>(shared.cookie_type));
}

}  // namespace tarnwick
