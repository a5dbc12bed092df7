// Where the characters of small sets lie in text: the first of a set from a
// position (find_first), and bit masks of several sets over 64 bytes
// (marks64). Needs no Python, so that the forms can be checked on their own
// (tests/simd).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Every compiler-specific construct of the sources is here, each behind a
// test with a portable branch: GCC and clang get the hints and the vector
// forms, another compiler (MSVC) the portable scan and no hints.
#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_GNU 1
#define TARNWICK_ALWAYS_INLINE [[gnu::always_inline]]
#define TARNWICK_NOINLINE [[gnu::noinline]]
#define TARNWICK_UNROLL_8 _Pragma("GCC unroll 8")
// A function, or a lambda, compiled for an instruction set that only some
// CPUs of the target have: called only after the matching cpu_has check.
#define TARNWICK_TARGET(isa) [[gnu::target(isa)]]
#define TARNWICK_LAMBDA_TARGET(isa) __attribute__((target(isa)))
#else
#define TARNWICK_ALWAYS_INLINE
#define TARNWICK_NOINLINE
#define TARNWICK_UNROLL_8
#endif

// The vector forms need SSE2 or NEON; TARNWICK_PORTABLE (a build option)
// keeps to the portable ones, which every CPU runs.
#if defined(__SSE2__) && defined(TARNWICK_GNU) && !defined(TARNWICK_PORTABLE)
#define TARNWICK_SSE2 1
#include <emmintrin.h>
#endif
// AVX2 only in functions that ask for it, run where the CPU has it;
// TARNWICK_NO_AVX2 keeps to SSE2, for testing that form.
#if defined(TARNWICK_SSE2) && defined(__x86_64__) && !defined(TARNWICK_NO_AVX2)
#define TARNWICK_AVX2 1
#include <immintrin.h>
#endif
// SSSE3's byte shuffles for the decoder's wide forms, likewise chosen at run
// time.
#if defined(TARNWICK_SSE2) && defined(__x86_64__)
#define TARNWICK_SSSE3 1
#include <tmmintrin.h>
#endif
// NEON as AArch64 has it (pairwise adds of full vectors), little-endian, as
// the steps from bytes to bits take the lanes.
#if defined(__aarch64__) && defined(__ARM_NEON) && defined(TARNWICK_GNU) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && !defined(TARNWICK_PORTABLE)
#define TARNWICK_NEON 1
#include <arm_neon.h>
#endif

namespace tarnwick {

// The classifier's unit: 64 bytes, one bit each in a word.
constexpr size_t chunk = 64;

// The bytes of w in the other order.
constexpr uint64_t byte_swap64(uint64_t w) {
#ifdef TARNWICK_GNU
  return __builtin_bswap64(w);
#else
  w = w >> 32 | w << 32;
  w = (w & 0xFFFF0000FFFF0000u) >> 16 | (w & 0x0000FFFF0000FFFFu) << 16;
  return (w & 0xFF00FF00FF00FF00u) >> 8 | (w & 0x00FF00FF00FF00FFu) << 8;
#endif
}

// A set of ASCII characters for find_first: those of `chars`, and every
// character below `below` except `but`. Made by any_of and controls.
struct CharSet {
  char chars[8];
  int count;
  unsigned char below;  // 0: none
  unsigned char but;

