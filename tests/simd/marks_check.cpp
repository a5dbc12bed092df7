// Every form of marks64 that the target compiles (SSE2, AVX2 where the CPU
// has it, NEON, and the word form), checked against a byte-at-a-time
// reference: random bytes, every byte value at every position over
// several backgrounds, and the sets' characters side by side across each
// word and vector edge; find_first, in the form the target compiles, from
// every position to every end of random text; next_escape over masks; and
// the decoder's wide forms (SSSE3) against an escape-at-a-time reference.
// Prints the forms checked; exits 1 after the differences.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "module/escapes.h"
#include "module/marks.h"

namespace {

using tarnwick::any_of;
using tarnwick::CharSet;

// The sets that the header parser classifies with.
constexpr CharSet quoted = any_of("\"\\"), value = any_of("\"\\;,"),
                  name = any_of("\"\\;,="), percents = any_of("%"),
                  escapes = any_of("%\\");
// The ends of the range the word form takes, and characters whose low
// seven bits a byte above 0x7F shares.
constexpr CharSet zero = any_of("\0"), del = any_of("\x7f"),
                  ends = any_of("\x01\x7e"), letters = any_of("A@a");

template <CharSet... sets>
struct Group {
  static constexpr size_t n = sizeof...(sets);
  static constexpr CharSet list[n] = {sets...};

  static void reference(const uint8_t* p, uint64_t (&m)[n]) {
    for (size_t i = 0; i < n; ++i) {
      m[i] = 0;
      for (int k = 0; k < 64; ++k)
        if (list[i].contains(p[k])) m[i] |= uint64_t{1} << k;
    }
  }
  static void words(const uint8_t* p, uint64_t (&m)[n], int words = 8) {
    with(p, m, [words](const uint8_t* q, uint64_t* const(&out)[n]) {
      tarnwick::marks64_words<sets...>(q, out, words);
    });
  }
  static void vector(const uint8_t* p, uint64_t (&m)[n]) {
    with(p, m, [](const uint8_t* q, uint64_t* const(&out)[n]) {
      tarnwick::marks64<sets...>(q, out);
    });
  }
#ifdef TARNWICK_AVX2
  static void avx2(const uint8_t* p, uint64_t (&m)[n]) {
    avx2_into(p, m, std::make_index_sequence<n>());
  }
  template <size_t... i>
  TARNWICK_TARGET("avx2") static void avx2_into(const uint8_t* p,
                                                uint64_t (&m)[n],
                                                std::index_sequence<i...>) {
    tarnwick::marks64_avx2<sets...>(p, {&m[i]...});
  }
#endif

