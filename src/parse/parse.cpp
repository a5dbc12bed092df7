// Cookie request header parsing: one left-to-right scan that cuts names and
// values straight out of the header text.
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "module/conventions.h"
#include "module/state.h"
#include "parse/parse.h"

namespace tarnwick {

namespace {

// Only the first characters of a header are scanned; space skipping after
// an equals sign or a terminator may still run past this, so positions hold
// any length.
constexpr size_t scan_limit = 4096;
// The name start before any name (a signed 32-bit -1).
constexpr size_t none = 0xFFFFFFFF;

// The ASCII characters that the scanner decides on, one bit each; the table
// covers every byte so that 1-byte text needs no range test. A run of plain
// content ends at an `inside` one anywhere, at an `outside` one (never
// content themselves) only outside quotes, and at a percent sign until the
// pair is known to need decoding.
constexpr uint8_t quote = 1, backslash = 2, percent = 4, equals = 8,
                  space = 16, separator = 32;
constexpr uint8_t inside = quote | backslash,
                  outside = equals | space | separator;
struct Specials {
  uint8_t c[256];
};
constexpr Specials make_specials() {
  Specials t = {};
  t.c['"'] = quote;
  t.c['\\'] = backslash;
  t.c['%'] = percent;
  t.c['='] = equals;
  t.c[' '] = space;
  t.c[';'] = t.c[','] = separator;
  return t;
}
constexpr Specials specials = make_specials();

template <typename CharT>
inline uint8_t special_of(CharT c) {
  if constexpr (sizeof(CharT) == 1) return specials.c[c];
  return c < 256 ? specials.c[c] : 0;
}

// The end of the run of plain content from `pos`: the first position before
// `stop` that holds a character of `mask`, or `stop`. ORs the run's
// characters into `bits` (for 1-byte text only their top bit counts: the
// range class is all the bits decide).
template <uint8_t mask, typename CharT>
inline size_t run_end(const CharT* s, size_t pos, size_t stop,
                      [[maybe_unused]] size_t n, Py_UCS4& bits) {
#if defined(__SSE2__)
  if constexpr (sizeof(CharT) == 1) {
    const __m128i quote_v = _mm_set1_epi8('"'),
                  backslash_v = _mm_set1_epi8('\\'),
                  percent_v = _mm_set1_epi8('%'), space_v = _mm_set1_epi8(' '),
                  semicolon_v = _mm_set1_epi8(';'), comma_v = _mm_set1_epi8(','),
                  equals_v = _mm_set1_epi8('=');
    // Whole blocks only while they lie inside the text; `stop` acts as one
    // more special character.
    while (pos < stop && n - pos >= 16) {
      const __m128i v =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
      __m128i m =
          _mm_or_si128(_mm_cmpeq_epi8(v, quote_v), _mm_cmpeq_epi8(v, backslash_v));
      if constexpr ((mask & percent) != 0)
        m = _mm_or_si128(m, _mm_cmpeq_epi8(v, percent_v));
      if constexpr ((mask & outside) != 0) {
        m = _mm_or_si128(
            m, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space_v),
                                         _mm_cmpeq_epi8(v, semicolon_v)),
                            _mm_or_si128(_mm_cmpeq_epi8(v, comma_v),
                                         _mm_cmpeq_epi8(v, equals_v))));
      }
      uint32_t found = static_cast<uint32_t>(_mm_movemask_epi8(m));
      const uint32_t high = static_cast<uint32_t>(_mm_movemask_epi8(v));
      if (stop - pos < 16) found |= ~0u << (stop - pos);
      if (found) {
        const uint32_t k = static_cast<uint32_t>(__builtin_ctz(found));
        if (high & ((1u << k) - 1)) bits |= 0x80;
        return pos + k;
      }
      if (high) bits |= 0x80;
      pos += 16;
    }
  }
#endif
  while (pos < stop) {
    const CharT d = s[pos];
    if (special_of(d) & mask) break;
    bits |= d;
    ++pos;
  }
  return pos;
}

// A new string for s[start:end]; `bits` is the OR of (at least) its
// characters.
template <typename CharT>
PyObject* cut(const CharT* s, size_t start, size_t end, Py_UCS4 bits) {
  if (start >= end) return Py_NewRef(g.str.empty);
  return str_from(s + start, end - start, bits);
}

