// Cookie value decoding: percent escapes, backslash escapes and octal
// escapes, in one pass into a scratch buffer, after which the result is
// made once at its exact length and width.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/conventions.h"
#include "module/state.h"
#include "module/text.h"
#include "parse/parse.h"

namespace tarnwick {

namespace {

constexpr CharSet escapes = any_of("%\\");

// What the two characters after a percent sign give, as the OR of one table
// entry for each: a byte below 0x100; `no_byte` for two whitespace
// characters of bytes.fromhex (its ASCII isspace set), which give no byte;
// anything else above 0x100 for a malformed escape. Whitespace has its own
// bit in each table, so that only two of them give no_byte.
constexpr unsigned space_high = 0x100, space_low = 0x200,
                   no_byte = space_high | space_low, bad_digit = 0x400;
struct HexDigits {
  uint32_t high[256];  // the digit's value times 16
  uint32_t low[256];
};
constexpr HexDigits make_hex_digits() {
  HexDigits t = {};
  for (int c = 0; c < 256; ++c) t.high[c] = t.low[c] = bad_digit;
  for (int c = 0; c < 256; ++c) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    if (d >= 0) {
      t.high[c] = static_cast<uint32_t>(d << 4);
      t.low[c] = static_cast<uint32_t>(d);
    }
  }
  for (const char* c = " \t\n\v\f\r"; *c; ++c) {
    t.high[static_cast<uint8_t>(*c)] = space_high;
    t.low[static_cast<uint8_t>(*c)] = space_low;
  }
  return t;
}
constexpr HexDigits hex_digits = make_hex_digits();

template <typename In>
inline unsigned hex_pair(In a, In b) {
  if constexpr (sizeof(In) > 1) {
    if ((a | b) >= 256) return bad_digit;
  }
  return hex_digits.high[a] | hex_digits.low[b];
}

// Keeps the caller's handled exception across a conversion whose
// ValueError is caught here.
class HandledExceptionKeeper {
 public:
  HandledExceptionKeeper() : saved_(Ref::steal(PyErr_GetHandledException())) {}
  void restore() {
    Ref now = Ref::steal(PyErr_GetHandledException());
    if (now.get() != saved_.get()) PyErr_SetHandledException(saved_.get());
  }

 private:
  Ref saved_;
};

// The octal text that plain digit reading does not cover (a base prefix,
// an underscore, trailing whitespace, non-ASCII digits): the interpreter's
// int(t, 8) and chr decide. Returns the character, -1 for a ValueError
// (the value is malformed), -2 for any other exception.
long octal_by_interpreter(PyObject* input, size_t from, size_t to) {
  Ref t = Ref::steal(PyUnicode_Substring(input, static_cast<Py_ssize_t>(from),
                                         static_cast<Py_ssize_t>(to)));
  if (!t) return -2;
  HandledExceptionKeeper handled;
  Ref number = Ref::steal(PyLong_FromUnicodeObject(t.get(), 8));
  Ref ch;
  if (number) ch = Ref::steal(PyObject_CallOneArg(shared.chr, number.get()));
  if (!ch) {
    if (!PyErr_ExceptionMatches(shared.ValueError)) return -2;
    PyErr_Clear();
    handled.restore();
    return -1;
  }
  if (!PyUnicode_Check(ch.get()) || PyUnicode_GET_LENGTH(ch.get()) != 1) {
    PyErr_SetString(PyExc_TypeError, "chr() gave no single character");
    return -2;
  }
  return static_cast<long>(PyUnicode_READ_CHAR(ch.get(), 0));
}

// The octal escape whose text is s[from:to] (one to three characters, the
// first a digit 0 to 3): the character, or -1 or -2 as above.
template <typename In>
long octal(PyObject* input, const In* s, size_t from, size_t to) {
  long value = 0;
  for (size_t k = from; k < to; ++k) {
    const Py_UCS4 digit = static_cast<Py_UCS4>(s[k]) - '0';
    if (digit >= 8) return octal_by_interpreter(input, from, to);
    value = value << 3 | digit;
  }
  return value;
}

// Room for n characters: on the stack for values of header size.
template <typename T>
class Scratch {
 public:
  explicit Scratch(size_t n)
      : data_(n <= on_stack ? stack_ : static_cast<T*>(PyMem_Malloc(n * sizeof(T)))) {}
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (data_ != stack_) PyMem_Free(data_);
  }
  T* get() const { return data_; }  // null when memory ran out

