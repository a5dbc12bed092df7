// Cookie value decoding: percent escapes, backslash escapes and octal
// escapes, in one pass from the first escape into room on the stack, after
// which the result is made once at its exact length and width.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/conventions.h"
#include "module/escapes.h"
#include "module/state.h"
#include "module/text.h"
#include "parse/parse.h"

namespace tarnwick {

namespace {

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

enum class Outcome { done, bad, error, too_narrow };

// One pass over a value from its first escape, writing the decoded text as
// characters of type Out at `to` (decoded text is never longer than its
// source, so room for the value's length holds it). `bits` collects the OR
// of the characters written; plain text of an ASCII input adds none. A
// character beyond Out stops the pass (too_narrow), for a wider pass.
// The forms of the decoder: `blocks` decodes long runs of escapes 16 at a
// time, `windows` text mixed with escapes 16 bytes at a time (one-byte
// text, SSSE3).
template <typename In, typename Out, Form form = Form::scalar>
class Decoder {
 public:
  Decoder(PyObject* input, const In* s, const uint64_t* escapes, size_t end,
          Out* to, size_t written, Py_UCS4 bits)
      : input_(input),
        s_(s),
        escapes_(escapes),
        end_(end),
        to_(to),
        ascii_(PyUnicode_IS_ASCII(input)),
        o_(written),
        bits_(bits) {}

  size_t length() const { return o_; }
  Py_UCS4 bits() const { return bits_; }

  // Decodes s[i:end], s[i] being an escape. The plain text to the next
  // escape is found from the scan's masks, or for unquote's own input,
  // which no scan has read, searched. The output position and bits are
  // locals here: stores through the output may alias any member.
  Outcome run(size_t i) {
    const View v = {s_, end_, to_, ascii_, escapes_};
    size_t o = o_;
    Py_UCS4 bits = bits_;
    Outcome step;
    for (;;) {
      if (v.s[i] == '%') {
        step = percent_run(v, i, o, bits);
      } else {
        o_ = o;
        bits_ = bits;
        size_t j = i;
        step = backslash(j);
        i = j;
        o = o_;
        bits = bits_;
      }
      if (step != Outcome::done || i == v.end) break;
#ifdef TARNWICK_SSSE3
      if constexpr (form == Form::windows && sizeof(In) == 1 &&
                    sizeof(Out) == 1) {
        const Windows done = escape_windows(v.s, i, v.end, v.to, o);
        i = done.i;
        o = done.o;
      }
#endif
      const size_t next = v.escapes ? next_escape(v.escapes, i, v.end)
                                    : find_first<escapes>(v.s, i, v.end);
      plain(v, i, next, o, bits);
      if (next == v.end) break;
      i = next;
    }
    o_ = o;
    bits_ = bits;
    return step;
  }

 private:
  // The members that the loops read, as locals of run().
  struct View {
    const In* s;
    size_t end;
    Out* to;
    bool ascii;
    const uint64_t* escapes;
  };

  // Whether c fits Out.
  static bool fits(Py_UCS4 c) {
    if constexpr (sizeof(Out) < sizeof(Py_UCS4))
      return c <= static_cast<Out>(~Out{0});
    return true;
  }

  // Copies s[from:to] as it is.
  TARNWICK_ALWAYS_INLINE static void plain(const View& v, size_t from,
                                           size_t to, size_t& o,
                                           Py_UCS4& bits) {
    const size_t k = to - from;
    if constexpr (sizeof(In) == 1 && sizeof(Out) == 1) {
      // A short run as one block: the output never runs ahead of the
      // input, so a block that the input holds fits.
      if (k <= 16 && v.end - from >= 16)
        std::memcpy(v.to + o, v.s + from, 16);
      else
        std::memcpy(v.to + o, v.s + from, k);
    } else {
      copy_chars(v.to + o, v.s + from, k);
    }
    o += k;
    if (!v.ascii) bits |= char_bits(v.s + from, k);
  }

  Outcome put(Py_UCS4 c) {
    if (!fits(c)) return Outcome::too_narrow;
    to_[o_++] = static_cast<Out>(c);
    bits_ |= c;
    return Outcome::done;
  }

