// The names of cookies, kept between calls: a site's headers carry the same
// names request after request, and a kept str has its hash already, so the
// dict or multi-dict that takes it does not hash it again. One cache per
// module object, in its state, so that interpreters share none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/name_words.h"
#include "module/ref.h"

namespace tarnwick {

struct Names {
  static constexpr size_t name_max = 32;  // longer names are not kept
  struct Slot {
    uint64_t key;         // 0: empty
    uint64_t head, tail;  // the name's first and last characters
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
    static_assert(set_count == 1 << 8 && name_max < 256);
    const NameWords words = name_words(p, len);
    const uint64_t key = name_key(words, len);
    Slot* ways = sets[key >> (64 - 8)];
    // An empty slot's key matches none; a name of up to 16 characters is
    // told by the words kept beside it, without reading the str.
    for (size_t w = 0; w < way_count; ++w)
      if (ways[w].key == key && ways[w].head == words.head &&
          ways[w].tail == words.tail &&
          (len <= 16 || same_middle(static_cast<const Py_UCS1*>(
                                        PyUnicode_DATA(ways[w].name)),
                                    p, len)))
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
    ways[0] = {key, words.head, words.tail, new_ref ? Py_NewRef(name) : name};
    Py_XDECREF(old);
    return name;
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