  template <typename F>
  static void with(const uint8_t* p, uint64_t (&m)[n], F f) {
    into(p, m, f, std::make_index_sequence<n>());
  }
  template <typename F, size_t... i>
  static void into(const uint8_t* p, uint64_t (&m)[n], F f,
                   std::index_sequence<i...>) {
    f(p, {&m[i]...});
  }
};

int failures = 0;

// Each form against the reference on the 64 bytes at p.
template <typename G>
void check(const uint8_t* p, const char* what) {
  uint64_t want[G::n], got[G::n];
  G::reference(p, want);
  const auto compare = [&](const char* form, uint64_t kept = ~uint64_t{0}) {
    for (size_t i = 0; i < G::n; ++i) {
      if (got[i] == (want[i] & kept)) continue;
      if (failures++ < 5) {
        std::printf("%s form, %s, set %zu: %016llx, not %016llx; bytes", form,
                    what, i, static_cast<unsigned long long>(got[i]),
                    static_cast<unsigned long long>(want[i] & kept));
        for (int k = 0; k < 64; ++k) std::printf(" %02x", p[k]);
        std::printf("\n");
      }
      return;
    }
  };
  G::words(p, got);
  compare("word");
  // Of the first words only, as for a short last chunk.
  for (int words = 1; words < 8; ++words) {
    G::words(p, got, words);
    compare("word, fewer words", ~uint64_t{0} >> (64 - 8 * words));
  }
#if defined(TARNWICK_SSE2) || defined(TARNWICK_NEON)
  G::vector(p, got);
  compare("vector");
#endif
#ifdef TARNWICK_AVX2
  if (tarnwick::cpu_has_avx2()) {
    G::avx2(p, got);
    compare("avx2");
  }
#endif
}

uint64_t state = 0x9E3779B97F4A7C15u;
uint64_t next() {  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Du;
}

template <typename G>
void check_all() {
  // The union of the group's characters, and bytes next to them.
  uint8_t chars[64], near[64];
  int count = 0;
  for (const CharSet& set : G::list)
    for (int k = 0; k < set.count; ++k) {
      const uint8_t c = static_cast<uint8_t>(set.chars[k]);
      if (std::memchr(chars, c, count)) continue;
      near[2 * count] = c ^ 1;
      near[2 * count + 1] = c ^ 0x80;
      chars[count++] = c;
    }
  std::memcpy(near + 2 * count, chars, count);
  const int nearby = 3 * count;
  alignas(64) uint8_t block[64 + 1];
  uint8_t* const p = block + 1;  // the forms read unaligned bytes
  for (int round = 0; round < 10000; ++round) {
    for (int k = 0; k < 64; ++k) {
      const uint64_t r = next();
      p[k] = r % 4 == 0 ? static_cast<uint8_t>(r >> 8)
                        : near[(r >> 8) % nearby];
    }
    check<G>(p, "random bytes");
  }
  const uint8_t backgrounds[] = {0x00, 'x', 0x7f, 0x80, 0xff};
  for (int v = 0; v < 256; ++v)
    for (int at = 0; at < 64; ++at) {
      for (const uint8_t b : backgrounds) {
        std::memset(p, b, 64);
        p[at] = static_cast<uint8_t>(v);
        check<G>(p, "one byte value");
      }
      for (int k = 0; k < count; ++k) {
        std::memset(p, chars[k], 64);
        p[at] = static_cast<uint8_t>(v);
        check<G>(p, "one byte among the characters");
      }
    }
  // Two characters side by side across each edge of 8 bytes.
  for (int edge = 0; edge <= 64; edge += 8)
    for (int a = 0; a < nearby; ++a)
      for (int b = 0; b < nearby; ++b) {
        std::memset(p, ' ', 64);
        if (edge > 0) p[edge - 1] = near[a];
        if (edge < 64) p[edge] = near[b];
        check<G>(p, "characters at an edge");
      }
}

// find_first<set> from every position to every end of the n bytes at s.
template <CharSet set>
void check_find(const uint8_t* s, size_t n) {
  for (size_t pos = 0; pos <= n; ++pos)
    for (size_t end = pos; end <= n; ++end) {
      size_t want = pos;
      while (want < end && !set.contains(s[want])) ++want;
      const size_t got = tarnwick::find_first<set>(s, pos, end);
      if (got != want && failures++ < 5)
        std::printf("find_first from %zu to %zu of %zu bytes: %zu, not %zu\n",
                    pos, end, n, got, want);
    }
}

// Text of the set's characters, bytes next to them and others; the
// characters rare in some texts, so that long runs hold none.
template <CharSet set>
void check_find_all() {
  uint8_t chars[] = {0x00, 0x1f, 0x20, 0x7f, 0x80, 0xff, 'a', 'z'};
  uint8_t text[80];
  for (int round = 0; round < 400; ++round) {
    const uint64_t rare = 1 + next() % 32;
    for (uint8_t& c : text) {
      const uint64_t r = next();
      if (r % rare != 0)
        c = chars[(r >> 8) % std::size(chars)];
      else if (set.count > 0 && (r >> 8) % 2 == 0)
        c = static_cast<uint8_t>(set.chars[(r >> 16) % set.count]);
      else
        c = static_cast<uint8_t>(r >> 16);
    }
    check_find<set>(text, sizeof text);
  }
}

// next_escape from every position to every stop of random masks, sparse
// and dense.
void check_next_escape() {
  uint64_t marks[4];
  for (int round = 0; round < 200; ++round) {
    for (uint64_t& m : marks) {
      m = next();
      for (int thin = round % 4; thin > 0; --thin) m &= next();
      if (next() % 3 == 0) m = 0;
    }
    for (size_t from = 0; from < 256; ++from)
      for (size_t stop = from + 1; stop <= 256; ++stop) {
        size_t want = from;
        while (want < stop && !(marks[want / 64] >> (want % 64) & 1)) ++want;
        const size_t got = tarnwick::next_escape(marks, from, stop);
        if (got != want && failures++ < 5)
          std::printf("next_escape from %zu to %zu: %zu, not %zu\n", from,
                      stop, got, want);
      }
  }
}

#ifdef TARNWICK_SSSE3
int hex(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}
// The byte of the escape at s[k], or -1.
int escape(const uint8_t* s, size_t k, size_t end) {
  if (end - k < 3 || s[k] != '%' || hex(s[k + 1]) < 0 || hex(s[k + 2]) < 0)
    return -1;
  return hex(s[k + 1]) << 4 | hex(s[k + 2]);
}

// What a wide form may have taken of s[i:j], decoded escape at a time: the
// windows form ASCII text and escapes of ASCII bytes; the blocks form only
// escapes, of ASCII bytes or two-byte characters below U+0100. Whether
// s[i:j] is such text, and its decoding in `out`.
bool reference(bool blocks, const uint8_t* s, size_t i, size_t j, size_t end,
               uint8_t* out, size_t& o) {
  o = 0;
  for (size_t k = i; k < j;) {
    const int b = escape(s, k, end);
    if (b >= 0 && b < 0x80) {
      out[o++] = static_cast<uint8_t>(b);
      k += 3;
    } else if (blocks && (b == 0xC2 || b == 0xC3) &&
               escape(s, k + 3, end) >> 6 == 2) {
      out[o++] = static_cast<uint8_t>((b & 0x1F) << 6 |
                                      (escape(s, k + 3, end) & 0x3F));
      k += 6;
    } else if (!blocks && s[k] != '%' && s[k] != '\\' && s[k] < 0x80) {
      out[o++] = s[k++];
    } else {
      return false;
    }
  }
  return true;
}

// Each wide form on random text from its first escape: what it took is
// text of its kind, decoded as the reference decodes it, and text made only
// of what it takes is taken to within a step of the end.
void check_wide_forms() {
  // What each form takes, then what it stops at.
  const char* takes[2][7] = {{"%41", "%7e", "%7F", "%2C", "a", "Z", "="},
                             {"%41", "%7e", "%7F", "%2C", "%C3%A9", "%c2%80",
                              "%C3%BF"}};
  const char* stops[] = {"%80", "%zz", "%4", "% 4", "\\", "%E2%82%AC",
                         "%C3%41", "%C0%80", "%C4%80", "%%", "%0", "a",
                         "%C3%A9"};
  uint8_t s[600], got[700], want[700];
  for (int round = 0; round < 20000; ++round) {
    const bool blocks = round % 2 == 0;
    // Clean rounds: only what the form takes.
    const bool clean = round % 3 == 0;
    // The blocks form takes a value that opens with an escape.
    size_t n = blocks ? 3 : 0;
    std::memcpy(s, "%41", 3);
    while (n < 500) {
      const char* p = takes[blocks][next() % 7];
      if (!clean && next() % 16 == 0) p = stops[next() % std::size(stops)];
      const size_t len = std::strlen(p);
      std::memcpy(s + n, p, len);
      n += len;
    }
    size_t first = 0;
    while (first < n && s[first] != '%') ++first;
    if (first == n) continue;
    size_t i, o;
    if (blocks) {
      if (!tarnwick::block_at(s, first, n)) continue;
      const auto r = tarnwick::escape_blocks(s, first, n, got, 0);
      i = r.i;
      o = r.o;
    } else {
      const auto r = tarnwick::escape_windows(s, first, n, got, 0);
      i = r.i;
      o = r.o;
    }
    size_t wo;
    const char* form = blocks ? "blocks" : "windows";
    if (i < first || i > n || !reference(blocks, s, first, i, n, want, wo)) {
      if (failures++ < 5)
        std::printf("%s: took %zu to %zu of %zu, not text it takes\n", form,
                    first, i, n);
    } else if (wo != o || std::memcmp(want, got, o) != 0) {
      if (failures++ < 5)
        std::printf("%s: %zu to %zu decoded to %zu bytes, not %zu\n", form,
                    first, i, o, wo);
    } else if (clean && n - i >= (blocks ? tarnwick::escape_block : 32) + 6) {
      if (failures++ < 5)
        std::printf("%s: stopped at %zu of %zu clean bytes\n", form, i, n);
    }
  }
}
#endif

// marks64_span over text of every length to 300 at each storage width, in
// the form the target compiles, against a character-at-a-time reference:
// the sets' characters, wide characters whose low byte is one of them, and
// others; every word up to the chunk that holds the end.
template <typename CharT>
void check_span() {
  constexpr CharSet semis = any_of(";"), pairs = any_of("=\"\\");
  const uint32_t chars[] = {';', '=', '"', '\\', 'a', ' ', 0x80, 0xff,
                            0x13b, 0x3d3d, 0x1003b};
  CharT text[300];
  uint64_t got[2][5], want[2][5];
  for (int round = 0; round < 100; ++round)
    for (size_t n = 0; n <= std::size(text); ++n) {
      for (size_t k = 0; k < n; ++k) {
        const uint32_t c = chars[next() % std::size(chars)];
        text[k] = static_cast<CharT>(c < (uint64_t{1} << 8 * sizeof(CharT))
                                         ? c
                                         : 'a');
      }
      const size_t words = (n + 63) / 64;
      for (size_t w = 0; w < words; ++w) {
        want[0][w] = want[1][w] = 0;
        for (size_t j = 64 * w; j < n && j < 64 * w + 64; ++j) {
          if (text[j] < 0x80 && semis.contains(text[j]))
            want[0][w] |= uint64_t{1} << (j % 64);
          if (text[j] < 0x80 && pairs.contains(text[j]))
            want[1][w] |= uint64_t{1} << (j % 64);
        }
      }
      tarnwick::marks64_span<semis, pairs>(text, n, {got[0], got[1]});
      for (size_t w = 0; w < words; ++w)
        for (int i = 0; i < 2; ++i)
          if (got[i][w] != want[i][w] && failures++ < 5)
            std::printf("marks64_span, %zu-byte characters, %zu of them, "
                        "set %d, word %zu: %016llx, not %016llx\n",
                        sizeof(CharT), n, i, w,
                        static_cast<unsigned long long>(got[i][w]),
                        static_cast<unsigned long long>(want[i][w]));
    }
}

}  // namespace

int main() {
  check_find_all<tarnwick::controls(0x20, '\t', "\x7f")>();
  check_find_all<any_of("%\\")>();
  check_find_all<any_of("\"\\;,=")>();
  check_all<Group<quoted, value, name, percents, escapes>>();
  check_all<Group<zero, del, ends, letters>>();
  check_next_escape();
  check_span<uint8_t>();
  check_span<uint16_t>();
  check_span<uint32_t>();
#ifdef TARNWICK_SSSE3
  if (tarnwick::cpu_has_ssse3()) check_wide_forms();
#endif
  std::printf("forms checked: word");
#ifdef TARNWICK_SSE2
  std::printf(" sse2");
#endif
#ifdef TARNWICK_AVX2
  if (tarnwick::cpu_has_avx2()) std::printf(" avx2");
#endif
#ifdef TARNWICK_SSSE3
  if (tarnwick::cpu_has_ssse3()) std::printf(" ssse3-decoding");
#endif
#ifdef TARNWICK_NEON
  std::printf(" neon");
#endif
  std::printf("\n");
  return failures ? 1 : 0;
}