  // Whether every character of `chars` is ASCII.
  constexpr bool ascii() const {
    for (int k = 0; k < count; ++k)
      if (static_cast<unsigned char>(chars[k]) >= 0x80) return false;
    return true;
  }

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
  if constexpr (set.below == 0 && set.ascii()) {
    // Only a byte whose top bit is clear can be one of the characters, and
    // it is one when its low seven bits are: those bits XOR the
    // character's, plus 0x7F, keep the top bit clear exactly when they are
    // equal, and carry out of no byte. Three operations a character.
    const W low = w & low7;
    W none = static_cast<W>(~W{0});
    for (int k = 0; k < set.count; ++k)
      none &= (low ^ (ones * static_cast<unsigned char>(set.chars[k]))) + low7;
    return static_cast<W>(~(w | none) & highs);
  }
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
inline W load_mask(const uint8_t* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return word_mask<set>(w);
}

#ifdef TARNWICK_SSE2
// One bit per byte of the block where the byte is in the set.
template <CharSet set>
inline uint32_t block_mask(const uint8_t* p) {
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
constexpr int block_bits = 1;  // of block_mask, for each byte
#elif defined(TARNWICK_NEON)
// Four bits per byte of the block (bits 4k to 4k+3 for byte k) where the
// byte is in the set: NEON has no one-bit movemask, and narrowing each
// 16-bit lane by a shift of four keeps a nibble of each byte.
template <CharSet set>
inline uint64_t block_mask(const uint8_t* p) {
  const uint8x16_t v = vld1q_u8(p);
  uint8x16_t m = vdupq_n_u8(0);
  for (int k = 0; k < set.count; ++k)
    m = vorrq_u8(m,
                 vceqq_u8(v, vdupq_n_u8(static_cast<uint8_t>(set.chars[k]))));
  if constexpr (set.below != 0) {
    const uint8x16_t below = vcltq_u8(v, vdupq_n_u8(set.below));
    m = vorrq_u8(m, vbicq_u8(below, vceqq_u8(v, vdupq_n_u8(set.but))));
  }
  const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(m), 4);
  return vget_lane_u64(vreinterpret_u64_u8(nibbles), 0);
}
constexpr int block_bits = 4;
#endif

}  // namespace text_detail

// The first position in [pos, end) whose character is in `set`, or end.
// One-byte text is read 16 bytes a block with SSE2 or NEON, else a word
// at a time.
template <CharSet set, typename CharT>
inline size_t find_first(const CharT* s, size_t pos, size_t end) {
  using namespace text_detail;
  if constexpr (sizeof(CharT) == 1) {
#if defined(TARNWICK_SSE2) || defined(TARNWICK_NEON)
    const auto first = [](auto m) {
      return static_cast<size_t>(std::countr_zero(m)) / block_bits;
    };
    if (end - pos >= 16) {
      for (; end - pos >= 16; pos += 16)
        if (const auto m = block_mask<set>(s + pos)) return pos + first(m);
      if (pos == end) return end;
      // The last block ends at `end` and repeats bytes already read.
      const size_t last = end - 16;
      const auto m = block_mask<set>(s + last) >> (block_bits * (pos - last));
      return m ? pos + first(m) : end;
    }
#else
    // After a first word (the character is often near), three words a
    // step, tested at once: the loop's own instructions weigh as much as a
    // word's.
    if (end - pos >= 32) {
      if (const uint64_t m = load_mask<set, uint64_t>(s + pos))
        return pos + first_marked(m);
      const size_t last = end - 24;
      for (pos += 8; pos <= last; pos += 24) {
        uint64_t m[3];
        for (int k = 0; k < 3; ++k)
          m[k] = load_mask<set, uint64_t>(s + pos + 8 * k);
        if (m[0] | m[1] | m[2]) {
          int k = 0;
          while (!m[k]) ++k;
          return pos + 8 * k + first_marked(m[k]);
        }
      }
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
// Eight bytes a word, for CPUs without the vector forms. Only the first
// `words` words are read, for a short last chunk: the bytes after them get
// no bits.
template <CharSet... sets>
inline void marks64_words(const uint8_t* p,
                          uint64_t* const (&out)[sizeof...(sets)],
                          int words = 8) {
  constexpr auto u = text_detail::Union<sets...>::of;
  constexpr size_t n = sizeof...(sets);
  static_assert(
      [] {
        for (char c : text_detail::Union<sets...>::of.chars)
          if (static_cast<unsigned char>(c) >= 0x80) return false;
        return true;
      }(),
      "ASCII characters only");
  constexpr uint64_t ones = ~uint64_t{0} / 0xFF, low7 = ones * 0x7F,
                     highs = ones * 0x80;
  uint64_t m[n] = {};
  TARNWICK_UNROLL_8
  for (int b = 0; b < 8 && b < words; ++b) {
    uint64_t w;
    std::memcpy(&w, p + 8 * b, 8);
    if constexpr (std::endian::native == std::endian::big) w = byte_swap64(w);
    // Every character of the sets is below 0x80, so only a byte whose top
    // bit is clear can be one, and it is one when its low seven bits are.
    // Those bits XOR the character's, plus 0x7F, keep the top bit clear
    // exactly when they are equal, and carry out of no byte.
    const uint64_t low = w & low7, ascii = highs & ~w;
    uint64_t differs[u.count];
    uint64_t none = ~uint64_t{0};
    for (int c = 0; c < u.count; ++c) {
      differs[c] =
          (low ^ (ones * static_cast<unsigned char>(u.chars[c]))) + low7;
      none &= differs[c];
    }
    // Most words of a header hold none of the characters.
    if (!(ascii & ~none)) continue;
    for (size_t i = 0; i < n; ++i) {
      uint64_t not_in = ~uint64_t{0};
      for (int c = 0; c < u.count; ++c)
        if (u.in[i][c]) not_in &= differs[c];
      const uint64_t hits = ascii & ~not_in;  // byte j's at bit 8j+7
      // Byte j's bit times bit 7(7-j) lands at 56+j; no other product
      // reaches the top byte, nor do any two share a bit.
      m[i] |= (hits * 0x0002040810204081u) >> 56 << (8 * b);
    }
  }
  for (size_t i = 0; i < n; ++i) *out[i] = m[i];
}

#if defined(TARNWICK_SSE2) || defined(TARNWICK_NEON)
namespace text_detail {

// W bytes, as the compiler's generic vectors: the operators compile to the
// instructions of whatever function the code is inlined into, so one body
// serves SSE2, AVX2 and NEON.
template <size_t W>
struct Bytes {
  using V [[gnu::vector_size(W)]] = signed char;
  using Lanes [[gnu::vector_size(W)]] = long long;
};
template <size_t W>
using Vec = typename Bytes<W>::V;
template <size_t W>
using Lanes = typename Bytes<W>::Lanes;

// For each set, the bytes of the 64 at p that are in it (all ones, others
// zero), W bytes a vector.
template <size_t W, CharSet... sets>
TARNWICK_ALWAYS_INLINE inline void match64(
    const uint8_t* p, Vec<W> (&any)[sizeof...(sets)][64 / W]) {
  constexpr auto u = Union<sets...>::of;
  for (size_t s = 0; s < 64 / W; ++s) {
    Vec<W> v;
    std::memcpy(&v, p + W * s, W);
    // The comparisons as plain lanes: ORs of GCC's truth vectors become
    // selects, two instructions each.
    Lanes<W> eq[u.count];
    for (int c = 0; c < u.count; ++c)
      eq[c] = (Lanes<W>)(v == static_cast<signed char>(u.chars[c]));
    for (size_t i = 0; i < sizeof...(sets); ++i) {
      Lanes<W> a = {};
      for (int c = 0; c < u.count; ++c)
        if (u.in[i][c]) a |= eq[c];
      any[i][s] = (Vec<W>)a;
    }
  }
}

// One bit per byte of the 64 that match64 gave for one set.
inline uint64_t bits64(const Vec<16> (&any)[4]) {
#ifdef TARNWICK_SSE2
  uint64_t m = 0;
  for (int s = 0; s < 4; ++s)
    m |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8((__m128i)any[s]))}
         << (16 * s);
  return m;
#else
  // Each byte keeps its bit of the byte it goes to; three rounds of
  // pairwise adds sum each eight into one.
  const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128,
                              1, 2, 4, 8, 16, 32, 64, 128};
  uint8x16_t t[4];
  for (int s = 0; s < 4; ++s) t[s] = vandq_u8((uint8x16_t)any[s], weights);
  const uint8x16_t sum =
      vpaddq_u8(vpaddq_u8(t[0], t[1]), vpaddq_u8(t[2], t[3]));
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(sum, sum)), 0);
#endif
}

}  // namespace text_detail
#endif

