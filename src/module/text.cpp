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

// A one-byte result, the usual one: then every piece is one-byte too.
void fill_bytes(char* out, const TextPiece* pieces, int count) {
  for (int i = 0; i < count; ++i) {
    const TextPiece& p = pieces[i];
    const char* in = p.text ? static_cast<const char*>(PyUnicode_DATA(p.text))
                            : p.ascii;
    copy_bytes(out, in, static_cast<size_t>(p.length));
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
