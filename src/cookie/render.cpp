// str(cookie): the value of a Set-Cookie header.
#include <cstring>

#include "cookie/cookie.h"
#include "module/conventions.h"
#include "module/state.h"

namespace tarnwick {
namespace {

// The controls RFC 6265bis refuses: a CR, LF or NUL from outside input
// would otherwise split the header. Tab stays allowed.
template <typename C>
bool has_control(const C* s, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = s[i];
    if (c < 0x20 ? c != 0x09 : c == 0x7F) return true;
  }
  return false;
}

int refuse_control(PyObject* text, const char* field) {
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  bool found;
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      found = has_control(static_cast<const Py_UCS1*>(data), n);
      break;
    case PyUnicode_2BYTE_KIND:
      found = has_control(static_cast<const Py_UCS2*>(data), n);
      break;
    default:
      found = has_control(static_cast<const Py_UCS4*>(data), n);
      break;
  }
  if (!found) return 0;
  PyErr_Format(PyExc_ValueError, "Cookie %s contains a control character",
               field);
  return -1;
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
  Ref name = Ref::incref(c->name == Py_None ? g.str.None_ : c->name);
  if (refuse_control(name.get(), "name") < 0) return nullptr;

  Ref quote = Ref::steal(lookup_global(g.str.quote));
  if (!quote) return nullptr;
  Ref value = Ref::incref(c->value);
  Ref quoted = Ref::steal(PyObject_CallOneArg(quote.get(), value.get()));
  if (!quoted) return nullptr;
  Ref value_text = Ref::steal(PyObject_Format(quoted.get(), g.str.empty));
  if (!value_text || refuse_control(value_text.get(), "value") < 0)
    return nullptr;

  TextPiece pieces[16];
  int n = 0;
  pieces[n++] = text_piece(name.get());
  pieces[n++] = fixed_piece("=");
  pieces[n++] = text_piece(value_text.get());

  Ref expires = Ref::incref(c->expires);
  const int has_expires = PyObject_IsTrue(expires.get());
  if (has_expires < 0) return nullptr;
  Ref date_text;
  if (has_expires) {
    Ref date = Ref::steal(rfc822_format(expires.get()));
    if (!date) return nullptr;
    date_text = Ref::steal(PyObject_Format(date.get(), g.str.empty));
    if (!date_text || refuse_control(date_text.get(), "expires") < 0)
      return nullptr;
    pieces[n++] = fixed_piece("; Expires=");
    pieces[n++] = text_piece(date_text.get());
  }

  char digits[10];
  char* const digits_end = digits + sizeof digits;
  if (c->max_age != 0) {
    const char* first = write_decimal(c->max_age, digits_end);
    pieces[n++] = fixed_piece("; Max-Age=");
    pieces[n++] = {first, nullptr, digits_end - first};
  }

  Ref domain = Ref::incref(c->domain);
  if (non_empty(domain.get())) {
    if (refuse_control(domain.get(), "domain") < 0) return nullptr;
    pieces[n++] = fixed_piece("; Domain=");
    pieces[n++] = text_piece(domain.get());
  }
  Ref path = Ref::incref(c->path);
  if (non_empty(path.get())) {
    if (refuse_control(path.get(), "path") < 0) return nullptr;
    pieces[n++] = fixed_piece("; Path=");
    pieces[n++] = text_piece(path.get());
  }
  // Only True, False or None can be stored here, so identity is truth.
  if (c->secure == Py_True) pieces[n++] = fixed_piece("; Secure");
  if (c->httponly == Py_True) pieces[n++] = fixed_piece("; HttpOnly");
  Ref samesite = Ref::incref(c->samesite);
  if (non_empty(samesite.get())) {
    if (refuse_control(samesite.get(), "samesite") < 0) return nullptr;
    pieces[n++] = fixed_piece("; SameSite=");
    pieces[n++] = text_piece(samesite.get());
  }
  return join_text(pieces, n);
}

}  // namespace

PyObject* cookie_str(PyObject* self) {
  PyObject* result = render(reinterpret_cast<CookieObject*>(self));
  return result ? result : traceback_null("tarnwick.Cookie.__str__");
}

}  // namespace tarnwick
