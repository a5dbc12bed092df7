// Cookie request header parsing: one left-to-right scan that cuts names and
// values straight out of the header text.
#include <cstdint>
#include <cstring>

#include "module/conventions.h"
#include "module/state.h"
#include "parse/parse.h"

namespace tarnwick {

namespace {

// Only the first characters of a header are scanned; space skipping after
// an equals sign or a terminator may still run past this.
constexpr uint32_t scan_limit = 4096;
// The name start before any name (a signed -1), and an unset escape.
constexpr uint32_t none = 0xFFFFFFFF;

// ASCII characters that end a run of plain content: `inside` ones
// anywhere, `outside` ones (never content themselves) only outside quotes.
constexpr uint8_t inside = 1, outside = 2;
struct Specials {
  uint8_t c[128];
};
constexpr Specials make_specials() {
  Specials t = {};
  t.c['"'] = t.c['\\'] = t.c['%'] = inside;
  t.c[' '] = t.c[';'] = t.c[','] = t.c['='] = outside;
  return t;
}
constexpr Specials specials = make_specials();

// A new string for s[start:end]; `bits` is the OR of (at least) its
// characters, so the string is made in its final form at once.
template <typename CharT>
PyObject* cut(const CharT* s, uint32_t start, uint32_t end, Py_UCS4 bits) {
  if (start >= end) return Py_NewRef(g.str.empty);
  const uint32_t len = end - start;
  // One-character strings of Latin-1 are the interpreter's shared ones.
  if (len == 1 && s[start] < 0x100) return PyUnicode_FromOrdinal(s[start]);
  PyObject* r = PyUnicode_New(len, class_max(bits));
  if (!r) return nullptr;
  const CharT* from = s + start;
  void* to = PyUnicode_DATA(r);
  const int kind = PyUnicode_KIND(r);
  if (kind == static_cast<int>(sizeof(CharT))) {
    std::memcpy(to, from, static_cast<size_t>(len) * sizeof(CharT));
  } else if (kind == PyUnicode_1BYTE_KIND) {
    Py_UCS1* out = static_cast<Py_UCS1*>(to);
    for (uint32_t k = 0; k < len; ++k) out[k] = static_cast<Py_UCS1>(from[k]);
  } else {
    Py_UCS2* out = static_cast<Py_UCS2*>(to);
    for (uint32_t k = 0; k < len; ++k) out[k] = static_cast<Py_UCS2>(from[k]);
  }
  return r;
}

// Cuts one name and value out of the header and stores them. The bits are
// those of the characters scanned for the name and for the value.
template <typename CharT>
int extract(const CharT* s, uint32_t n, uint32_t name_start, uint32_t name_end,
            uint32_t value_start, uint32_t content_end, PyObject* result,
            bool decode, Py_UCS4 name_bits, Py_UCS4 value_bits) {
  Ref name = Ref::steal(cut(s, name_start, name_end < n ? name_end : n, name_bits));
  if (!name) return traceback_int("tarnwick.extract");
  const uint32_t value_end = content_end + 1 < n ? content_end + 1 : n;
  Ref value = Ref::steal(cut(s, value_start, value_end, value_bits));
  if (!value) return traceback_int("tarnwick.extract");
  if (decode) {
    value = Ref::steal(unquote_decode(value.get()));
    if (!value) return traceback_int("tarnwick.extract");
    // A malformed escape drops the pair; an earlier value stays.
    if (value.get() == Py_None) return 0;
  }
  if (PyDict_SetItem(result, name.get(), value.get()) < 0)
    return traceback_int("tarnwick.extract");
  return 0;
}

template <typename CharT>
int scan(const CharT* s, uint32_t n, PyObject* result) {
  bool quoted = false;
  bool decode = false;  // a percent sign or unescaped backslash in the pair
  uint32_t name_start = none;
  uint32_t name_end = 0;  // 0: no equals sign in this pair yet
  uint32_t value_start = 0;
  uint32_t content_end = 0;  // kept across pairs
  uint32_t escape = none;    // the backslash that escapes the next character
  // Character bits since the pair began, and of the name at its equals sign.
  Py_UCS4 bits = 0;
  Py_UCS4 name_bits = 0;
  const uint32_t stop = n < scan_limit ? n : scan_limit;

  // The first position after `from` that holds no space, or n.
  auto skip_spaces = [&](uint32_t from) {
    uint32_t j = from + 1;
    while (j < n && s[j] == ' ') ++j;
    return j;
  };

  uint32_t pos = 0;
  for (;;) {
    if (pos >= scan_limit) return 0;  // the pair in progress is dropped
    const Py_UCS4 c = s[pos];
    if (escape != none && pos - escape >= 2) escape = none;
    const bool escaped = escape != none;
    bits |= c;
    const uint8_t special = c < 128 ? specials.c[c] : 0;

    if (c == '"') {
      if (!escaped) {
        quoted = !quoted;
      } else if (quoted) {
        content_end = pos;
      }
      ++pos;
    } else if (c == '\\' && !escaped) {
      decode = true;
      escape = pos;
      ++pos;
    } else if (quoted || !(special & outside) || (c == '=' && name_end)) {
      if (c == '%') decode = true;
      if (name_start == none) name_start = pos;
      // Plain characters after this one need no decision of their own.
      const uint8_t mask = quoted ? inside : inside | outside;
      ++pos;
      while (pos < stop) {
        const Py_UCS4 d = s[pos];
        if (d < 128 && (specials.c[d] & mask)) break;
        bits |= d;
        ++pos;
      }
      content_end = pos - 1;
      escape = none;
    } else if (c == '=') {
      name_end = content_end + 1;
      name_bits = bits;
      bits = 0;
      const uint32_t j = skip_spaces(pos);
      if (j == n) {
        return extract(s, n, name_start, name_end, n, content_end, result,
                       decode, name_bits, bits);
      }
      if (s[j] == '"') {
        quoted = true;
        value_start = pos = j + 1;
      } else {
        value_start = pos = j;
      }
    } else if (c == ' ') {
      ++pos;
    } else {  // semicolon or comma
      if (name_end &&
          extract(s, n, name_start, name_end, value_start, content_end, result,
                  decode, name_bits, bits) < 0)
        return -1;
      decode = false;
      bits = 0;
      const uint32_t j = skip_spaces(pos);
      if (j == n) return 0;
      name_end = 0;
      if (s[j] == '"') {
        quoted = true;
        name_start = pos = j + 1;
      } else {
        name_start = pos = j;
      }
    }
    if (pos >= n) break;
  }
  if (name_end)
    return extract(s, n, name_start, name_end, value_start, content_end, result,
                   decode, name_bits, bits);
  return 0;
}

PyObject* cparse(PyObject* input) {
  Ref result = Ref::steal(PyDict_New());
  if (!result) return traceback_null("tarnwick.cparse");
  if (input == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return traceback_null("tarnwick.cparse");
  }
  const uint32_t n = static_cast<uint32_t>(PyUnicode_GET_LENGTH(input));
  if (n == 0) return result.release();
  const void* data = PyUnicode_DATA(input);
  int rc;
  switch (PyUnicode_KIND(input)) {
    case PyUnicode_1BYTE_KIND:
      rc = scan(static_cast<const Py_UCS1*>(data), n, result.get());
      break;
    case PyUnicode_2BYTE_KIND:
      rc = scan(static_cast<const Py_UCS2*>(data), n, result.get());
      break;
    default:
      rc = scan(static_cast<const Py_UCS4*>(data), n, result.get());
      break;
  }
  if (rc < 0) return traceback_null("tarnwick.cparse");
  return result.release();
}

const Signature parse_sig = {"parse", {&g.str.input}, 1, 1};

PyObject* parse_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  PyObject* input;
  if (bind_vector(parse_sig, args, nargs, kwnames, &input) < 0)
    return traceback_null("tarnwick.parse");
  if (check_arg_type(input, &PyUnicode_Type, "input") < 0) return nullptr;
  PyObject* result = cparse(input);
  if (!result) return traceback_null("tarnwick.parse");
  return result;
}

}  // namespace

PyMethodDef parse_def = {
    "parse",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_function)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace tarnwick
