// Where the escapes of cookie values lie, and the wide forms of their
// decoding: percent signs and backslashes (escapes), the first of them in
// a header's escape masks (next_escape), and the SSSE3 forms that decode
// one-byte text 16 escapes or 16 bytes a step, chosen per value (form_at).
// Needs no Python, so that the forms can be checked on their own
// (tests/simd); unquote.cpp's scalar decoder defines the decoding, and each
// wide form stops, for it, at the first escape it does not take.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "module/marks.h"

namespace tarnwick {

// The characters that decoding acts on, and that tell a value with one.
constexpr CharSet escapes = any_of("%\\");

// The first position in [from, stop) whose bit is set in marks (bit k of
// marks[j] for position chunk * j + k), or stop; from < stop.
TARNWICK_ALWAYS_INLINE inline size_t next_escape(const uint64_t* marks,
                                                 size_t from, size_t stop) {
  size_t k = from / chunk;
  uint64_t bits = marks[k] & (~uint64_t{0} << (from % chunk));
  while (!bits) {
    if (chunk * ++k >= stop) return stop;
    bits = marks[k];
  }
  const size_t at = chunk * k + static_cast<size_t>(std::countr_zero(bits));
  return at < stop ? at : stop;
}

// The decoder's forms: `scalar` everywhere; on one-byte text where the CPU
// has SSSE3, `blocks` for long runs of escapes, `windows` for text mixed
// with them.
enum class Form { scalar, blocks, windows };

#ifdef TARNWICK_SSSE3
// One step of the blocks form: 16 escapes of three bytes.
constexpr size_t escape_block = 48;
// The thresholds below were measured with each form forced on one build
// (unquote of one value, CPython 3.12 on this project's x86-64 machine,
// time and callgrind instructions a call).
//
// Values shorter than this from their first escape take the scalar form:
// below it the wide forms gain only on values nearly all escapes, and the
// choice itself is not free.
constexpr size_t wide_form_min = 96;
// A value whose first this many escapes are adjacent takes the blocks form,
// which is the fastest only while the run lasts ("%41" * 200: 97 ns, 153
// scalar, 160 windows). Eight adjacent ones chose it before, and a value
// that opens with a short run and goes on mixed lost to windows (8 escapes
// then 400 bytes with one in ten: 244 ns in blocks, 132 in windows; 16
// then 220: 148 and 105). The run is sampled: its first eight escapes and
// its sixteenth and last.
constexpr size_t blocks_opening = 24;
// An ASCII value at least this long, with this many percent signs or more
// in the 32 bytes from its first escape, takes the windows form. Windows is
// faster in time from 96 bytes on mixed text with one escape in eight or
// more (128 bytes: 85 ns against 100), but below 256 it can run more
// instructions than the scalar form on real values (a 224-byte
// percent-encoded JSON: 2,660 against 2,360, for 92 ns against 96), so it
// starts at 256. From there four signs in 32 pay in both (512 bytes: 147 ns
// against 257, 4,160 instructions against 4,560); six were asked before.
constexpr size_t windows_min = 256;
constexpr int windows_signs = 4;
static_assert(3 * blocks_opening <= wide_form_min);

// Whether a whole step of the blocks form lies at s[i]: its first, middle
// and last escapes in place.
inline bool block_at(const uint8_t* s, size_t i, size_t end) {
  return end - i >= escape_block && s[i] == '%' &&
         s[i + escape_block / 2] == '%' && s[i + escape_block - 3] == '%';
}
// The bytes of three 16-byte blocks (48 bytes, 16 escapes of three) that
// sit at 3k + r, k from 0 to 15: indices for each block's shuffle, 0x80
// (zero) where the byte is in another block.
struct Gather {
  uint8_t index[3][3][16];  // [r][block][k]
};
constexpr Gather make_gather() {
  Gather g = {};
  for (int r = 0; r < 3; ++r)
    for (int b = 0; b < 3; ++b)
      for (int k = 0; k < 16; ++k) {
        const int at = 3 * k + r - 16 * b;
        g.index[r][b][k] = at >= 0 && at < 16 ? static_cast<uint8_t>(at) : 0x80;
      }
  return g;
}
constexpr Gather gather = make_gather();

TARNWICK_TARGET("ssse3")
inline __m128i gather_at(int r, __m128i a, __m128i b, __m128i c) {
  auto index = [&](int block) {
    return _mm_loadu_si128(
        reinterpret_cast<const __m128i*>(gather.index[r][block]));
  };
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, index(0)),
                                   _mm_shuffle_epi8(b, index(1))),
                      _mm_shuffle_epi8(c, index(2)));
}

// The value of each byte as a hex digit, and where it is one (0xFF). Only
// the digits themselves: whitespace is left to the scalar path.
TARNWICK_TARGET("ssse3") inline __m128i hex_values(__m128i x, __m128i& ok) {
  const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const __m128i l =
      _mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(l, _mm_set1_epi8(5)), l);
  ok = _mm_or_si128(digit, letter);
  return _mm_or_si128(
      _mm_and_si128(digit, d),
      _mm_and_si128(letter, _mm_add_epi8(l, _mm_set1_epi8(10))));
}

