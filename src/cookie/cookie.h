// Response side: the Cookie record, its rendering and HTTP dates.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "module/ref.h"
#include "module/state.h"

namespace tarnwick {

// Record order; the eight references are never null once Python code can
// reach the instance.
struct CookieObject {
  PyObject_HEAD
  PyObject* name;
  PyObject* value;
  PyObject* path;
  PyObject* domain;
  PyObject* samesite;
  PyObject* secure;
  PyObject* httponly;
  uint32_t max_age;
  PyObject* expires;
};

// The record of a Cookie instance (of a derived class too).
inline CookieObject* as_cookie(PyObject* obj) {
  return reinterpret_cast<CookieObject*>(obj);
}

// The assignment rule of a field.
enum class Rule : uint8_t {
  text,   // an exact str, or None
  flag,   // a bool, or None
  date,   // a datetime.datetime (or derived), or None
  count,  // the max_age conversion to a native unsigned 32-bit number
};

// What __init__ stores for an omitted argument.
enum class Default : uint8_t { required, slash, none, no, zero };

struct Field {
  const char* name;      // attribute, keyword and pickled-state name
  PyObject* const* key;  // the interned name, made by the exec step
  size_t offset;         // in CookieObject
  Rule rule;
  Default fallback;
  uint8_t parameter;  // position among __init__'s parameters
};

inline constexpr int field_count = 9;

// The nine fields in record order: the one statement of what a cookie
// holds, from which __init__, the descriptors and pickling are driven.
inline constexpr Field fields[field_count] = {
    {"name", &shared.str.name, offsetof(CookieObject, name), Rule::text,
     Default::required, 0},
    {"value", &shared.str.value, offsetof(CookieObject, value), Rule::text,
     Default::required, 1},
    {"path", &shared.str.path, offsetof(CookieObject, path), Rule::text,
     Default::slash, 2},
    {"domain", &shared.str.domain, offsetof(CookieObject, domain), Rule::text,
     Default::none, 3},
    {"samesite", &shared.str.samesite, offsetof(CookieObject, samesite),
     Rule::text, Default::none, 8},
    {"secure", &shared.str.secure, offsetof(CookieObject, secure), Rule::flag,
     Default::no, 4},
    {"httponly", &shared.str.httponly, offsetof(CookieObject, httponly),
     Rule::flag, Default::no, 5},
    {"max_age", &shared.str.max_age, offsetof(CookieObject, max_age),
     Rule::count, Default::zero, 6},
    {"expires", &shared.str.expires, offsetof(CookieObject, expires),
     Rule::date, Default::none, 7},
};

using FieldOrder = std::array<const Field*, field_count>;

// __init__'s parameter order.
inline constexpr FieldOrder parameter_order = [] {
  FieldOrder order{};
  for (const Field& f : fields) order[f.parameter] = &f;
  return order;
}();

// The pickled state's order: alphabetical by name.
inline constexpr FieldOrder state_order = [] {
  FieldOrder order{};
  for (int i = 0; i < field_count; ++i) order[i] = &fields[i];
  std::sort(order.begin(), order.end(), [](const Field* a, const Field* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  return order;
}();

// A field's value as a new reference (a count as a new int), or null.
PyObject* read_field(CookieObject* c, const Field& f);

// Applies the field's rule to `value` (borrowed, not null) and stores it:
// 0, or -1 with an exception set and the field unchanged.
int assign_field(CookieObject* c, const Field& f, PyObject* value);

// Whether every reference field holds None (max_age is not looked at).
bool all_references_none(CookieObject* c);

// Exec step: readies the type, records it in shared.cookie_type and publishes
// it as `Cookie`. 0 or -1 with an exception set.
int cookie_ready();

extern PyMethodDef rfc822_def;

// Exec step, after the datetime type is fetched: imports the datetime C
// API that date formatting reads fields through. 0 or -1.
int dates_ready();

// Internal entry of rfc822 (borrowed `d`): new reference or null.
PyObject* rfc822_format(PyObject* d);

// The type's str slot: the Set-Cookie value. New reference or null.
PyObject* cookie_str(PyObject* self);

}  // namespace tarnwick
