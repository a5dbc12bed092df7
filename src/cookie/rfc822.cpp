// rfc822: the HTTP date text of the Expires attribute.
#include "cookie/cookie.h"
#include "module/conventions.h"
#include "module/state.h"
#include "module/text.h"

#include <utility>

#include <datetime.h>

namespace tarnwick {
namespace {

using Api = PyDateTime_CAPI;

// The datetime module's C API, or null with the exception set when the
// module's initialisation failed before it was imported.
const Api* datetime_api() {
  if (!shared.datetime_api) not_initialised();
  return static_cast<const Api*>(shared.datetime_api);
}

// A naive copy of a date-time's fields, as replace(tzinfo=None) makes it
// for the exact type. New reference or null.
PyObject* naive_copy(const Api* api, PyObject* d, int fold) {
  return api->DateTime_FromDateAndTimeAndFold(
      PyDateTime_GET_YEAR(d), PyDateTime_GET_MONTH(d), PyDateTime_GET_DAY(d),
      PyDateTime_DATE_GET_HOUR(d), PyDateTime_DATE_GET_MINUTE(d),
      PyDateTime_DATE_GET_SECOND(d), PyDateTime_DATE_GET_MICROSECOND(d),
      Py_None, fold, api->DateTimeType);
}

bool is_zero_delta(PyObject* delta) {
  return PyDateTime_DELTA_GET_DAYS(delta) == 0 &&
         PyDateTime_DELTA_GET_SECONDS(delta) == 0 &&
         PyDateTime_DELTA_GET_MICROSECONDS(delta) == 0;
}

// An aware date-time is moved to UTC and made naive, so that the text it
// prints is the "GMT" time it claims. New reference or null.
PyObject* as_utc(const Api* api, PyObject* d) {
  PyTypeObject* datetime_type = shared.datetime_type;
  if (!datetime_type || !PyObject_TypeCheck(d, datetime_type))
    return Py_NewRef(d);
  // The exact C type's utcoffset() runs no code of ours to learn: none
  // without a zone, timedelta(0) for the UTC singleton. Subtracting a zero
  // offset only resets fold, so the copy is made straight away. The type
  // fetched by name may be another class, whose fields are not these.
  const bool exact = Py_IS_TYPE(d, api->DateTimeType);
  if (exact) {
    PyObject* zone = PyDateTime_DATE_GET_TZINFO(d);
    if (zone == Py_None) return Py_NewRef(d);
    if (zone == api->TimeZone_UTC) return naive_copy(api, d, 0);
  }
  Ref offset = Ref::steal(PyObject_CallMethodNoArgs(d, shared.str.utcoffset));
  if (!offset) return nullptr;
  if (offset.get() == Py_None) return Py_NewRef(d);
  if (exact && Py_IS_TYPE(offset.get(), api->DeltaType) &&
      is_zero_delta(offset.get()))
    return naive_copy(api, d, 0);
  Ref shifted = Ref::steal(PyNumber_Subtract(d, offset.get()));
  if (!shifted) return nullptr;
  if (Py_IS_TYPE(shifted.get(), api->DateTimeType))
    return naive_copy(api, shifted.get(),
                      PyDateTime_DATE_GET_FOLD(shifted.get()));
  PyObject* args[] = {shifted.get(), Py_None};
  return PyObject_VectorcallMethod(shared.str.replace, args, 1,
                                   shared.tzinfo_kwnames);
}

// The standard date and date-time types, whose weekday(), month and
// strftime nobody can replace: the first two are read from the fields.
bool is_standard_date(const Api* api, PyObject* d) {
  return Py_IS_TYPE(d, api->DateTimeType) || Py_IS_TYPE(d, api->DateType);
}

// date.weekday(): Monday is 0, in the proleptic Gregorian calendar.
long weekday_of(PyObject* d) {
  static constexpr int days_before_month[] = {0,   0,   31,  59,  90,  120, 151,
                                              181, 212, 243, 273, 304, 334};
  const long year = PyDateTime_GET_YEAR(d);
  const int month = PyDateTime_GET_MONTH(d);
  const long y = year - 1;
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const long ordinal = y * 365 + y / 4 - y / 100 + y / 400 +
                       days_before_month[month] + (month > 2 && leap) +
                       PyDateTime_GET_DAY(d);
  return (ordinal + 6) % 7;
}

// names[index] for an index known to be small and not negative, without
// an int object when names is a plain list or tuple in range.
PyObject* name_at(PyObject* names, long index) {
  if (PyList_CheckExact(names) && index < PyList_GET_SIZE(names))
    return Py_NewRef(PyList_GET_ITEM(names, index));
  if (PyTuple_CheckExact(names) && index < PyTuple_GET_SIZE(names))
    return Py_NewRef(PyTuple_GET_ITEM(names, index));
  Ref key = Ref::steal(PyLong_FromLong(index));
  return key ? PyObject_GetItem(names, key.get()) : nullptr;
}

PyObject* format_date(PyObject* given) {
  const Api* api = datetime_api();
  if (!api) return nullptr;
  Ref d = Ref::steal(as_utc(api, given));
  if (!d) return nullptr;
  const bool standard = is_standard_date(api, d.get());
  Ref daynames = Ref::steal(lookup_global(shared.str.DAYNAMES));
  if (!daynames) return nullptr;
  Ref day;
  if (standard) {
    day = Ref::steal(name_at(daynames.get(), weekday_of(d.get())));
  } else {
    Ref weekday =
        Ref::steal(PyObject_CallMethodNoArgs(d.get(), shared.str.weekday));
    if (!weekday) return nullptr;
    day = Ref::steal(PyObject_GetItem(daynames.get(), weekday.get()));
  }
  if (!day) return nullptr;
  Ref monthnames = Ref::steal(lookup_global(shared.str.MONTHNAMES));
  if (!monthnames) return nullptr;
  Ref month_name;
  if (standard) {
    month_name =
        Ref::steal(name_at(monthnames.get(), PyDateTime_GET_MONTH(d.get())));
  } else {
    Ref month = Ref::steal(PyObject_GetAttr(d.get(), shared.str.month));
    if (!month) return nullptr;
    month_name = Ref::steal(PyObject_GetItem(monthnames.get(), month.get()));
  }
  if (!month_name) return nullptr;
  // Any other object's strftime is fetched before the format is built,
  // in case fetching it or building the format runs code.
  Ref strftime;
  if (!standard) {
    strftime = Ref::steal(PyObject_GetAttr(d.get(), shared.str.strftime));
    if (!strftime) return nullptr;
  }
  Ref day_text = format_text(std::move(day));
  if (!day_text) return nullptr;
  Ref month_text = format_text(std::move(month_name));
  if (!month_text) return nullptr;
  // The names become part of the format: a "%" in one is a directive.
  // A year before 1000 of a date (of a derived class too) is written here
  // with four digits: strftime's %Y writes year 1 as "1", which no browser
  // reads as a year. Later years are left to %Y.
  TextPiece tail = fixed_piece(" %Y %H:%M:%S GMT");
  char year_tail[] = " 0000 %H:%M:%S GMT";
  if (PyObject_TypeCheck(d.get(), api->DateType) &&
      PyDateTime_GET_YEAR(d.get()) < 1000) {
    int year = PyDateTime_GET_YEAR(d.get());
    for (int i = 4; i >= 1; --i, year /= 10)
      year_tail[i] = static_cast<char>('0' + year % 10);
    tail = {year_tail, nullptr, static_cast<Py_ssize_t>(sizeof year_tail - 1)};
  }
  const TextPiece pieces[] = {text_piece(day_text.get()), fixed_piece(", %d "),
                              text_piece(month_text.get()), tail};
  Ref format = Ref::steal(join_text(pieces, 4));
  if (!format) return nullptr;
  if (!standard) return PyObject_CallOneArg(strftime.get(), format.get());
  PyObject* args[] = {d.get(), format.get()};
  return PyObject_VectorcallMethod(shared.str.strftime, args,
                                   2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

const Signature rfc822_signature = {"rfc822", {&shared.str.d}, 1, 1};

PyObject* rfc822(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  return call_with_one<rfc822_format>(rfc822_signature, nullptr, args, nargs,
                                      kwnames);
}

}  // namespace

int dates_ready() {
  // Kept in the process state, not the header's own static pointer, so
  // that it is forgotten with the rest when the runtime ends.
  shared.datetime_api = PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0);
  return shared.datetime_api ? 0 : -1;
}

PyObject* rfc822_format(PyObject* d) {
  PyObject* result = format_date(d);
  return result ? result : traceback_null("tarnwick.rfc822");
}

PyMethodDef rfc822_def = {"rfc822", as_cfunction(rfc822),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace tarnwick
