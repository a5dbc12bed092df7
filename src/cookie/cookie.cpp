// The Cookie record: creation, initialisation, typed attributes, repr and
// its part in garbage collection.
#include <cstddef>

#include "cookie/cookie.h"
#include "module/conventions.h"
#include "module/state.h"

namespace tarnwick {
namespace {

CookieObject* as_cookie(PyObject* self) {
  return reinterpret_cast<CookieObject*>(self);
}

PyObject* or_default(const Ref& given, PyObject* fallback) {
  return given ? given.get() : fallback;
}

// The three assignment rules. Each stores only an accepted value, new
// before old, so a refusal leaves the field as it was.
int store_text(PyObject** field, PyObject* value) {
  if (check_str_or_none(value) < 0) return -1;
  store_field(field, Py_NewRef(value));
  return 0;
}

// The target type is read at each use: it is fetched after the type is
// readied.
int store_instance(PyObject** field, PyObject* value, PyTypeObject* target) {
  if (check_instance_or_none(value, target) < 0) return -1;
  store_field(field, Py_NewRef(value));
  return 0;
}

int store_max_age(CookieObject* c, PyObject* value) {
  uint32_t n;
  if (convert_max_age(value, &n) < 0) return -1;
  c->max_age = n;
  return 0;
}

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
  c->name = Py_NewRef(Py_None);
  c->value = Py_NewRef(Py_None);
  c->path = Py_NewRef(Py_None);
  c->domain = Py_NewRef(Py_None);
  c->samesite = Py_NewRef(Py_None);
  c->secure = Py_NewRef(Py_None);
  c->httponly = Py_NewRef(Py_None);
  c->expires = Py_NewRef(Py_None);
  return self;
}

void cookie_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  CookieObject* c = as_cookie(self);
  Py_CLEAR(c->name);
  Py_CLEAR(c->value);
  Py_CLEAR(c->path);
  Py_CLEAR(c->domain);
  Py_CLEAR(c->samesite);
  Py_CLEAR(c->secure);
  Py_CLEAR(c->httponly);
  Py_CLEAR(c->expires);
  type->tp_free(self);
  // Instances of a heap type own a reference to it.
  Py_DECREF(type);
}

// Exact str objects cannot form cycles, so only these three are shown.
int cookie_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  CookieObject* c = as_cookie(self);
  Py_VISIT(c->secure);
  Py_VISIT(c->httponly);
  Py_VISIT(c->expires);
  return 0;
}

int cookie_clear(PyObject* self) {
  CookieObject* c = as_cookie(self);
  store_field(&c->secure, Py_NewRef(Py_None));
  store_field(&c->httponly, Py_NewRef(Py_None));
  store_field(&c->expires, Py_NewRef(Py_None));
  return 0;
}

// --- __init__ ---

const Signature init_signature = {
    "__init__",
    {&g.str.name, &g.str.value, &g.str.path, &g.str.domain, &g.str.secure,
     &g.str.httponly, &g.str.max_age, &g.str.expires, &g.str.samesite},
    9,
    2,
};

// Fields are stored one at a time in parameter order: a refusal leaves
// the earlier ones new and the rest as they were.
int store_arguments(CookieObject* c, const Ref* a) {
  if (store_text(&c->name, a[0].get()) < 0) return -1;
  if (store_text(&c->value, a[1].get()) < 0) return -1;
  if (store_text(&c->path, or_default(a[2], g.str.slash)) < 0) return -1;
  if (store_text(&c->domain, or_default(a[3], Py_None)) < 0) return -1;
  if (store_instance(&c->secure, or_default(a[4], Py_False), g.bool_type) < 0)
    return -1;
  if (store_instance(&c->httponly, or_default(a[5], Py_False), g.bool_type) < 0)
    return -1;
  if (!a[6]) {
    c->max_age = 0;
  } else if (store_max_age(c, a[6].get()) < 0) {
    return -1;
  }
  if (store_instance(&c->expires, or_default(a[7], Py_None),
                     g.datetime_type) < 0)
    return -1;
  return store_text(&c->samesite, or_default(a[8], Py_None));
}