// Decodes the run of percent escapes at s[i] (one-byte text, into one-byte
// characters at to[o]) while a block of 48 bytes remains: 16 escapes a step
// whose bytes are ASCII, or eight two-byte UTF-8 characters below U+0100. Stops
// at the first escape it does not take, for the scalar path, which defines
// the decoding; returns where, and the output length. Each step writes 16
// bytes, which the room holds: the output never runs ahead of the input,
// and 48 bytes of input remain.
struct Blocks {
  size_t i, o;
  bool wide;  // whether a character above U+007F was written
};
TARNWICK_TARGET("ssse3")
TARNWICK_NOINLINE inline Blocks escape_blocks(const uint8_t* s, size_t i,
                                              size_t end, uint8_t* to,
                                              size_t o) {
  bool wide = false;
  while (end - i >= escape_block) {
    auto load = [&](size_t at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    };
    const __m128i a = load(i), b = load(i + 16), c = load(i + 32);
    __m128i high_ok, low_ok;
    const __m128i high = hex_values(gather_at(1, a, b, c), high_ok);
    const __m128i low = hex_values(gather_at(2, a, b, c), low_ok);
    const __m128i ok = _mm_and_si128(
        _mm_and_si128(high_ok, low_ok),
        _mm_cmpeq_epi8(gather_at(0, a, b, c), _mm_set1_epi8('%')));
    // Digits are below 16, so the shift keeps to each byte.
    const __m128i bytes = _mm_or_si128(_mm_slli_epi16(high, 4), low);
    const unsigned taken = static_cast<unsigned>(_mm_movemask_epi8(ok));
    const unsigned ascii = taken &
                           ~static_cast<unsigned>(_mm_movemask_epi8(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + o), bytes);
    // A whole step moves on by constants, so that the next step's loads
    // need not wait for this one's result.
    if (ascii == 0xFFFF) {
      o += 16;
      i += escape_block;
      continue;
    }
    if (const unsigned n = std::countr_one(ascii)) {
      o += n;
      i += 3 * n;
      if (s[i] == '%') continue;
      break;
    }
    // Lead bytes 0xC2 and 0xC3, each followed by a continuation byte.
    const __m128i pair = _mm_and_si128(
        _mm_cmpeq_epi16(_mm_and_si128(bytes, _mm_set1_epi16(0xC0FE)),
                        _mm_set1_epi16(static_cast<short>(0x80C2))),
        _mm_cmpeq_epi16(ok, _mm_set1_epi16(-1)));
    const unsigned n =
        std::countr_one(static_cast<unsigned>(_mm_movemask_epi8(pair))) / 2;
    if (!n) break;
    const __m128i cp = _mm_or_si128(
        _mm_slli_epi16(_mm_and_si128(bytes, _mm_set1_epi16(0x1F)), 6),
        _mm_and_si128(_mm_srli_epi16(bytes, 8), _mm_set1_epi16(0x3F)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + o),
                     _mm_packus_epi16(cp, cp));
    wide = true;
    if (n == 8) {
      o += 8;
      i += escape_block;
      continue;
    }
    o += n;
    i += 6 * n;
    if (s[i] != '%') break;
  }
  return {i, o, wide};
}

// Shuffle indices that move the bytes of an 8-byte half whose bits are set
// in the mask to its front, in order, 0x80 (zero) after them, for the low
// half and the high; and how many they are (not every CPU with SSSE3
// counts bits).
struct Compaction {
  uint8_t low[256][8];
  uint8_t high[256][8];
  uint8_t count[256];
};
constexpr Compaction make_compaction() {
  Compaction t = {};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int b = 0; b < 8; ++b)
      if (m >> b & 1) {
        t.low[m][n] = static_cast<uint8_t>(b);
        t.high[m][n++] = static_cast<uint8_t>(b + 8);
      }
    t.count[m] = static_cast<uint8_t>(n);
    for (; n < 8; ++n) t.low[m][n] = t.high[m][n] = 0x80;
  }
  return t;
}
constexpr Compaction compaction = make_compaction();

// A block of 16 bytes, its classes as the AND of one entry for each
// nibble (0x80 a digit 0 to 7, 0x40 any digit, 0x20 a letter a to f of
// either case), and its bytes' values as hex digits.
struct Block {
  __m128i x, kind, value;
};
TARNWICK_TARGET("ssse3") inline Block read_block(const uint8_t* at) {
  const __m128i by_low = _mm_setr_epi8(-0x40, -0x20, -0x20, -0x20, -0x20, -0x20,
                                       -0x20, -0x40, 0x40, 0x40, 0, 0, 0, 0, 0,
                                       0);
  const __m128i by_high =
      _mm_setr_epi8(0, 0, 0, -0x40, 0x20, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  // What a letter's low nibble lacks of its value.
  const __m128i letter_add =
      _mm_setr_epi8(0, 0, 0, 0, 9, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i low = _mm_and_si128(x, nibble);
  const __m128i top = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
  return {x,
          _mm_and_si128(_mm_shuffle_epi8(by_low, low),
                        _mm_shuffle_epi8(by_high, top)),
          _mm_add_epi8(low, _mm_shuffle_epi8(letter_add, top))};
}

// Stores the bytes of `text` whose bits are set in `keep` at `to`, in
// order, writing 16 bytes; returns how many they are.
TARNWICK_TARGET("ssse3")
inline unsigned store_kept(uint8_t* to, __m128i text, unsigned keep) {
  auto half = [](const uint8_t* index) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(index));
  };
  const __m128i packed = _mm_shuffle_epi8(
      text, _mm_unpacklo_epi64(half(compaction.low[keep & 0xFF]),
                               half(compaction.high[keep >> 8])));
  const unsigned first = compaction.count[keep & 0xFF];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to), packed);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to + first),
                   _mm_unpackhi_epi64(packed, packed));
  return first + compaction.count[keep >> 8];
}

