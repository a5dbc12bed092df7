// str(cookie): the value of a Set-Cookie header.
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "cookie/cookie.h"
#include "module/conventions.h"
#include "module/state.h"
#include "module/text.h"

namespace tarnwick {
namespace {

// The controls RFC 6265bis refuses: a CR, LF or NUL from outside input
// would otherwise split the header. Tab stays allowed.
constexpr CharSet control_chars = controls(0x20, '\t', "\x7f");

template <typename C>
bool has_control(const C* s, Py_ssize_t n) {
  const size_t len = static_cast<size_t>(n);
  return find_first<control_chars>(s, 0, len) != len;
}

// The rare cases, kept out of line so that the usual one stays small:
// wider texts, and raising the error.
TARNWICK_NOINLINE int refuse_control_slow(PyObject* text, const char* field) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  if (!read_chars(text, [&](const auto* s) { return has_control(s, n); }))
    return 0;
  PyErr_Format(PyExc_ValueError, "Cookie %s contains a control character",
               field);
  return -1;
}

inline int refuse_control(PyObject* text, const char* field) {
  if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND &&
      !has_control(PyUnicode_1BYTE_DATA(text), PyUnicode_GET_LENGTH(text)))
    return 0;
  return refuse_control_slow(text, field);
}

struct DigitPairs {
  char text[200];
};

constexpr DigitPairs make_digit_pairs() {
  DigitPairs p{};
  for (int i = 0; i < 100; ++i) {
    p.text[2 * i] = static_cast<char>('0' + i / 10);
    p.text[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return p;
}

constexpr DigitPairs digit_pairs = make_digit_pairs();

// Writes the decimal digits of v so that they end at `end`; returns the
// first digit.
char* write_decimal(uint32_t v, char* end) {
  char* p = end;
  while (v >= 100) {
    const uint32_t pair = v % 100;
    v /= 100;
    p -= 2;
    std::memcpy(p, digit_pairs.text + 2 * pair, 2);
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, digit_pairs.text + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

bool non_empty(PyObject* text) {
  return text != Py_None && PyUnicode_GET_LENGTH(text) > 0;
}

PyObject* render(CookieObject* c) {
  // Python code runs while the head and the date are made, and may
  // rebind fields, so each field is held from the moment it is read.
  Ref name = Ref::incref(c->name == Py_None ? shared.str.None_ : c->name);
  if (refuse_control(name.get(), "name") < 0) return nullptr;

  Ref quote = Ref::steal(lookup_global(shared.str.quote));
  if (!quote) return nullptr;
  Ref value = Ref::incref(c->value);
  Ref quoted = Ref::steal(PyObject_CallOneArg(quote.get(), value.get()));
  if (!quoted) return nullptr;
  Ref value_text = format_text(std::move(quoted));
  if (!value_text || refuse_control(value_text.get(), "value") < 0)
    return nullptr;

  // name=value, two pieces for each of the five attributes with a value
  // and one for each of the two flags.
  constexpr int most_pieces = 3 + 2 * 5 + 2;
  TextPiece pieces[most_pieces];
  int n = 0;
  auto add = [&](TextPiece piece) {
    assert(n < most_pieces);
    pieces[n++] = piece;
  };
  add(text_piece(name.get()));
  add(fixed_piece("="));
  add(text_piece(value_text.get()));

  Ref expires = Ref::incref(c->expires);
  const int has_expires =
      expires.get() == Py_None ? 0 : PyObject_IsTrue(expires.get());
  if (has_expires < 0) return nullptr;
  Ref date_text;
  if (has_expires) {
    Ref date = Ref::steal(rfc822_format(expires.get()));
    if (!date) return nullptr;
    date_text = format_text(std::move(date));
    if (!date_text || refuse_control(date_text.get(), "expires") < 0)
      return nullptr;
    add(fixed_piece("; Expires="));
    add(text_piece(date_text.get()));
  }

  char digits[10];
  char* const digits_end = digits + sizeof digits;
  if (c->max_age != 0) {
    const char* first = write_decimal(c->max_age, digits_end);
    add(fixed_piece("; Max-Age="));
    add({first, nullptr, digits_end - first});
  }

  // No Python code runs from here on, so the remaining fields can be
  // borrowed.
  PyObject* domain = c->domain;
  if (non_empty(domain)) {
    if (refuse_control(domain, "domain") < 0) return nullptr;
    add(fixed_piece("; Domain="));
    add(text_piece(domain));
  }
  PyObject* path = c->path;
  if (non_empty(path)) {
    // The default path, our own constant, needs no check.
    if (path != shared.str.slash && refuse_control(path, "path") < 0)
      return nullptr;
    add(fixed_piece("; Path="));
    add(text_piece(path));
  }
  // Only True, False or None can be stored here, so identity is truth.
  if (c->secure == Py_True) add(fixed_piece("; Secure"));
  if (c->httponly == Py_True) add(fixed_piece("; HttpOnly"));
  PyObject* samesite = c->samesite;
  if (non_empty(samesite)) {
    if (refuse_control(samesite, "samesite") < 0) return nullptr;
    add(fixed_piece("; SameSite="));
    add(text_piece(samesite));
  }
  return join_text(pieces, n);
}

}  // namespace

PyObject* cookie_str(PyObject* self) {
  PyObject* result = render(as_cookie(self));
  return result ? result : traceback_null("tarnwick.Cookie.__str__");
}

}  // namespace tarnwick
