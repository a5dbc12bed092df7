// Process-wide state, `shared` by every routine: everything the module
// keeps between calls is a field of State, and nothing else is. It is made
// by the exec step and never freed while the runtime lives; when the
// runtime finalises, the whole State is forgotten (reset to its initial
// value, nothing released: the runtime has freed every object by then), so
// a runtime started again in the same process imports the module afresh.
// Plain pointers only, so nothing here has a destructor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/ref.h"

namespace tarnwick {

// Interned strings: names, keys and attribute names. X(field, text).
#define TARNWICK_NAMES(X) \
  X(input, "input") \
  X(d, "d") \
  X(name, "name") \
  X(value, "value") \
  X(path, "path") \
  X(domain, "domain") \
  X(secure, "secure") \
  X(httponly, "httponly") \
  X(max_age, "max_age") \
  X(expires, "expires") \
  X(samesite, "samesite") \
  X(pyx_type, "__pyx_type") \
  X(pyx_checksum, "__pyx_checksum") \
  X(pyx_state, "__pyx_state") \
  X(Cookie, "Cookie") \
  X(DAYNAMES, "DAYNAMES") \
  X(MONTHNAMES, "MONTHNAMES") \
  X(quote, "quote") \
  X(rfc822, "rfc822") \
  X(unquote, "unquote") \
  X(parse, "parse") \
  X(pyx_unpickle_Cookie, "__pyx_unpickle_Cookie") \
  X(test, "__test__") \
  X(weekday, "weekday") \
  X(month, "month") \
  X(strftime, "strftime") \
  X(utcoffset, "utcoffset") \
  X(replace, "replace") \
  X(tzinfo, "tzinfo") \
  X(dict, "__dict__") \
  X(update, "update") \
  X(reduce, "__reduce__") \
  X(setstate, "__setstate__") \
  X(new_, "__new__") \
  X(PickleError, "PickleError") \
  X(pickle, "pickle") \
  X(builtins, "builtins") \
  X(datetime, "datetime") \
  X(http_cookies, "http.cookies") \
  X(weekdayname, "_weekdayname") \
  X(monthname, "_monthname") \
  X(quote_, "_quote") \
  X(bool_, "bool") \
  X(ValueError, "ValueError") \
  X(chr, "chr") \
  X(dunder_file, "__file__") \
  X(dunder_module, "__module__") \
  X(tarnwick, "tarnwick")

// Text constants that are not used as names. X(field, text).
#define TARNWICK_TEXTS(X) \
  X(empty, "") \
  X(slash, "/") \
  X(None_, "None")

struct Strings {
#define TARNWICK_FIELD(f, text) PyObject* f;
  TARNWICK_NAMES(TARNWICK_FIELD)
  TARNWICK_TEXTS(TARNWICK_FIELD)
#undef TARNWICK_FIELD
};

// Names that parse has made, kept for the later calls that send them again
// (a session id, a CSRF token), so that each is made and hashed once and
// then only compared. The same key objects are shared by every call's
// result. Set-associative on a key of the name's length and its first
// and last characters (module/name_words.h), kept in each way: a set holds
// `way_count` names, and a miss replaces its set's ways in turn, so a
// header thrashes only with more than that many names in one set. Bounded:
// at most `set_count * way_count` names of at most `name_max` ASCII
// characters, and `misses_per_header` new names per call. Read and written
// only under the GIL, without other locking. The names are owned and live
// as long as the state; all zeros is the empty cache, so a state reset to
// its initial value when the runtime ends forgets them, releasing nothing.
struct NameCache {
  static constexpr size_t set_count = 64;
  static constexpr size_t way_count = 8;
  static constexpr size_t name_max = 64;
  static constexpr size_t misses_per_header = 64;
  struct Entry {
    uint64_t key;  // the hash that picks the set, compared first; 0: empty
    uint64_t head, tail;  // the name's first and last characters
    PyObject* name;
  };
  Entry sets[set_count][way_count];
  uint8_t next_victim[set_count];
};

struct State {
  // Identifier of the one interpreter the module serves; -1 until recorded.
  int64_t interpreter_id = -1;
  // The module object once the exec step has begun (owned), and its dict.
  PyObject* module = nullptr;
  PyObject* dict = nullptr;
  Strings str = {};
  // The layout checksum that pickling writes, as an int.
  PyObject* checksum = nullptr;
  // Keyword names of replace(tzinfo=None).
  PyObject* tzinfo_kwnames = nullptr;
  // The builtins module, for global lookups that fall back to it.
  PyObject* builtins = nullptr;
  // Built-ins as they were at initialisation.
  PyObject* ValueError = nullptr;
  PyObject* chr = nullptr;
  // Types for the instance-or-None rule.
  PyTypeObject* bool_type = nullptr;
  PyTypeObject* datetime_type = nullptr;
  // The Cookie type, once readied.
  PyTypeObject* cookie_type = nullptr;
  // The datetime module's C API (a PyDateTime_CAPI), once imported.
  const void* datetime_api = nullptr;
  // The names that parse keeps across calls; empty at first.
  NameCache names = {};
};

extern State shared;

}  // namespace tarnwick
