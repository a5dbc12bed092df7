// Text helpers every subsystem shares: reading a str at its storage width,
// finding the first character of a small set, and making a str at its
// final width from a slice or from pieces.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/marks.h"
#include "module/ref.h"
#include "module/state.h"

namespace tarnwick {

// Calls f with the typed pointer to the characters of the str `text`
// (const Py_UCS1*, const Py_UCS2* or const Py_UCS4*) and returns its result.
template <typename F>
decltype(auto) read_chars(PyObject* text, F&& f) {
  const void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return f(static_cast<const Py_UCS1*>(data));
    case PyUnicode_2BYTE_KIND:
      return f(static_cast<const Py_UCS2*>(data));
    default:
      return f(static_cast<const Py_UCS4*>(data));
  }
}

// The same for a str being written, which nothing else has seen yet.
template <typename F>
decltype(auto) write_chars(PyObject* text, F&& f) {
  void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return f(static_cast<Py_UCS1*>(data));
    case PyUnicode_2BYTE_KIND:
      return f(static_cast<Py_UCS2*>(data));
    default:
      return f(static_cast<Py_UCS4*>(data));
  }
}

namespace text_detail {

template <CharSet set>
struct Table {
  static constexpr auto make() {
    struct {
      bool in[256];
    } t{};
    for (unsigned c = 0; c < 256; ++c) t.in[c] = set.contains(c);
    return t;
  }
  static constexpr auto table = make();
};

template <CharSet set, typename CharT>
inline bool in_set(CharT c) {
  if constexpr (sizeof(CharT) == 1) return Table<set>::table.in[c];
  return c < 256 && Table<set>::table.in[c];
}

// One bit per byte of the word (its top bit) where the byte is in the set,
// exactly: no byte affects another.
template <CharSet set, typename W>
inline W word_mask(W w) {
  constexpr W ones = static_cast<W>(~W{0}) / 0xFF;
  constexpr W low7 = ones * 0x7F, highs = ones * 0x80;
  auto zero_bytes = [](W t) { return ~(((t & low7) + low7) | t | low7); };
  W m = 0;
  for (int k = 0; k < set.count; ++k)
    m |= zero_bytes(w ^ (ones * static_cast<unsigned char>(set.chars[k])));
  if constexpr (set.below != 0) {
    // (w & 0x7F) + (0x80 - below) reaches the top bit exactly when the
    // byte's low seven bits are at least `below`.
    W below = ~((w & low7) + ones * (0x80 - set.below)) & ~w & highs;
    below &= ~zero_bytes(w ^ (ones * set.but));
    m |= below;
  }
  return m & highs;
}

// Index of the first byte that the mask marks.
template <typename W>
inline size_t first_marked(W m) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<size_t>(std::countr_zero(m)) / 8;
  else
    return static_cast<size_t>(std::countl_zero(m)) / 8;
}

template <CharSet set, typename W>
inline W load_mask(const Py_UCS1* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return word_mask<set>(w);
}

#ifdef TARNWICK_SSE2
// One bit per byte of the block where the byte is in the set.
template <CharSet set>
inline uint32_t block_mask(const Py_UCS1* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_setzero_si128();
  for (int k = 0; k < set.count; ++k)
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(set.chars[k])));
  if constexpr (set.below != 0) {
    // v <= below - 1, unsigned, and not `but`.
    const __m128i low = _mm_set1_epi8(static_cast<char>(set.below - 1));
    const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(v, low), v);
    const __m128i but = _mm_set1_epi8(static_cast<char>(set.but));
    m = _mm_or_si128(m, _mm_andnot_si128(_mm_cmpeq_epi8(v, but), below));
  }
  return static_cast<uint32_t>(_mm_movemask_epi8(m));
}
#endif

}  // namespace text_detail

// The first position in [pos, end) whose character is in `set`, or end.
// One-byte text is read a block at a time.
template <CharSet set, typename CharT>
inline size_t find_first(const CharT* s, size_t pos, size_t end) {
  using namespace text_detail;
  if constexpr (sizeof(CharT) == 1) {
#ifdef TARNWICK_SSE2
    if (end - pos >= 16) {
      for (; end - pos >= 16; pos += 16)
        if (const uint32_t m = block_mask<set>(s + pos))
          return pos + static_cast<size_t>(std::countr_zero(m));
      if (pos == end) return end;
      // The last block ends at `end` and repeats bytes already read.
      const size_t last = end - 16;
      const uint32_t m = block_mask<set>(s + last) >> (pos - last);
      return m ? pos + static_cast<size_t>(std::countr_zero(m)) : end;
    }
#endif
    for (; end - pos >= 8; pos += 8)
      if (const uint64_t m = load_mask<set, uint64_t>(s + pos))
        return pos + first_marked(m);
    if (end - pos >= 4) {
      if (const uint32_t m = load_mask<set, uint32_t>(s + pos))
        return pos + first_marked(m);
      pos += 4;
    }
  }
  for (; pos < end; ++pos)
    if (in_set<set>(s[pos])) return pos;
  return end;
}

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

// A new str of the len (at least 1) characters at `from`; `bits` is the OR
// of (at least) those characters, so the string is made in its final form
// at once.
template <typename CharT>
PyObject* str_from(const CharT* from, size_t len, Py_UCS4 bits) {
  // One-character strings of Latin-1 are the interpreter's shared ones.
  if (len == 1 && from[0] < 0x100) return PyUnicode_FromOrdinal(from[0]);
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