  // The rest of a UTF-8 sequence whose lead byte `lead` came from the
  // escape before s[i]: its continuation bytes, each an escape, checked as
  // the character is assembled (whitespace escapes give no byte). The
  // character, or -1 for a malformed sequence; i ends past it.
  static long utf8_sequence(const View& v, unsigned lead, size_t& i) {
    // How many bytes follow, and the range of the first of them.
    Py_UCS4 cp;
    int pending;
    unsigned lo = 0x80, hi = 0xBF;
    if (lead < 0xC2) {
      return -1;  // a continuation byte, an overlong form, or malformed
    } else if (lead < 0xE0) {
      cp = lead & 0x1F;
      pending = 1;
    } else if (lead < 0xF0) {
      cp = lead & 0x0F;
      pending = 2;
      lo = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
      hi = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead < 0xF5) {
      cp = lead & 0x07;
      pending = 3;
      lo = lead == 0xF0 ? 0x90 : 0x80;
      hi = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
      return -1;
    }
    while (pending) {
      if (v.end - i < 3 || v.s[i] != '%') return -1;
      const unsigned c = hex_pair(v.s[i + 1], v.s[i + 2]);
      i += 3;
      if (c == no_byte) continue;
      if (c < lo || c > hi) return -1;
      cp = cp << 6 | (c & 0x3F);
      lo = 0x80;
      hi = 0xBF;
      --pending;
    }
    return static_cast<long>(cp);
  }

  // A run of adjacent percent escapes from s[i] is one UTF-8 byte
  // sequence; i ends past the run.
  TARNWICK_ALWAYS_INLINE static Outcome percent_run(const View& v, size_t& i,
                                                    size_t& o, Py_UCS4& bits) {
    const In* const s = v.s;
    const size_t end = v.end;
    Out* const to = v.to;
    for (;;) {
      // Escapes two at a time while there are two: two ASCII characters,
      // or one character of two bytes, the usual kinds. In the form with
      // blocks, a run that goes on for 16 more goes on 16 at a time.
      while (end - i >= 6 && s[i] == '%' && s[i + 3] == '%') {
        const unsigned v1 = hex_pair(s[i + 1], s[i + 2]);
        const unsigned v2 = hex_pair(s[i + 4], s[i + 5]);
        if ((v1 | v2) < 0x80) {
          to[o] = static_cast<Out>(v1);
          to[o + 1] = static_cast<Out>(v2);
          o += 2;
        } else if (v1 - 0xC2 < 0x1E && v2 >> 6 == 2) {  // lead, continuation
          const Py_UCS4 cp = (v1 & 0x1F) << 6 | (v2 & 0x3F);
          if (!fits(cp)) return Outcome::too_narrow;
          to[o++] = static_cast<Out>(cp);
          bits |= cp;
        } else {
          break;
        }
        i += 6;
#ifdef TARNWICK_SSSE3
        if constexpr (form == Form::blocks && sizeof(In) == 1 &&
                      sizeof(Out) == 1) {
          if (block_at(s, i, end)) {
            const Blocks done = escape_blocks(s, i, end, to, o);
            i = done.i;
            o = done.o;
            if (done.wide) bits |= 0x80;
          }
        }
#endif
      }
      // Then one at a time, the ASCII ones here.
      unsigned byte = 0;
      for (; end - i >= 3 && s[i] == '%'; i += 3) {
        byte = hex_pair(s[i + 1], s[i + 2]);
        if (byte >= 0x80) break;
        to[o++] = static_cast<Out>(byte);
      }
      if (i == end || s[i] != '%') return Outcome::done;
      if (end - i < 3) return Outcome::bad;
      i += 3;
      if (byte == no_byte) continue;
      const long cp = utf8_sequence(v, byte, i);
      if (cp < 0) return Outcome::bad;
      if (!fits(static_cast<Py_UCS4>(cp))) return Outcome::too_narrow;
      to[o++] = static_cast<Out>(cp);
      bits |= static_cast<Py_UCS4>(cp);
    }
  }

  // A backslash at s[i] escapes a quote or a backslash, or starts an octal
  // escape; before anything else it stays, and what follows is read on its
  // own.
  Outcome backslash(size_t& i) {
    const Py_UCS4 d = end_ - i >= 2 ? s_[i + 1] : 0;
    if (d == '"' || d == '\\') {
      i += 2;
      return put(d);
    }
    if (d - '0' < 4) {
      const size_t stop = end_ - i < 4 ? end_ : i + 4;
      const long ch = octal(input_, s_, i + 1, stop);
      if (ch == -1) return Outcome::bad;
      if (ch < 0) return Outcome::error;
      i = stop;
      // Only a rebound chr gives more than U+00FF.
      return put(static_cast<Py_UCS4>(ch));
    }
    ++i;
    return put('\\');
  }

