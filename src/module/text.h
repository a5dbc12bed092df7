// Text helpers every subsystem shares: making a str at its final width
// from a slice or from pieces; reading a str at its storage width comes
// from module/chars.h, finding the first character of a small set from
// module/marks.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/chars.h"
#include "module/marks.h"
#include "module/ref.h"
#include "module/state.h"

namespace tarnwick {

// The OR of the characters s[0:n]: enough to tell the narrowest string form
// that holds them.
template <typename CharT>
inline Py_UCS4 char_bits(const CharT* s, size_t n) {
  CharT bits = 0;
  for (size_t k = 0; k < n; ++k) bits |= s[k];
  return bits;
}

// Largest character of the narrowest string form that holds every
// character whose bits are OR-ed into `bits`: the exact maximum to create
// a string with, since that form depends only on the range class.
inline Py_UCS4 class_max(Py_UCS4 bits) {
  if (bits < 0x80) return 0x7F;
  if (bits < 0x100) return 0xFF;
  if (bits < 0x10000) return 0xFFFF;
  return 0x10FFFF;
}

// Copies n characters to a string's data of another (or the same) width;
// each character fits the target.
template <typename To, typename From>
inline void copy_chars(To* to, const From* from, size_t n) {
  if constexpr (sizeof(To) == sizeof(From)) {
    std::memcpy(to, from, n * sizeof(From));
  } else {
    for (size_t k = 0; k < n; ++k) to[k] = static_cast<To>(from[k]);
  }
}

// Copies n bytes, W <= n <= 2W, into a buffer apart from `in`, as two
// copies of W bytes that overlap when n is less than 2W. Straight from the
// input: copied through words of a struct, the compiler also stores them
// to the stack.
template <size_t W>
inline void copy_two_words(char* out, const char* in, size_t n) {
  std::memcpy(out, in, W);
  std::memcpy(out + n - W, in + n - W, W);
}

// Copies n bytes: pieces and values are short, and most are copied
// without a library call.
inline void copy_bytes(char* out, const char* in, size_t n) {
  if (n > 32) {
    if (n > 64) {
      std::memcpy(out, in, n);
      return;
    }
    copy_two_words<32>(out, in, n);
  } else if (n > 16) {
    copy_two_words<16>(out, in, n);
  } else if (n >= 8) {
    copy_two_words<8>(out, in, n);
  } else if (n >= 4) {
    copy_two_words<4>(out, in, n);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = in[i];
  }
}

// Whether the str of the len characters at `from` is one of the
// interpreter's shared one-character strings, those of Latin-1.
template <typename CharT>
inline bool shared_char(const CharT* from, size_t len) {
  return len == 1 && from[0] < 0x100;
}

// The characters of a compact ASCII str (as PyUnicode_New makes every
// ASCII str, and as the interpreter's one-character strings are), which
// follow its header.
inline Py_UCS1* ascii_data(PyObject* s) {
  return reinterpret_cast<Py_UCS1*>(reinterpret_cast<PyASCIIObject*>(s) + 1);
}

// A new str of the len (at least 1) ASCII characters at `from`.
inline PyObject* ascii_str(const Py_UCS1* from, size_t len) {
  if (shared_char(from, len)) return PyUnicode_FromOrdinal(from[0]);
  PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(len), 0x7F);
  if (!r) return nullptr;
  copy_bytes(reinterpret_cast<char*>(ascii_data(r)),
             reinterpret_cast<const char*>(from), len);
  return r;
}

// A new str of the len (at least 1) characters at `from`; `bits` is the OR
// of (at least) those characters, so the string is made in its final form
// at once.
template <typename CharT>
PyObject* str_from(const CharT* from, size_t len, Py_UCS4 bits) {
  if (shared_char(from, len)) return PyUnicode_FromOrdinal(from[0]);
  PyObject* r = PyUnicode_New(static_cast<Py_ssize_t>(len), class_max(bits));
  if (!r) return nullptr;
  write_chars(r, [&](auto* to) { copy_chars(to, from, len); });
  return r;
}

// One piece of a joined text: `length` ASCII characters at `ascii`, or,
// when `text` is set, that str object.
struct TextPiece {
  const char* ascii;
  PyObject* text;
  Py_ssize_t length;
};

template <size_t N>
constexpr TextPiece fixed_piece(const char (&s)[N]) {
  return {s, nullptr, static_cast<Py_ssize_t>(N - 1)};
}

inline TextPiece text_piece(PyObject* s) {
  return {nullptr, s, PyUnicode_GET_LENGTH(s)};
}

// A new str of the pieces in order, sized and typed once from them.
PyObject* join_text(const TextPiece* pieces, int count);

// format(obj, ""), which gives an exact str back as it is. Null stays null.
inline Ref format_text(Ref obj) {
  if (!obj || PyUnicode_CheckExact(obj.get())) return obj;
  return Ref::steal(PyObject_Format(obj.get(), shared.str.empty));
}

}  // namespace tarnwick