// Whether marks64 is the word form, which costs up to eight instructions a
// character (every word holding a character of some set), where a search
// of one set (find_first) costs about two.
#if defined(TARNWICK_SSE2) || defined(TARNWICK_NEON)
constexpr bool marks64_in_words = false;
#else
constexpr bool marks64_in_words = true;
#endif

// marks64_words's masks, 16 bytes a step with SSE2 or NEON. The bytes
// after the first `words` words are in none of the sets: the word form
// leaves them unread, the vector forms read all 64.
template <CharSet... sets>
inline void marks64(const uint8_t* p, uint64_t* const (&out)[sizeof...(sets)],
                    [[maybe_unused]] int words = 8) {
#if defined(TARNWICK_SSE2) || defined(TARNWICK_NEON)
  text_detail::Vec<16> any[sizeof...(sets)][4];
  text_detail::match64<16, sets...>(p, any);
  for (size_t i = 0; i < sizeof...(sets); ++i)
    *out[i] = text_detail::bits64(any[i]);
#else
  marks64_words<sets...>(p, out, words);
#endif
}

#ifdef TARNWICK_AVX2
// marks64 for functions that target AVX2, 32 bytes a step.
template <CharSet... sets>
TARNWICK_TARGET("avx2")
TARNWICK_ALWAYS_INLINE
    inline void marks64_avx2(const uint8_t* p,
                             uint64_t* const (&out)[sizeof...(sets)]) {
  text_detail::Vec<32> any[sizeof...(sets)][2];
  text_detail::match64<32, sets...>(p, any);
  for (size_t i = 0; i < sizeof...(sets); ++i)
    *out[i] = uint64_t{static_cast<uint32_t>(
                  _mm256_movemask_epi8((__m256i)any[i][0]))} |
              uint64_t{static_cast<uint32_t>(
                  _mm256_movemask_epi8((__m256i)any[i][1]))}
                  << 32;
}

