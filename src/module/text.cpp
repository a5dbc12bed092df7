// Joining texts into one exactly sized str.
#include <cstdint>
#include <cstring>

#include "module/text.h"

namespace tarnwick {
namespace {

// The result's kind is at least every piece's, so pieces only widen.
template <typename Out>
void fill(Out* out, const TextPiece* pieces, int count) {
  for (int i = 0; i < count; ++i) {
    const TextPiece& p = pieces[i];
    const size_t n = static_cast<size_t>(p.length);
    if (p.text)
      read_chars(p.text, [&](const auto* in) { copy_chars(out, in, n); });
    else
      copy_chars(out, reinterpret_cast<const Py_UCS1*>(p.ascii), n);
    out += n;
  }
}

// Copies n bytes, 0 < n <= 2 * sizeof(W), as two words that overlap when
// n is less than two words.
template <typename W>
inline void copy_two_words(char* out, const char* in, Py_ssize_t n) {
  W head, tail;
  std::memcpy(&head, in, sizeof(W));
  std::memcpy(&tail, in + n - sizeof(W), sizeof(W));
  std::memcpy(out, &head, sizeof(W));
  std::memcpy(out + n - sizeof(W), &tail, sizeof(W));
}

struct Block16 {
  uint64_t half[2];
};

// Pieces are short: most are copied without a library call.
inline void copy_bytes(char* out, const char* in, Py_ssize_t n) {
  if (n > 32) {
    std::memcpy(out, in, static_cast<size_t>(n));
  } else if (n > 16) {
    copy_two_words<Block16>(out, in, n);
  } else if (n >= 8) {
    copy_two_words<uint64_t>(out, in, n);
  } else if (n >= 4) {
    copy_two_words<uint32_t>(out, in, n);
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = in[i];
  }
}

// A one-byte result, the usual one: then every piece is one-byte too.
void fill_bytes(char* out, const TextPiece* pieces, int count) {
  for (int i = 0; i < count; ++i) {
    const TextPiece& p = pieces[i];
    const char* in = p.text ? static_cast<const char*>(PyUnicode_DATA(p.text))
                            : p.ascii;
    copy_bytes(out, in, p.length);
    out += p.length;
  }
}

}  // namespace

PyObject* join_text(const TextPiece* pieces, int count) {
  Py_ssize_t total = 0;
  Py_UCS4 maxchar = 127;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].length > PY_SSIZE_T_MAX - total) return PyErr_NoMemory();
    total += pieces[i].length;
    if (pieces[i].text) {
      Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(pieces[i].text);
      if (m > maxchar) maxchar = m;
    }
  }
  PyObject* result = PyUnicode_New(total, maxchar);
  if (!result) return nullptr;
  write_chars(result, [&](auto* out) {
    if constexpr (sizeof(*out) == 1)
      fill_bytes(reinterpret_cast<char*>(out), pieces, count);
    else
      fill(out, pieces, count);
  });
  return result;
}

}  // namespace tarnwick