// Decodes ASCII text mixed with percent escapes of ASCII bytes from s[i]
// (into one-byte characters at to[o]), in blocks of 16 bytes while the
// next block is there too: an escape near a block's end takes its digits
// from the next. A block is taken up to its first backslash, or escape
// that is not two hex digits giving a byte below 0x80, where this stops,
// for the scalar path, which defines the decoding. Stores are of 16 bytes,
// which the room holds: the output never runs ahead of the input, and 32
// bytes of input remain. Returns where it stopped, between escapes, and
// the output length.
struct Windows {
  size_t i, o;
};
TARNWICK_TARGET("ssse3")
TARNWICK_NOINLINE inline Windows escape_windows(const uint8_t* s, size_t i,
                                                size_t end, uint8_t* to,
                                                size_t o) {
  if (end - i < 32) return {i, o};
  const size_t last = end - 32;  // the last start with a block after it
  Block b = read_block(s + i);
  unsigned carry = 0;  // digits of the last block's escapes in this one
  for (;;) {
    const Block next = read_block(s + i + 16);
    // Bit 7 where the next byte is a digit 0 to 7 and the one after a hex
    // digit (a class of 0x20 or more, which the sum carries into bit 7):
    // an escape there gives a byte below 0x80.
    const __m128i hex_after = _mm_adds_epu8(
        _mm_alignr_epi8(next.kind, b.kind, 2), _mm_set1_epi8(0x60));
    const unsigned ok = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_alignr_epi8(next.kind, b.kind, 1), hex_after)));
    const __m128i percent = _mm_cmpeq_epi8(b.x, _mm_set1_epi8('%'));
    const unsigned signs = static_cast<unsigned>(_mm_movemask_epi8(percent));
    const unsigned stop = (signs & ~ok) |
                          static_cast<unsigned>(_mm_movemask_epi8(
                              _mm_cmpeq_epi8(b.x, _mm_set1_epi8('\\'))));
    const unsigned digits = signs << 1 | signs << 2;
    const unsigned keep = ~(digits | carry);
    // Each escape's byte in place of its percent sign. The shift moves no
    // bits into it from its neighbour, the sign's own value, 5.
    const __m128i bytes =
        _mm_or_si128(_mm_slli_epi16(_mm_alignr_epi8(next.value, b.value, 1), 4),
                     _mm_alignr_epi8(next.value, b.value, 2));
    const __m128i text = _mm_or_si128(_mm_and_si128(percent, bytes),
                                      _mm_andnot_si128(percent, b.x));
    if (stop) {
      // Up to the first stop.
      o += store_kept(to + o, text, keep & ((stop & (0 - stop)) - 1));
      return {i + static_cast<size_t>(std::countr_zero(stop)), o};
    }
    o += store_kept(to + o, text, keep & 0xFFFF);
    carry = digits >> 16;
    i += 16;
    if (i > last) break;
    b = next;
  }
  // Past the digits that the last escape took from the next block.
  return {i + (carry & 1) + (carry >> 1), o};
}

// The form for the value at s[first:end] on a CPU that has SSSE3: blocks
// for one that opens with a run of escapes long enough for them, windows
// for an ASCII one dense enough with escapes in the 32 bytes from its first.
// Other values take the scalar form, which decodes short runs and sparse
// escapes faster.
inline Form form_at(const uint8_t* s, size_t first, size_t end, bool ascii) {
  if (end - first < wide_form_min) return Form::scalar;
  // The first blocks_opening escapes adjacent, sampled: the first eight and
  // the sixteenth and last.
  bool run = s[first + 3 * (blocks_opening - 1)] == '%' &&
             s[first + 3 * 15] == '%';
  for (size_t k = 3; k < 3 * 8 && run; k += 3) run = s[first + k] == '%';
  if (!run) {
    if (!ascii || end - first < windows_min) return Form::scalar;
    auto signs = [&](size_t at) {
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)),
          _mm_set1_epi8('%'))));
    };
    if (std::popcount(signs(first) | signs(first + 16) << 16) < windows_signs)
      return Form::scalar;
  }
  if (!cpu_has_ssse3()) return Form::scalar;
  return run ? Form::blocks : Form::windows;
}
#endif

}  // namespace tarnwick