// Cuts one name and value out of the header and stores them. The bits are
// those of the characters scanned for the name and for the value.
// A value that needs decoding is decoded straight from the header.
template <typename CharT>
int extract(PyObject* input, const CharT* s, size_t n, size_t name_start,
            size_t name_end, size_t value_start, size_t content_end,
            PyObject* result, bool decode, Py_UCS4 name_bits,
            Py_UCS4 value_bits) {
  Ref name = Ref::steal(cut(s, name_start, name_end < n ? name_end : n, name_bits));
  if (!name) return traceback_int("tarnwick.extract");
  const size_t value_end = content_end + 1 < n ? content_end + 1 : n;
  Ref value = Ref::steal(decode ? unquote_slice(input, s, value_start, value_end)
                                : cut(s, value_start, value_end, value_bits));
  if (!value) return traceback_int("tarnwick.extract");
  // A malformed escape drops the pair; an earlier value stays.
  if (value.get() == Py_None) return 0;
  if (PyDict_SetItem(result, name.get(), value.get()) < 0)
    return traceback_int("tarnwick.extract");
  return 0;
}

template <typename CharT>
int scan(PyObject* input, const CharT* s, size_t n, PyObject* result) {
  bool quoted = false;
  bool decode = false;  // a percent sign or unescaped backslash in the pair
  size_t name_start = none;
  size_t name_end = 0;  // 0: no equals sign in this pair yet
  size_t value_start = 0;
  size_t content_end = 0;  // kept across pairs
  // Character bits since the pair began, and of the name at its equals sign.
  Py_UCS4 bits = 0;
  Py_UCS4 name_bits = 0;
  const size_t stop = n < scan_limit ? n : scan_limit;

  // The first position after `from` that holds no space, or n.
  auto skip_spaces = [&](size_t from) {
    size_t j = from + 1;
    while (j < n && s[j] == ' ') ++j;
    return j;
  };

  // Where a name or value found at j begins: past an opening quote.
  auto open_at = [&](size_t j) {
    if (s[j] != '"') return j;
    quoted = true;
    return j + 1;
  };

  size_t pos = 0;
  for (;;) {
    if (pos >= scan_limit) return 0;  // the pair in progress is dropped
    const CharT c = s[pos];
    bits |= c;
    switch (special_of(c)) {
      case quote:
        quoted = !quoted;
        ++pos;
        break;
      case backslash:
        // An escape: only a following quote or backslash reads differently.
        decode = true;
        if (++pos >= n) goto end;
        if (pos >= scan_limit) return 0;
        if (s[pos] == '"') {
          if (quoted) content_end = pos;
          ++pos;
          break;
        }
        if (s[pos] != '\\') continue;
        goto plain;
      case equals:
        if (quoted || name_end) goto plain;
        {
          name_end = content_end + 1;
          name_bits = bits;
          bits = 0;
          const size_t j = skip_spaces(pos);
          if (j == n) {
            return extract(input, s, n, name_start, name_end, n, content_end,
                           result, decode, name_bits, bits);
          }
          value_start = pos = open_at(j);
        }
        break;
      case space:
        if (quoted) goto plain;
        ++pos;
        break;
      case separator:
        if (quoted) goto plain;
        {
          if (name_end &&
              extract(input, s, n, name_start, name_end, value_start,
                      content_end, result, decode, name_bits, bits) < 0)
            return -1;
          decode = false;
          bits = 0;
          const size_t j = skip_spaces(pos);
          if (j == n) return 0;
          name_end = 0;
          name_start = pos = open_at(j);
        }
        break;
      case percent:
        decode = true;
        [[fallthrough]];
      default:
      plain:
        if (name_start == none) name_start = pos;
        // Plain characters after this one need no decision of their own.
        ++pos;
        if (quoted) {
          pos = decode ? run_end<inside>(s, pos, stop, n, bits)
                       : run_end<inside | percent>(s, pos, stop, n, bits);
        } else {
          pos = decode ? run_end<inside | outside>(s, pos, stop, n, bits)
                       : run_end<inside | outside | percent>(s, pos, stop, n, bits);
        }
        content_end = pos - 1;
        break;
    }
    if (pos >= n) break;
  }
end:
  if (name_end)
    return extract(input, s, n, name_start, name_end, value_start, content_end, result,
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
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(input));
  if (n == 0) return result.release();
  const void* data = PyUnicode_DATA(input);
  int rc;
  switch (PyUnicode_KIND(input)) {
    case PyUnicode_1BYTE_KIND:
      rc = scan(input, static_cast<const Py_UCS1*>(data), n, result.get());
      break;
    case PyUnicode_2BYTE_KIND:
      rc = scan(input, static_cast<const Py_UCS2*>(data), n, result.get());
      break;
    default:
      rc = scan(input, static_cast<const Py_UCS4*>(data), n, result.get());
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
