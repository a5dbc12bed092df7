// Bit masks of where the characters of small sets lie in 64 bytes, for
// the scanners, and the sets themselves. Needs no Python, so that the forms
// can be checked on their own (tests/simd).
#pragma once

#include <bit>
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

namespace tarnwick {

// A set of ASCII characters for find_first: those of `chars`, and every
// character below `below` except `but`. Made by any_of and controls.
struct CharSet {
  char chars[8];
  int count;
  unsigned char below;  // 0: none
  unsigned char but;

  constexpr bool contains(uint32_t c) const {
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
inline void marks64(const uint8_t* p, uint64_t* const (&out)[sizeof...(sets)]) {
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
    const uint8_t* p, uint64_t* const (&out)[sizeof...(sets)]) {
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
}  // namespace tarnwick
