// What a name cache tells a name by: its first and last characters as two
// words and a key made from them and its length. Shared by tarnwick's
// cache and the adapters', and needs no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnwick {

namespace name_detail {
inline uint64_t load8(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint64_t load4(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
}  // namespace name_detail

// A name's first and last characters as two words: the first and last
// eight, or below eight characters, all of them in the first word. With
// the length, they are the whole name up to 16 characters.
struct NameWords {
  uint64_t head, tail;
};
inline NameWords name_words(const uint8_t* p, size_t len) {
  using name_detail::load4, name_detail::load8;
  if (len >= 8) return {load8(p), load8(p + len - 8)};
  if (len >= 4) return {load4(p) | load4(p + len - 4) << 32, 0};
  return {
      uint64_t{p[0]} | uint64_t{p[len / 2]} << 8 | uint64_t{p[len - 1]} << 16,
      0};
}

// A hash of a name's words and its length (1 to 255), the length in the
// low byte: its top bits (which each multiplication mixes from all the
// bits below) pick the name's set in a cache; equal keys have equal
// lengths. Never 0, the key of an empty way.
inline uint64_t name_key(const NameWords& words, size_t len) {
  constexpr uint64_t odd = 0x9E3779B97F4A7C15u;
  const uint64_t h = ((len ^ words.head) * odd ^ words.tail) * odd;
  return (h & ~uint64_t{0xFF}) | len;
}

// Whether the len characters at q, whose key and words are those of the
// len characters at p, are those: only the characters between the first
// and last eight are left to compare, a word at a time (names are short,
// and a call of memcmp costs more).
inline bool same_middle(const uint8_t* q, const uint8_t* p, size_t len) {
  for (size_t k = 8; k + 8 < len; k += 8)
    if (name_detail::load8(q + k) != name_detail::load8(p + k)) return false;
  return true;
}

}  // namespace tarnwick