  PyObject* input_;
  const In* s_;
  const uint64_t* escapes_;  // the scan's, or null
  size_t end_;
  Out* to_;
  bool ascii_;
  size_t o_;
  Py_UCS4 bits_;
};

// Room for n characters: on the stack for values of header size.
template <typename T>
class Scratch {
 public:
  explicit Scratch(size_t n)
      : data_(n <= on_stack ? stack_
                            : static_cast<T*>(PyMem_Malloc(n * sizeof(T)))) {}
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

// Decodes s[start:end] of `input`, whose first escape is at `first`, as
// characters of type Out into room on the stack, from which the result is
// made once at its exact length and form; again in the widest when a
// character is wider than Out.
template <typename Out, typename In, Form form = Form::scalar>
PyObject* decode_as(PyObject* input, const In* s, size_t start, size_t first,
                    size_t end, const uint64_t* escapes) {
  Scratch<Out> buffer(end - start);
  if (!buffer.get()) return PyErr_NoMemory();
  copy_chars(buffer.get(), s + start, first - start);
  const Py_UCS4 bits =
      PyUnicode_IS_ASCII(input) ? 0 : char_bits(s + start, first - start);
  Decoder<In, Out, form> decoder(input, s, escapes, end, buffer.get(),
                                 first - start, bits);
  switch (decoder.run(first)) {
    case Outcome::done:
      break;
    case Outcome::bad:
      Py_RETURN_NONE;
    case Outcome::error:
      return nullptr;
    case Outcome::too_narrow:
      // Here rather than in the caller, which then keeps none of the
      // arguments across the call.
      if constexpr (sizeof(Out) < sizeof(Py_UCS4))
        return decode_as<Py_UCS4>(input, s, start, first, end, escapes);
      return nullptr;
  }
  if (decoder.length() == 0) return Py_NewRef(shared.str.empty);
  return str_from(buffer.get(), decoder.length(), decoder.bits());
}

// decode_as in the input's own width, in the form that suits the value.
template <typename In>
PyObject* decode_own_width(PyObject* input, const In* s, size_t start,
                           size_t first, size_t end, const uint64_t* escapes) {
#ifdef TARNWICK_SSSE3
  if constexpr (sizeof(In) == 1) {
    switch (form_at(s, first, end, PyUnicode_IS_ASCII(input))) {
      case Form::blocks:
        return decode_as<In, In, Form::blocks>(input, s, start, first, end,
                                               escapes);
      case Form::windows:
        return decode_as<In, In, Form::windows>(input, s, start, first, end,
                                                escapes);
      case Form::scalar:
        break;
    }
  }
#endif
  return decode_as<In>(input, s, start, first, end, escapes);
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
  PyObject* result = read_chars(input, [&](const auto* s) -> PyObject* {
    const size_t first = find_first<escapes>(s, 0, n);
    // Without an escape the value is its own decoding.
    if (first == n) return Py_NewRef(input);
    return decode_own_width(input, s, 0, first, n, nullptr);
  });
  if (!result) return traceback_null("tarnwick.unquote");
  return result;
}

template <typename CharT>
PyObject* unquote_slice(PyObject* holder, const CharT* s, size_t start,
                        size_t first, size_t end, const uint64_t* escapes) {
  PyObject* result = decode_own_width(holder, s, start, first, end, escapes);
  if (!result) return traceback_null("tarnwick.unquote");
  return result;
}

template PyObject* unquote_slice(PyObject*, const Py_UCS1*, size_t, size_t,
                                 size_t, const uint64_t*);
template PyObject* unquote_slice(PyObject*, const Py_UCS2*, size_t, size_t,
                                 size_t, const uint64_t*);
template PyObject* unquote_slice(PyObject*, const Py_UCS4*, size_t, size_t,
                                 size_t, const uint64_t*);

PyMethodDef unquote_def = {"unquote", as_cfunction(unquote_function),
                           METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace tarnwick