int cookie_init(PyObject* self, PyObject* args, PyObject* kwds) {
  // Owned for the body: __int__ and finalizers run while fields are stored.
  Ref bound[9];
  if (bind_dict(init_signature, args, kwds, bound) < 0)
    return traceback_int("tarnwick.Cookie.__init__");
  if (store_arguments(as_cookie(self), bound) < 0)
    return traceback_int("tarnwick.Cookie.__init__");
  return 0;
}

// --- attributes ---

enum class Rule { text, flag, date };

struct Field {
  Py_ssize_t offset;
  Rule rule;
  const char* set_entry;
};

Field fields[] = {
    {offsetof(CookieObject, name), Rule::text, "tarnwick.Cookie.name.__set__"},
    {offsetof(CookieObject, value), Rule::text, "tarnwick.Cookie.value.__set__"},
    {offsetof(CookieObject, path), Rule::text, "tarnwick.Cookie.path.__set__"},
    {offsetof(CookieObject, domain), Rule::text,
     "tarnwick.Cookie.domain.__set__"},
    {offsetof(CookieObject, samesite), Rule::text,
     "tarnwick.Cookie.samesite.__set__"},
    {offsetof(CookieObject, secure), Rule::flag,
     "tarnwick.Cookie.secure.__set__"},
    {offsetof(CookieObject, httponly), Rule::flag,
     "tarnwick.Cookie.httponly.__set__"},
    {offsetof(CookieObject, expires), Rule::date,
     "tarnwick.Cookie.expires.__set__"},
};

PyObject** field_slot(PyObject* self, const Field& f) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                      f.offset);
}

PyObject* get_field(PyObject* self, void* closure) {
  return Py_NewRef(*field_slot(self, *static_cast<Field*>(closure)));
}

int set_field(PyObject* self, PyObject* value, void* closure) {
  const Field& f = *static_cast<Field*>(closure);
  PyObject** slot = field_slot(self, f);
  if (!value) {
    store_field(slot, Py_NewRef(Py_None));
    return 0;
  }
  int rc;
  switch (f.rule) {
    case Rule::text:
      rc = store_text(slot, value);
      break;
    case Rule::flag:
      rc = store_instance(slot, value, g.bool_type);
      break;
    default:
      rc = store_instance(slot, value, g.datetime_type);
      break;
  }
  return rc < 0 ? traceback_int(f.set_entry) : 0;
}

PyObject* get_max_age(PyObject* self, void*) {
  PyObject* n = PyLong_FromUnsignedLong(as_cookie(self)->max_age);
  return n ? n : traceback_null("tarnwick.Cookie.max_age.__get__");
}

int set_max_age(PyObject* self, PyObject* value, void*) {
  if (!value) {
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
  }
  if (store_max_age(as_cookie(self), value) < 0)
    return traceback_int("tarnwick.Cookie.max_age.__set__");
  return 0;
}

PyGetSetDef getset[] = {
    {"name", get_field, set_field, nullptr, &fields[0]},
    {"value", get_field, set_field, nullptr, &fields[1]},
    {"path", get_field, set_field, nullptr, &fields[2]},
    {"domain", get_field, set_field, nullptr, &fields[3]},
    {"samesite", get_field, set_field, nullptr, &fields[4]},
    {"secure", get_field, set_field, nullptr, &fields[5]},
    {"httponly", get_field, set_field, nullptr, &fields[6]},
    {"max_age", get_max_age, set_max_age, nullptr, nullptr},
    {"expires", get_field, set_field, nullptr, &fields[7]},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- repr ---

PyObject* cookie_repr(PyObject* self) {
  Ref middle = Ref::steal(PyObject_Format(self, g.str.empty));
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
    {Py_tp_getset, getset},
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

int convert_max_age(PyObject* obj, uint32_t* out) {
  Ref n = Ref::steal(as_int(obj));
  return n ? int_to_max_age(n.get(), out) : -1;
}

int cookie_ready(PyObject*) {
  // A failed earlier exec step may have readied it already.
  if (!g.cookie_type) {
    PyObject* type = PyType_FromSpec(&spec);
    if (!type) return -1;
    g.cookie_type = reinterpret_cast<PyTypeObject*>(type);
  }
  return PyDict_SetItem(g.dict, g.str.Cookie,
                        reinterpret_cast<PyObject*>(g.cookie_type));
}

}  // namespace tarnwick
