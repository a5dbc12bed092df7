// rfc822: the HTTP date text of the Expires attribute.
#include "cookie/cookie.h"
#include "module/conventions.h"
#include "module/state.h"

// Only the struct layout is used (the tzinfo field); the capsule is never
// imported.
#include <datetime.h>

namespace tarnwick {
namespace {

// Keyword names of replace(tzinfo=None); made once by the exec step.
PyObject* tzinfo_kwnames = nullptr;

// An aware date-time is moved to UTC and made naive, so that the text it
// prints is the "GMT" time it claims. New reference or null.
PyObject* as_utc(PyObject* d) {
  PyTypeObject* datetime_type = g.datetime_type;
  if (!datetime_type || !PyObject_TypeCheck(d, datetime_type))
    return Py_NewRef(d);
  // A plain naive datetime has no offset; skip the call.
  if (Py_IS_TYPE(d, datetime_type) && PyDateTime_DATE_GET_TZINFO(d) == Py_None)
    return Py_NewRef(d);
  Ref offset = Ref::steal(PyObject_CallMethodNoArgs(d, g.str.utcoffset));
  if (!offset) return nullptr;
  if (offset.get() == Py_None) return Py_NewRef(d);
  Ref shifted = Ref::steal(PyNumber_Subtract(d, offset.get()));
  if (!shifted) return nullptr;
  PyObject* args[] = {shifted.get(), Py_None};
  return PyObject_VectorcallMethod(g.str.replace, args, 1, tzinfo_kwnames);
}

PyObject* format_date(PyObject* given) {
  Ref d = Ref::steal(as_utc(given));
  if (!d) return nullptr;
  Ref daynames = Ref::steal(lookup_global(g.str.DAYNAMES));
  if (!daynames) return nullptr;
  Ref weekday = Ref::steal(PyObject_CallMethodNoArgs(d.get(), g.str.weekday));
  if (!weekday) return nullptr;
  Ref day = Ref::steal(PyObject_GetItem(daynames.get(), weekday.get()));
  if (!day) return nullptr;
  Ref monthnames = Ref::steal(lookup_global(g.str.MONTHNAMES));
  if (!monthnames) return nullptr;
  Ref month = Ref::steal(PyObject_GetAttr(d.get(), g.str.month));
  if (!month) return nullptr;
  Ref month_name = Ref::steal(PyObject_GetItem(monthnames.get(), month.get()));
  if (!month_name) return nullptr;
  Ref strftime = Ref::steal(PyObject_GetAttr(d.get(), g.str.strftime));
  if (!strftime) return nullptr;
  Ref day_text = Ref::steal(PyObject_Format(day.get(), g.str.empty));
  if (!day_text) return nullptr;
  Ref month_text = Ref::steal(PyObject_Format(month_name.get(), g.str.empty));
  if (!month_text) return nullptr;
  // The names become part of the format: a "%" in one is a directive.
  const TextPiece pieces[] = {text_piece(day_text.get()), fixed_piece(", %d "),
                              text_piece(month_text.get()),
                              fixed_piece(" %Y %H:%M:%S GMT")};
  Ref format = Ref::steal(join_text(pieces, 4));
  if (!format) return nullptr;
  return PyObject_CallOneArg(strftime.get(), format.get());
}

const Signature rfc822_signature = {"rfc822", {&g.str.d}, 1, 1};

PyObject* rfc822(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  PyObject* d;
  if (bind_vector(rfc822_signature, args, nargs, kwnames, &d) < 0)
    return traceback_null("tarnwick.rfc822");
  PyObject* result = rfc822_format(d);
  return result ? result : traceback_null("tarnwick.rfc822");
}

}  // namespace

int rfc822_ready() {
  if (!tzinfo_kwnames && !(tzinfo_kwnames = PyTuple_Pack(1, g.str.tzinfo)))
    return -1;
  return 0;
}

PyObject* rfc822_format(PyObject* d) {
  PyObject* result = format_date(d);
  return result ? result : traceback_null("tarnwick.rfc822");
}

PyMethodDef rfc822_def = {
    "rfc822",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rfc822)),
    METH_FASTCALL | METH_KEYWORDS,
    nullptr,
};

}  // namespace tarnwick
