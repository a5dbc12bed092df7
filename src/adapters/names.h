// The names of cookies, kept between calls: a site's headers carry the same
// names request after request, and a kept str has its hash already, so the
// dict or multi-dict that takes it does not hash it again. One cache per
// module object, in its state, so that interpreters share none.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/ref.h"

namespace tarnwick {

struct Names {
  static constexpr size_t slot_count = 1024;  // a power of two
  static constexpr size_t name_max = 32;      // longer names are not kept
  struct Slot {
    uint64_t key;  // 0: empty
    PyObject* name;
  };
  Slot slots[slot_count];

  // A new reference to a str of the len ASCII characters at p, kept or
  // made (and then kept in place of the slot's name); null with an
  // exception set.
  PyObject* get(const Py_UCS1* p, size_t len) {
    if (len == 0 || len > name_max)
      return PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, p,
                                       static_cast<Py_ssize_t>(len));
    const uint64_t key = hash(p, len);
    Slot& slot = slots[key >> (64 - 10)];
    static_assert(slot_count == 1 << 10);
    if (slot.key == key &&
        static_cast<size_t>(PyUnicode_GET_LENGTH(slot.name)) == len &&
        same(static_cast<const Py_UCS1*>(PyUnicode_DATA(slot.name)), p, len))
      return Py_NewRef(slot.name);
    PyObject* name = PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, p,
                                               static_cast<Py_ssize_t>(len));
    if (!name || PyObject_Hash(name) == -1) {
      Py_XDECREF(name);
      return nullptr;
    }
    // Releasing a str runs no Python code.
    PyObject* old = slot.name;
    slot = {key, Py_NewRef(name)};
    Py_XDECREF(old);
    return name;
  }

  void clear() {
    for (Slot& slot : slots) {
      slot.key = 0;
      Py_CLEAR(slot.name);
    }
  }

 private:
  // Every character counts, a word at a time; never 0.
  static uint64_t hash(const Py_UCS1* p, size_t len) {
    constexpr uint64_t odd = 0x9E3779B97F4A7C15u;
    uint64_t h = len;
    size_t k = 0;
    for (; k + 8 <= len; k += 8) {
      uint64_t w;
      std::memcpy(&w, p + k, 8);
      h = (h ^ w) * odd;
    }
    return ((h ^ tail(p, k, len)) * odd) | 1;
  }

  // Whether the len characters at q are those at p, 1 <= len <= name_max:
  // a word at a time, the last word ending at the last character, as names
  // are short and a call of memcmp costs more.
  static bool same(const Py_UCS1* q, const Py_UCS1* p, size_t len) {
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

  // p[k:len], fewer than eight characters, as the word that holds them in
  // order from its low byte: read with a load that overlaps the last full
  // word where there is one, as a tail copied to memory byte by byte and
  // loaded back at once stalls the load.
  static uint64_t tail(const Py_UCS1* p, size_t k, size_t len) {
    const size_t rest = len - k;
    if (rest == 0) return 0;
    if constexpr (std::endian::native == std::endian::little) {
      if (len >= 8) return word<uint64_t>(p + len - 8) >> (8 * (8 - rest));
    }
    uint64_t t = 0;
    for (size_t j = 0; j < rest; ++j) t |= uint64_t{p[k + j]} << (8 * j);
    return t;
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

}  // namespace tarnwick
