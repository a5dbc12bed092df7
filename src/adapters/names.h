// The names of cookies, kept between calls: a site's headers carry the same
// names request after request, and a kept str has its hash already, so the
// dict or multi-dict that takes it does not hash it again. One cache per
// module object, in its state, so that interpreters share none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/ref.h"

namespace tarnwick {

struct Names {
  static constexpr size_t name_max = 32;  // longer names are not kept
  struct Slot {
    uint64_t key;  // 0: empty
    PyObject* name;
  };
  // A name's set is picked by its key, and holds the last four names made
  // for it, newest first: with one slot a name, two names of a header that
  // meet there (likely, with tens of names) would put each other out on
  // every call.
  static constexpr size_t set_count = 256;  // a power of two
  static constexpr size_t way_count = 4;
  Slot sets[set_count][way_count];

  // Whether a name of len characters is kept.
  static constexpr bool keeps(size_t len) { return len && len <= name_max; }

  // A new reference to a str of the len ASCII characters at p, kept or
  // made (and then kept in its set, in place of the oldest); null with an
  // exception set.
  PyObject* get(const Py_UCS1* p, size_t len) {
    if (!keeps(len))
      return PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, p,
                                       static_cast<Py_ssize_t>(len));
    return cached<true>(p, len);
  }

  // The same str for keeps(len), borrowed from the cache: it stays there
  // until the next call here, and saves a caller that only stores it the
  // writes of a reference taken and given back.
  PyObject* kept(const Py_UCS1* p, size_t len) { return cached<false>(p, len); }

  void clear() {
    for (auto& ways : sets)
      for (Slot& slot : ways) {
        slot.key = 0;
        Py_CLEAR(slot.name);
      }
  }

 private:
  // get's and kept's search, the str a new reference or borrowed.
  template <bool new_ref>
  PyObject* cached(const Py_UCS1* p, size_t len) {
    static_assert(set_count == 1 << 8);
    const uint64_t key = hash(p, len);
    Slot* ways = sets[key >> (64 - 8)];
    // An empty slot's key matches none.
    for (size_t w = 0; w < way_count; ++w)
      if (ways[w].key == key && holds(ways[w].name, p, len))
        return new_ref ? Py_NewRef(ways[w].name) : ways[w].name;
    PyObject* name = PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, p,
                                               static_cast<Py_ssize_t>(len));
    if (!name || PyObject_Hash(name) == -1) {
      Py_XDECREF(name);
      return nullptr;
    }
    // Releasing a str runs no Python code.
    PyObject* old = ways[way_count - 1].name;
    for (size_t w = way_count - 1; w > 0; --w) ways[w] = ways[w - 1];
    ways[0] = {key, new_ref ? Py_NewRef(name) : name};
    Py_XDECREF(old);
    return name;
  }

  // The length and the first and last eight characters (all of them up to
  // 16), two multiplications whatever the length, as the key is on the
  // path to every pair's name; holds() compares the rest. Never 0.
  static uint64_t hash(const Py_UCS1* p, size_t len) {
    constexpr uint64_t odd = 0x9E3779B97F4A7C15u;
    uint64_t h = len;
    if (len >= 8)
      h = (h ^ word<uint64_t>(p)) * odd ^ word<uint64_t>(p + len - 8);
    else if (len >= 4)
      h ^= word<uint32_t>(p) | uint64_t{word<uint32_t>(p + len - 4)} << 32;
    else
      h ^= p[0] | p[len / 2] << 8 | p[len - 1] << 16;
    return h * odd | 1;
  }

  // Whether the kept str `name` is the len characters at p, 1 <= len <=
  // name_max: a word at a time, the last word ending at the last character,
  // as names are short and a call of memcmp costs more.
  static bool holds(PyObject* name, const Py_UCS1* p, size_t len) {
    if (static_cast<size_t>(PyUnicode_GET_LENGTH(name)) != len) return false;
    const auto* q = static_cast<const Py_UCS1*>(PyUnicode_DATA(name));
    if (len >= 8) {
      for (size_t k = 0; k + 8 < len; k += 8)
        if (word<uint64_t>(q + k) != word<uint64_t>(p + k)) return false;
      return word<uint64_t>(q + len - 8) == word<uint64_t>(p + len - 8);
    }
    if (len >= 4)
      return word<uint32_t>(q) == word<uint32_t>(p) &&
             word<uint32_t>(q + len - 4) == word<uint32_t>(p + len - 4);
    return q[0] == p[0] && q[len / 2] == p[len / 2] && q[len - 1] == p[len - 1];
  }

  template <typename W>
  static W word(const Py_UCS1* p) {
    W w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
};

// The cache of the module object `module`.
inline Names* names_of(PyObject* module) {
  return static_cast<Names*>(PyModule_GetState(module));
}

// A new reference to the name text[start:end], s being text's characters:
// from the cache when the text is ASCII.
template <typename CharT>
PyObject* name_at(Names* names, PyObject* text, const CharT* s, size_t start,
                  size_t end) {
  if constexpr (sizeof(CharT) == 1)
    if (PyUnicode_IS_ASCII(text)) return names->get(s + start, end - start);
  return PyUnicode_Substring(text, static_cast<Py_ssize_t>(start),
                             static_cast<Py_ssize_t>(end));
}

// The same name borrowed from the cache where it is kept there, else a new
// reference held by `made`; null with an exception set.
template <typename CharT>
PyObject* name_in(Names* names, PyObject* text, const CharT* s, size_t start,
                  size_t end, Ref& made) {
  if constexpr (sizeof(CharT) == 1)
    if (PyUnicode_IS_ASCII(text) && Names::keeps(end - start))
      return names->kept(s + start, end - start);
  made = Ref::steal(name_at(names, text, s, start, end));
  return made.get();
}

}  // namespace tarnwick
