// Cookie value decoding: percent escapes, backslash escapes and octal
// escapes, in one pass written straight into the result string.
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

inline int hex_value(Py_UCS4 c) {
  if (c - '0' < 10) return static_cast<int>(c - '0');
  c |= 0x20;
  if (c - 'a' < 6) return static_cast<int>(c - 'a' + 10);
  return -1;
}

// The whitespace that bytes.fromhex skips (its ASCII isspace set).
inline bool hex_space(Py_UCS4 c) { return c == ' ' || c - '\t' < 5; }

enum class Step { done, bad, error, wider };

// Where a decoding pass stopped. On Step::wider, `need` is a character the
// output string cannot hold; it belongs at position `o`, and decoding goes
// on at `i`.
struct Cursor {
  size_t i;
  size_t o;
  Py_UCS4 bits;
  Py_UCS4 need;
};

// Keeps the caller's handled exception across a conversion whose
// ValueError is caught here.
class HandledGuard {
 public:
  HandledGuard() : saved_(PyErr_GetHandledException()) {}
  HandledGuard(const HandledGuard&) = delete;
  HandledGuard& operator=(const HandledGuard&) = delete;
  ~HandledGuard() { Py_XDECREF(saved_); }
  void restore() {
    PyObject* now = PyErr_GetHandledException();
    if (now != saved_) PyErr_SetHandledException(saved_);
    Py_XDECREF(now);
  }

 private:
  PyObject* saved_;
};

// The octal text that plain digit reading does not cover (a base prefix,
// an underscore, trailing whitespace, non-ASCII digits): the interpreter's
// int(t, 8) and chr decide. Returns the character, -1 for a ValueError
// (the value is malformed), -2 for any other exception.
long octal_by_interpreter(PyObject* input, size_t from, size_t to) {
  Ref t = Ref::steal(PyUnicode_Substring(input, static_cast<Py_ssize_t>(from),
                                         static_cast<Py_ssize_t>(to)));
  if (!t) return -2;
  HandledGuard guard;
  Ref number = Ref::steal(PyLong_FromUnicodeObject(t.get(), 8));
  Ref ch;
  if (number) ch = Ref::steal(PyObject_CallOneArg(g.chr, number.get()));
  if (!ch) {
    if (!PyErr_ExceptionMatches(g.ValueError)) return -2;
    PyErr_Clear();
    guard.restore();
    return -1;
  }
  if (!PyUnicode_Check(ch.get()) || PyUnicode_GET_LENGTH(ch.get()) != 1) {
    PyErr_SetString(PyExc_SystemError, "chr() gave no single character");
    return -2;
  }
  return static_cast<long>(PyUnicode_READ_CHAR(ch.get(), 0));
}

// The first position from `i` before `end` that holds a percent sign or a
// backslash, or `end`; the characters before it are ORed into `bits` (for
// 1-byte text only their top bit counts: the range class is what the bits
// decide). With `out`, they are copied there from `o` on as well.
template <typename In, typename Out>
inline size_t plain_end(const In* s, size_t i, size_t end, Out* out,
                        size_t o, Py_UCS4& bits) {
#if defined(__SSE2__)
  if constexpr (sizeof(In) == 1 && sizeof(Out) == 1) {
    const __m128i percent = _mm_set1_epi8('%'), backslash = _mm_set1_epi8('\\');
    // Whole blocks inside the text only; a block is copied whole (output
    // never runs ahead of input, so it fits), and what follows the first
    // escape is written again later.
    while (end - i >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      if (out) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), v);
      const uint32_t found = static_cast<uint32_t>(_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(v, percent), _mm_cmpeq_epi8(v, backslash))));
      const uint32_t high = static_cast<uint32_t>(_mm_movemask_epi8(v));
      if (found) {
        const uint32_t k = static_cast<uint32_t>(__builtin_ctz(found));
        if (high & ((1u << k) - 1)) bits |= 0x80;
        return i + k;
      }
      if (high) bits |= 0x80;
      i += 16;
      o += 16;
    }
  }
#endif
  for (; i < end; ++i) {
    const In ch = s[i];
    if (ch == '%' || ch == '\\') break;
    if (out) out[o++] = static_cast<Out>(ch);
    bits |= ch;
  }
  return i;
}