 private:
  static constexpr size_t on_stack = 4096 / sizeof(T);
  T stack_[on_stack];
  T* data_;
};

enum class Outcome { done, bad, error, too_narrow };

// One pass over a value, writing the decoded text into `capacity`
// characters of type Out at `to` (decoded text is never longer than its
// source). `bits` collects the OR of the characters written; plain text of
// an ASCII input adds none.
template <typename In, typename Out>
class Decoder {
 public:
  Decoder(PyObject* input, const In* s, size_t end, Out* to, size_t capacity)
      : input_(input), s_(s), end_(end), to_(to), capacity_(capacity),
        ascii_(PyUnicode_IS_ASCII(input)) {}

  size_t length() const { return o_; }
  Py_UCS4 bits() const { return bits_; }

  // Copies s[from:to] as it is.
  void plain(size_t from, size_t to) {
    const size_t k = to - from;
    assert(k <= capacity_ - o_);
    if constexpr (sizeof(In) == 1 && sizeof(Out) == 1) {
      // A short run as one block: the output never runs ahead of the
      // input, so a block that the input holds fits.
      if (k <= 16 && end_ - from >= 16) {
        assert(16 <= capacity_ - o_);
        std::memcpy(to_ + o_, s_ + from, 16);
      } else {
        std::memcpy(to_ + o_, s_ + from, k);
      }
    } else {
      copy_chars(to_ + o_, s_ + from, k);
    }
    o_ += k;
    if (!ascii_) bits_ |= char_bits(s_ + from, k);
  }

  // Decodes s[i:end].
  Outcome run(size_t i) {
    while (i < end_) {
      const size_t next = find_first<escapes>(s_, i, end_);
      plain(i, next);
      i = next;
      if (i == end_) break;
      const Outcome step = s_[i] == '%' ? percent_run(i) : backslash(i);
      if (step != Outcome::done) return step;
    }
    return Outcome::done;
  }

 private:
  void put(Py_UCS4 c) {
    assert(o_ < capacity_);
    to_[o_++] = static_cast<Out>(c);
    bits_ |= c;
  }

  // A run of adjacent percent escapes from s[i] is one UTF-8 byte
  // sequence, checked as its characters are assembled; i ends past the run.
  Outcome percent_run(size_t& i) {
    // Locals: stores through `to` may alias any member.
    const In* const s = s_;
    const size_t end = end_;
    Out* const to = to_;
    size_t o = o_;
    Py_UCS4 bits = bits_;
    for (;;) {
      // Escapes two at a time while there are two: two ASCII characters,
      // or one character of two bytes, the usual kinds.
      while (end - i >= 6 && s[i] == '%' && s[i + 3] == '%') {
        const unsigned v1 = hex_pair(s[i + 1], s[i + 2]);
        const unsigned v2 = hex_pair(s[i + 4], s[i + 5]);
        if ((v1 | v2) < 0x80) {
          assert(capacity_ - o >= 2);
          to[o] = static_cast<Out>(v1);
          to[o + 1] = static_cast<Out>(v2);
          o += 2;
        } else if (v1 - 0xC2 < 0x1E && v2 >> 6 == 2) {  // lead, continuation
          const Py_UCS4 cp = (v1 & 0x1F) << 6 | (v2 & 0x3F);
          if constexpr (sizeof(Out) == 1) {
            if (cp > 0xFF) return Outcome::too_narrow;
          }
          assert(o < capacity_);
          to[o++] = static_cast<Out>(cp);
          bits |= cp;
        } else {
          break;
        }
        i += 6;
      }
      // Then one at a time, the ASCII ones here.
      unsigned v = 0;
      for (; end - i >= 3 && s[i] == '%'; i += 3) {
        v = hex_pair(s[i + 1], s[i + 2]);
        if (v >= 0x80) break;
        assert(o < capacity_);
        to[o++] = static_cast<Out>(v);
      }
      if (i == end || s[i] != '%') break;
      if (end - i < 3) return Outcome::bad;
      i += 3;
      if (v == no_byte) continue;
      // The lead byte of a longer sequence: how many bytes follow, and the
      // range of the first of them.
      Py_UCS4 cp;
      int pending;
      unsigned lo = 0x80, hi = 0xBF;
      if (v < 0xC2) {
        return Outcome::bad;  // a continuation byte, an overlong form, or malformed
      } else if (v < 0xE0) {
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
        return Outcome::bad;
      }
      while (pending) {
        if (end - i < 3 || s[i] != '%') return Outcome::bad;
        const unsigned c = hex_pair(s[i + 1], s[i + 2]);
        i += 3;
        if (c == no_byte) continue;
        if (c < lo || c > hi) return Outcome::bad;
        cp = cp << 6 | (c & 0x3F);
        lo = 0x80;
        hi = 0xBF;
        --pending;
      }
      if constexpr (sizeof(Out) < sizeof(Py_UCS4)) {
        if (cp > static_cast<Out>(~Out{0})) return Outcome::too_narrow;
      }
      assert(o < capacity_);
      to[o++] = static_cast<Out>(cp);
      bits |= cp;
    }
    o_ = o;
    bits_ = bits;
    return Outcome::done;
  }