inline bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
#endif
#ifdef TARNWICK_SSSE3
inline bool cpu_has_ssse3() { return __builtin_cpu_supports("ssse3"); }
#endif

namespace text_detail {

#ifdef TARNWICK_SSE2
// marks64's masks of the n bytes at p, 16 <= n < 64, read in place 16 at a
// time, the last 16 ending at n.
template <CharSet... sets>
inline void marks_in_place(const uint8_t* p, size_t n,
                           uint64_t* const (&to)[sizeof...(sets)]) {
  uint64_t m[sizeof...(sets)] = {};
  const auto block = [&](size_t at) {
    size_t i = 0;
    ((m[i++] |= uint64_t{block_mask<sets>(p + at)} << at), ...);
  };
  size_t at = 0;
  for (; at + 16 <= n; at += 16) block(at);
  // Bytes read twice get the same bits twice.
  if (at < n) block(n - 16);
  for (size_t i = 0; i < sizeof...(sets); ++i) *to[i] = m[i];
}
#endif

// Calls mark(q, to) for each 64 bytes of the n at p, to[i] being where
// the kth chunk's masks go (out[i] + k). A short last chunk is read as
// the 64 bytes that end at n, its bits then moved down, and a text shorter
// than a chunk from a copy padded with zeros, which are in none of the
// sets: a copy just written and read back at once stalls the loads until
// it is stored, so marks64_span reads what it can in place first.
template <CharSet... sets, typename Mark>
TARNWICK_ALWAYS_INLINE inline void each_chunk(
    const uint8_t* p, size_t n, uint64_t* const (&out)[sizeof...(sets)],
    Mark&& mark) {
  constexpr size_t count = sizeof...(sets);
  uint64_t* to[count];
  const size_t full = n / chunk, rest = n % chunk;
  for (size_t k = 0; k < full; ++k) {
    for (size_t i = 0; i < count; ++i) to[i] = out[i] + k;
    mark(p + chunk * k, to);
  }
  if (!rest) return;
  for (size_t i = 0; i < count; ++i) to[i] = out[i] + full;
  if (full) {
    mark(p + n - chunk, to);
    for (size_t i = 0; i < count; ++i) *to[i] >>= chunk - rest;
    return;
  }
  uint8_t tail[chunk] = {};
  std::memcpy(tail, p, n);
  mark(tail, to);
}

#ifdef TARNWICK_AVX2
template <CharSet... sets>
TARNWICK_TARGET("avx2")
void marks64_span_avx2(const uint8_t* p, size_t n,
                       uint64_t* const (&out)[sizeof...(sets)]) {
  each_chunk<sets...>(
      p, n, out,
      [](const uint8_t* q, uint64_t* const(&to)[sizeof...(sets)])
          TARNWICK_LAMBDA_TARGET("avx2") { marks64_avx2<sets...>(q, to); });
}
#endif

}  // namespace text_detail

// For each set, the marks64 masks of the n characters at s, one word for
// each 64 of them (out[i][k] for s[64k:64k+64]), the characters past n in
// none of the sets. One-byte text by the block classifier, AVX2 where the
// CPU has it; wider text a character at a time.
template <CharSet... sets, typename CharT>
TARNWICK_ALWAYS_INLINE inline void marks64_span(
    const CharT* s, size_t n, uint64_t* const (&out)[sizeof...(sets)]) {
  using namespace text_detail;
  constexpr size_t count = sizeof...(sets);
  if constexpr (sizeof(CharT) == 1) {
#ifdef TARNWICK_SSE2
    // Short headers are common: theirs is read 16 bytes at a time, which
    // needs neither a copy nor the AVX2 function's frame.
    if (n >= 16 && n < chunk) return marks_in_place<sets...>(s, n, out);
#endif
#ifdef TARNWICK_AVX2
    if (cpu_has_avx2()) return marks64_span_avx2<sets...>(s, n, out);
#endif
    each_chunk<sets...>(s, n, out,
                        [](const uint8_t* q, uint64_t* const(&to)[count]) {
                          marks64<sets...>(q, to);
                        });
  } else {
    for (size_t k = 0; chunk * k < n; ++k) {
      const size_t base = chunk * k, end = n - base < chunk ? n - base : chunk;
      uint64_t m[count] = {};
      for (size_t j = 0; j < end; ++j) {
        size_t i = 0;
        ((m[i++] |= uint64_t{in_set<sets>(s[base + j])} << j), ...);
      }
      for (size_t i = 0; i < count; ++i) out[i][k] = m[i];
    }
  }
}

}  // namespace tarnwick