// One pass from c.i. A run of adjacent percent escapes is one UTF-8 byte
// sequence, decoded strictly as it is read.
template <typename In, typename Out>
Step decode_pass(PyObject* input, const In* s, size_t n, Out* out,
                 Py_UCS4 limit, Cursor& c) {
  size_t i = c.i;
  size_t o = c.o;
  Py_UCS4 bits = c.bits;
  Step step = Step::done;

  // Writes one decoded character and reports whether it fit.
  auto emit = [&](Py_UCS4 ch, size_t next) {
    if (ch > limit) {
      c.need = ch;
      i = next;
      step = Step::wider;
      return false;
    }
    out[o++] = static_cast<Out>(ch);
    bits |= ch;
    return true;
  };

  while (i < n) {
    const Py_UCS4 ch = s[i];
    if (ch == '%') {
      Py_UCS4 cp = 0;
      int pending = 0;  // continuation bytes still expected
      Py_UCS4 lo = 0x80, hi = 0xBF;  // range of the next continuation byte
      do {
        if (n - i < 3) return Step::bad;
        const Py_UCS4 a = s[i + 1], b = s[i + 2];
        const int x = hex_value(a), y = hex_value(b);
        i += 3;
        if (x < 0 || y < 0) {
          if (hex_space(a) && hex_space(b)) continue;  // no bytes
          return Step::bad;
        }
        const Py_UCS4 v = static_cast<Py_UCS4>(x << 4 | y);
        if (pending == 0) {
          if (v < 0x80) {
            if (!emit(v, i)) goto stop;
            continue;
          }
          if (v < 0xC2) return Step::bad;
          if (v < 0xE0) {
            cp = v & 0x1F;
            pending = 1;
          } else if (v < 0xF0) {
            cp = v & 0x0F;
            pending = 2;
            lo = v == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            hi = v == 0xED ? 0x9F : 0xBF;  // no surrogates
          } else if (v < 0xF5) {
            cp = v & 0x07;
            pending = 3;
            lo = v == 0xF0 ? 0x90 : 0x80;
            hi = v == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
          } else {
            return Step::bad;
          }
          continue;
        }
        if (v < lo || v > hi) return Step::bad;
        cp = cp << 6 | (v & 0x3F);
        lo = 0x80;
        hi = 0xBF;
        if (--pending == 0 && !emit(cp, i)) goto stop;
      } while (i < n && s[i] == '%');
      if (pending) return Step::bad;
    } else if (ch == '\\') {
      if (n - i < 2) {
        out[o++] = '\\';
        bits |= '\\';
        ++i;
        continue;
      }
      const Py_UCS4 d = s[i + 1];
      if (d == '"' || d == '\\') {
        out[o++] = static_cast<Out>(d);
        bits |= d;
        i += 2;
      } else if (d - '0' < 4) {
        const size_t end = n - i < 4 ? n : i + 4;
        Py_UCS4 value = 0;
        size_t k = i + 1;
        for (; k < end; ++k) {
          const Py_UCS4 digit = static_cast<Py_UCS4>(s[k]) - '0';
          if (digit >= 8) break;
          value = value << 3 | digit;
        }
        if (k < end) {
          const long r = octal_by_interpreter(input, i + 1, end);
          if (r == -1) return Step::bad;
          if (r < 0) return Step::error;
          value = static_cast<Py_UCS4>(r);
        }
        i = end;
        if (!emit(value, i)) goto stop;
      } else {
        // Not an escape: the backslash stays, d is read on its own.
        out[o++] = '\\';
        bits |= '\\';
        ++i;
      }
    } else {
      const size_t next = plain_end(s, i, n, out, o, bits);
      o += next - i;
      i = next;
    }
  }
stop:
  c.i = i;
  c.o = o;
  c.bits = bits;
  return step;
}

template <typename In>
Step decode_into(PyObject* input, const In* s, size_t n, PyObject* out,
                 Cursor& c) {
  const Py_UCS4 limit = PyUnicode_MAX_CHAR_VALUE(out);
  void* data = PyUnicode_DATA(out);
  switch (PyUnicode_KIND(out)) {
    case PyUnicode_1BYTE_KIND:
      if constexpr (sizeof(In) == 1)
        return decode_pass(input, s, n, static_cast<Py_UCS1*>(data), limit, c);
      break;
    case PyUnicode_2BYTE_KIND:
      if constexpr (sizeof(In) <= 2)
        return decode_pass(input, s, n, static_cast<Py_UCS2*>(data), limit, c);
      break;
    default:
      return decode_pass(input, s, n, static_cast<Py_UCS4*>(data), limit, c);
  }
  // The output is never narrower than the input.
  PyErr_SetString(PyExc_SystemError, "unquote: output narrower than input");
  return Step::error;
}

// Characters up to `limit` fit into the stack buffer of the input's width.
template <typename In>
constexpr Py_UCS4 width_max() {
  return sizeof(In) == 1 ? 0xFF : sizeof(In) == 2 ? 0xFFFF : 0x10FFFF;
}

