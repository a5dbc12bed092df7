// Text helpers every subsystem shares: reading a str at its storage width,
// finding the first character of a small set, and making a str at its
// final width from a slice or from pieces.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The vector forms need SSE2; TARNWICK_PORTABLE (a build option) keeps to
// the portable ones, which every CPU runs.
#if defined(__SSE2__) && !defined(TARNWICK_PORTABLE)
#define TARNWICK_SSE2 1
#include <emmintrin.h>
#endif
// AVX2 only in functions that ask for it, run where the CPU has it;
// TARNWICK_NO_AVX2 keeps to SSE2, for testing that form.
#if defined(TARNWICK_SSE2) && defined(__x86_64__) && defined(__GNUC__) && \
    !defined(TARNWICK_NO_AVX2)
#define TARNWICK_AVX2 1
#include <immintrin.h>
#endif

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

// A set of ASCII characters for find_first: those of `chars`, and every
// character below `below` except `but`. Made by any_of and controls.
struct CharSet {
  char chars[8];
  int count;
  unsigned char below;  // 0: none
  unsigned char but;

  constexpr bool contains(Py_UCS4 c) const {
    if (c < below && c != but) return true;
    for (int k = 0; k < count; ++k)
      if (c == static_cast<unsigned char>(chars[k])) return true;
    return false;
  }
};

template <size_t N>
constexpr CharSet any_of(const char (&chars)[N]) {
  static_assert(N - 1 <= sizeof(CharSet{}.chars), "too many characters");
  CharSet set{};
  for (size_t k = 0; k + 1 < N; ++k) set.chars[set.count++] = chars[k];
  return set;
}

// The characters below `below` other than `but`, and those of `chars`.
template <size_t N>
constexpr CharSet controls(unsigned char below, unsigned char but,
                           const char (&chars)[N]) {
  CharSet set = any_of(chars);
  set.below = below;
  set.but = but;
  return set;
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

namespace text_detail {

// The distinct characters of the sets, each set of single characters, and
// for each set which of them it holds.
template <CharSet... sets>
struct Union {
  static constexpr auto make() {
    struct {
      char chars[32];
      int count;
      bool in[sizeof...(sets)][32];
    } u{};
    const CharSet list[] = {sets...};
    for (size_t i = 0; i < sizeof...(sets); ++i) {
      for (int k = 0; k < list[i].count; ++k) {
        int at = 0;
        while (at < u.count && u.chars[at] != list[i].chars[k]) ++at;
        if (at == u.count) u.chars[u.count++] = list[i].chars[k];
        u.in[i][at] = true;
      }
    }
    return u;
  }
  static constexpr auto of = make();
  static_assert(((sets.below == 0) && ...), "sets of single characters only");
};

}  // namespace text_detail

// For each set, one bit per byte of the 64 at p (bit k for p[k]) where the
// byte is in that set; each character is compared once for all the sets.
// 16 bytes a step with SSE2, else eight a step.
template <CharSet... sets>
inline void marks64(const Py_UCS1* p, uint64_t* const (&out)[sizeof...(sets)]) {
  constexpr auto u = text_detail::Union<sets...>::of;
  constexpr size_t n = sizeof...(sets);
  uint64_t m[n] = {};
#ifdef TARNWICK_SSE2
  for (int b = 0; b < 4; ++b) {
    const __m128i v =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
    __m128i eq[u.count];
    for (int c = 0; c < u.count; ++c)
      eq[c] = _mm_cmpeq_epi8(v, _mm_set1_epi8(u.chars[c]));
    for (size_t i = 0; i < n; ++i) {
      __m128i any = _mm_setzero_si128();
      for (int c = 0; c < u.count; ++c)
        if (u.in[i][c]) any = _mm_or_si128(any, eq[c]);
      m[i] |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(any))}
              << (16 * b);
    }
  }
#else
  constexpr uint64_t ones = ~uint64_t{0} / 0xFF, low7 = ones * 0x7F;
  for (int b = 0; b < 8; ++b) {
    uint64_t w;
    std::memcpy(&w, p + 8 * b, 8);
    if constexpr (std::endian::native == std::endian::big)
      w = __builtin_bswap64(w);
    uint64_t eq[u.count];
    // The top bit of each byte equal to the character.
    for (int c = 0; c < u.count; ++c) {
      const uint64_t t = w ^ (ones * static_cast<unsigned char>(u.chars[c]));
      eq[c] = ~(((t & low7) + low7) | t | low7);
    }
    for (size_t i = 0; i < n; ++i) {
      uint64_t any = 0;
      for (int c = 0; c < u.count; ++c)
        if (u.in[i][c]) any |= eq[c];
      // The top bits gathered into the top byte, in order.
      m[i] |= ((any >> 7) * 0x0102040810204080u >> 56) << (8 * b);
    }
  }
#endif
  for (size_t i = 0; i < n; ++i) *out[i] = m[i];
}

#ifdef TARNWICK_AVX2
// marks64 for functions that target AVX2, 32 bytes a step.
template <CharSet... sets>
[[gnu::target("avx2"), gnu::always_inline]] inline void marks64_avx2(
    const Py_UCS1* p, uint64_t* const (&out)[sizeof...(sets)]) {
  constexpr auto u = text_detail::Union<sets...>::of;
  constexpr size_t n = sizeof...(sets);
  uint64_t m[n] = {};
  for (int b = 0; b < 2; ++b) {
    const __m256i v =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * b));
    __m256i eq[u.count];
    for (int c = 0; c < u.count; ++c)
      eq[c] = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(u.chars[c]));
    for (size_t i = 0; i < n; ++i) {
      __m256i any = _mm256_setzero_si256();
      for (int c = 0; c < u.count; ++c)
        if (u.in[i][c]) any = _mm256_or_si256(any, eq[c]);
      m[i] |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(any))}
              << (32 * b);
    }
  }
  for (size_t i = 0; i < n; ++i) *out[i] = m[i];
}

inline bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
#endif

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
