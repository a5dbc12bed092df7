// Joining texts into one exactly sized str.
#include <cstring>

#include "cookie/cookie.h"

namespace tarnwick {
namespace {

// Returns the position just past the last character written, which fill passes back in as the
// start of the next piece.
template <typename Out, typename In>
Out* copy_chars(Out* out, const In* in, Py_ssize_t n) {
  if constexpr (sizeof(Out) == sizeof(In)) {
    std::memcpy(out, in, static_cast<size_t>(n) * sizeof(Out));
  } else {
    // A narrower Out would lose high bits here; join_text prevents that by sizing the result for
    // its widest piece.
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = static_cast<Out>(in[i]);
  }
  return out + n;
}

// The result's kind is at least every piece's, so pieces only widen.
template <typename Out>
void fill(Out* out, const TextPiece* pieces, int count) {
  for (int i = 0; i < count; ++i) {
    const TextPiece& p = pieces[i];
    if (!p.text) {
      out = copy_chars(out, reinterpret_cast<const Py_UCS1*>(p.ascii), p.length);
      continue;
    }
    const void* data = PyUnicode_DATA(p.text);
    switch (PyUnicode_KIND(p.text)) {
      case PyUnicode_1BYTE_KIND:
        out = copy_chars(out, static_cast<const Py_UCS1*>(data), p.length);
        break;
      case PyUnicode_2BYTE_KIND:
        out = copy_chars(out, static_cast<const Py_UCS2*>(data), p.length);
        break;
      default:
        out = copy_chars(out, static_cast<const Py_UCS4*>(data), p.length);
        break;
    }
  }
}

}  // namespace

// Measures first and writes second, so the str is allocated once. Each length must match its text,
// as fill copies that many characters unchecked.
PyObject* join_text(const TextPiece* pieces, int count) {
  Py_ssize_t total = 0;
  Py_UCS4 maxchar = 127;
  for (int i = 0; i < count; ++i) {
    // Comparing with the room left avoids the signed overflow that adding first could cause.
    if (pieces[i].length > PY_SSIZE_T_MAX - total) return PyErr_NoMemory();
    total += pieces[i].length;
    if (pieces[i].text) {
      // This is the limit of the text's storage, not its largest character: ASCII pieces with one
      // Latin-1 piece give 255, so the result stays one byte wide.
      Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(pieces[i].text);
      if (m > maxchar) maxchar = m;
    }
  }
  PyObject* result = PyUnicode_New(total, maxchar);
  if (!result) return nullptr;
  void* data = PyUnicode_DATA(result);
  switch (PyUnicode_KIND(result)) {
    case PyUnicode_1BYTE_KIND:
      fill(static_cast<Py_UCS1*>(data), pieces, count);
      break;
    case PyUnicode_2BYTE_KIND:
      fill(static_cast<Py_UCS2*>(data), pieces, count);
      break;
    default:
      fill(static_cast<Py_UCS4*>(data), pieces, count);
      break;
  }
  return result;
}

}  // namespace tarnwick