// Decodes s[start:end] of `input`. Without any escape, `whole` (the slice
// is all of `input`) returns the input itself.
template <typename In>
PyObject* decode(PyObject* input, const In* s, size_t start, size_t end,
                 bool whole) {
  if (start >= end) return Py_NewRef(whole ? input : g.str.empty);
  const size_t n = end - start;
  // Text before the first escape is copied as it is.
  Py_UCS4 bits = 0;
  const size_t k = plain_end(s, start, end, static_cast<In*>(nullptr), 0, bits);
  if (k == end) return whole ? Py_NewRef(input) : str_from(s + start, n, bits);

  Cursor c = {k, k - start, bits, 0};
  PyObject* out;
  // Decoding never lengthens the text, so most values decode on the stack
  // and the result is made once, at its exact length and width.
  constexpr size_t capacity = 4096 / sizeof(In);
  if (n <= capacity) {
    In buffer[capacity];
    std::memcpy(buffer, s + start, static_cast<size_t>(c.o) * sizeof(In));
    const Step step = decode_pass(input, s, end, buffer, width_max<In>(), c);
    if (step == Step::bad) Py_RETURN_NONE;
    if (step == Step::error) return nullptr;
    if (step == Step::done)
      return c.o == 0 ? Py_NewRef(g.str.empty) : str_from(buffer, c.o, c.bits);
    // A decoded character is wider than the input: go on in a string.
    out = PyUnicode_New(static_cast<Py_ssize_t>(n), class_max(c.need));
    if (!out) return nullptr;
    const int kind = PyUnicode_KIND(out);
    void* data = PyUnicode_DATA(out);
    for (size_t j = 0; j < c.o; ++j) PyUnicode_WRITE(kind, data, j, buffer[j]);
    PyUnicode_WRITE(kind, data, c.o, c.need);
    ++c.o;
    c.bits |= c.need;
  } else {
    out = PyUnicode_New(static_cast<Py_ssize_t>(n), PyUnicode_MAX_CHAR_VALUE(input));
    if (!out) return nullptr;
    std::memcpy(PyUnicode_DATA(out), s + start,
                static_cast<size_t>(c.o) * sizeof(In));
  }
  for (;;) {
    const Step step = decode_into(input, s, end, out, c);
    if (step == Step::done) break;
    if (step != Step::wider) {
      Py_DECREF(out);
      if (step == Step::bad) Py_RETURN_NONE;
      return nullptr;
    }
    // A decoded character needs a wider string: move what is written.
    PyObject* wider = PyUnicode_New(static_cast<Py_ssize_t>(n), class_max(c.need));
    if (!wider ||
        PyUnicode_CopyCharacters(wider, 0, out, 0, static_cast<Py_ssize_t>(c.o)) < 0) {
      Py_XDECREF(wider);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(out);
    out = wider;
    PyUnicode_WRITE(PyUnicode_KIND(out), PyUnicode_DATA(out), c.o, c.need);
    ++c.o;
    c.bits |= c.need;
  }
  const Py_ssize_t length = static_cast<Py_ssize_t>(c.o);

  if (c.o == 0) {
    Py_DECREF(out);
    return Py_NewRef(g.str.empty);
  }
  const Py_UCS4 maxchar = class_max(c.bits);
  if (maxchar == PyUnicode_MAX_CHAR_VALUE(out)) {
    if (c.o < n && PyUnicode_Resize(&out, length) < 0) {
      Py_XDECREF(out);
      return nullptr;
    }
    return out;
  }
  // The wide characters of the input all went into escapes.
  PyObject* result = PyUnicode_New(length, maxchar);
  if (result && PyUnicode_CopyCharacters(result, 0, out, 0, length) < 0)
    Py_CLEAR(result);
  Py_DECREF(out);
  return result;
}

const Signature unquote_sig = {"unquote", {&g.str.input}, 1, 1};

PyObject* unquote_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  PyObject* input;
  if (bind_vector(unquote_sig, args, nargs, kwnames, &input) < 0)
    return traceback_null("tarnwick.unquote");
  if (check_arg_type(input, &PyUnicode_Type, "input") < 0) return nullptr;
  PyObject* result = unquote_decode(input);
  if (!result) return traceback_null("tarnwick.unquote");
  return result;
}

}  // namespace

PyObject* unquote_decode(PyObject* input) {
  if (input == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return traceback_null("tarnwick.unquote");
  }
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(input));
  const void* data = PyUnicode_DATA(input);
  PyObject* result;
  switch (PyUnicode_KIND(input)) {
    case PyUnicode_1BYTE_KIND:
      result = decode(input, static_cast<const Py_UCS1*>(data), 0, n, true);
      break;
    case PyUnicode_2BYTE_KIND:
      result = decode(input, static_cast<const Py_UCS2*>(data), 0, n, true);
      break;
    default:
      result = decode(input, static_cast<const Py_UCS4*>(data), 0, n, true);
      break;
  }
  if (!result) return traceback_null("tarnwick.unquote");
  return result;
}

template <typename CharT>
PyObject* unquote_slice(PyObject* holder, const CharT* s, size_t start,
                        size_t end) {
  PyObject* result = decode(holder, s, start, end, false);
  if (!result) return traceback_null("tarnwick.unquote");
  return result;
}

template PyObject* unquote_slice(PyObject*, const Py_UCS1*, size_t, size_t);
template PyObject* unquote_slice(PyObject*, const Py_UCS2*, size_t, size_t);
template PyObject* unquote_slice(PyObject*, const Py_UCS4*, size_t, size_t);

PyMethodDef unquote_def = {
    "unquote",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unquote_function)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace tarnwick