  // A backslash at s[i] escapes a quote or a backslash, or starts an octal
  // escape; before anything else it stays, and what follows is read on its
  // own.
  Outcome backslash(size_t& i) {
    const Py_UCS4 d = end_ - i >= 2 ? s_[i + 1] : 0;
    if (d == '"' || d == '\\') {
      put(d);
      i += 2;
    } else if (d - '0' < 4) {
      const size_t stop = end_ - i < 4 ? end_ : i + 4;
      const long ch = octal(input_, s_, i + 1, stop);
      if (ch == -1) return Outcome::bad;
      if (ch < 0) return Outcome::error;
      // Only a rebound chr gives more than U+00FF.
      if constexpr (sizeof(Out) < sizeof(Py_UCS4)) {
        if (static_cast<unsigned long>(ch) > static_cast<Out>(~Out{0})) return Outcome::too_narrow;
      }
      put(static_cast<Py_UCS4>(ch));
      i = stop;
    } else {
      put('\\');
      ++i;
    }
    return Outcome::done;
  }

  PyObject* input_;
  const In* s_;
  size_t end_;
  Out* to_;
  size_t capacity_;
  bool ascii_;
  size_t o_ = 0;
  Py_UCS4 bits_ = 0;
};

// Decodes s[start:end] of `input`, whose first escape is at `first`, into
// characters of type Out. Null without an exception when a decoded
// character is wider than Out.
template <typename Out, typename In>
PyObject* decode_as(PyObject* input, const In* s, size_t start, size_t first,
                    size_t end) {
  Scratch<Out> buffer(end - start);
  if (!buffer.get()) return PyErr_NoMemory();
  Decoder<In, Out> decoder(input, s, end, buffer.get(), end - start);
  decoder.plain(start, first);
  switch (decoder.run(first)) {
    case Outcome::done:
      break;
    case Outcome::bad:
      Py_RETURN_NONE;
    case Outcome::error:
    case Outcome::too_narrow:
      return nullptr;
  }
  if (decoder.length() == 0) return Py_NewRef(shared.str.empty);
  return str_from(buffer.get(), decoder.length(), decoder.bits());
}

// Decodes s[start:end] of `input`. Without any escape, `whole` (the slice
// is all of `input`) returns the input itself.
template <typename In>
PyObject* decode(PyObject* input, const In* s, size_t start, size_t end,
                 bool whole) {
  if (start >= end) return Py_NewRef(whole ? input : shared.str.empty);
  const size_t first = find_first<escapes>(s, start, end);
  if (first == end) {
    if (whole) return Py_NewRef(input);
    return str_from(s + start, end - start,
                    PyUnicode_IS_ASCII(input) ? 0 : char_bits(s + start, end - start));
  }
  // Decoded in the input's own width, and again in the widest when
  // percent-encoded UTF-8 gives a character beyond it.
  PyObject* result = decode_as<In>(input, s, start, first, end);
  if constexpr (sizeof(In) < sizeof(Py_UCS4)) {
    if (!result && !PyErr_Occurred())
      result = decode_as<Py_UCS4>(input, s, start, first, end);
  }
  return result;
}

const Signature unquote_sig = {"unquote", {&shared.str.input}, 1, 1};

PyObject* unquote_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return call_with_one<unquote_decode>(unquote_sig, &PyUnicode_Type, args,
                                       nargs, kwnames);
}

}  // namespace

PyObject* unquote_decode(PyObject* input) {
  if (input == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return traceback_null("tarnwick.unquote");
  }
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(input));
  PyObject* result = read_chars(
      input, [&](const auto* s) { return decode(input, s, 0, n, true); });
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

PyMethodDef unquote_def = {"unquote", as_cfunction(unquote_function),
                           METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace tarnwick
