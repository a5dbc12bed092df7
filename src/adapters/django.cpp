// django.http.parse_cookie: the text split at every ';', a chunk's name and
// value split at its first '=' (a chunk without one is a value of the empty
// name), both stripped as str.strip() strips, a chunk with neither skipped,
// the value unquoted as http.cookies._unquote does, a repeated name keeping
// its first place and its last value, as a dict does.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "adapters/frameworks.h"
#include "adapters/names.h"
#include "module/chars.h"
#include "module/conventions.h"
#include "module/marks.h"
#include "module/text.h"

namespace tarnwick {
namespace {

// Whether str.strip() strips c: the interpreter's test, after a quick no
// for printable ASCII, which holds no space and is what most names and
// values begin and end with.
inline bool space(Py_UCS4 c) {
  return c - 0x21 >= 0x7F - 0x21 && Py_UNICODE_ISSPACE(c);
}

template <typename CharT>
TARNWICK_ALWAYS_INLINE inline void strip(const CharT* s, size_t& start,
                                         size_t& end) {
  while (start < end && space(s[start])) ++start;
  while (end > start && space(s[end - 1])) --end;
}

// text[start:end], s being its characters: an ASCII one made at once.
template <typename CharT>
PyObject* slice(PyObject* text, const CharT* s, size_t start, size_t end) {
  if constexpr (sizeof(CharT) == 1)
    if (start < end && PyUnicode_IS_ASCII(text))
      return ascii_str(s + start, end - start);
  return PyUnicode_Substring(text, static_cast<Py_ssize_t>(start),
                             static_cast<Py_ssize_t>(end));
}

constexpr bool octal(Py_UCS4 c, Py_UCS4 top) { return c >= '0' && c <= top; }

// http.cookies._unquote of s[start:end]: only a value quoted at both ends
// changes; in it a backslash and three octal digits (the first at most 3)
// stand for that character, a backslash and any other character but a
// newline for that character, and any other backslash for itself.
template <typename CharT>
PyObject* unquote(PyObject* text, const CharT* s, size_t start, size_t end) {
  if (end - start < 2 || s[start] != '"' || s[end - 1] != '"')
    return slice(text, s, start, end);
  const size_t stop = end - 1;
  size_t k = start + 1;
  size_t slash = find_first<any_of("\\")>(s, k, stop);
  if (slash == stop) return slice(text, s, k, stop);
  // Scratch of the inner length: the result is never longer, and an octal
  // escape (at most 0377) fits every width.
  Ref scratch = Ref::steal(
      PyBytes_FromStringAndSize(nullptr, (stop - k) * sizeof(CharT)));
  if (!scratch) return nullptr;
  CharT* out = reinterpret_cast<CharT*>(PyBytes_AS_STRING(scratch.get()));
  size_t n = 0;
  for (;;) {
    while (k < slash) out[n++] = s[k++];
    if (slash == stop) break;
    if (slash + 4 <= stop && octal(s[slash + 1], '3') &&
        octal(s[slash + 2], '7') && octal(s[slash + 3], '7')) {
      out[n++] =
          static_cast<CharT>((s[slash + 1] - '0') * 64 +
                             (s[slash + 2] - '0') * 8 + (s[slash + 3] - '0'));
      k = slash + 4;
    } else if (slash + 1 < stop && s[slash + 1] != '\n') {
      out[n++] = s[slash + 1];
      k = slash + 2;
    } else {
      out[n++] = s[slash];
      k = slash + 1;
    }
    slash = find_first<any_of("\\")>(s, k, stop);
  }
  constexpr int kind = sizeof(CharT) == 1   ? PyUnicode_1BYTE_KIND
                       : sizeof(CharT) == 2 ? PyUnicode_2BYTE_KIND
                                            : PyUnicode_4BYTE_KIND;
  return PyUnicode_FromKindAndData(kind, out, static_cast<Py_ssize_t>(n));
}

// One chunk of the text, [start, end), and its first '=' (end or past when
// it has none).
struct Piece {
  size_t start, eq, end;
};

// Calls take(piece) for each chunk of s[0:n] in order, the last one (ended
// by n) included; stops at a call that returns less than 0 and returns it.
// The ';' and '=' are found from block masks, a window of them at a time,
// so each pair costs a few bit operations.
template <typename CharT, typename Take>
int split(const CharT* s, size_t n, Take&& take) {
  constexpr size_t window_chunks = 64;
  uint64_t semicolons[window_chunks], equals[window_chunks];
  size_t start = 0, eq = n;  // n: no '=' in the chunk yet
  for (size_t base = 0; base < n; base += chunk * window_chunks) {
    const size_t len =
        n - base < chunk * window_chunks ? n - base : chunk * window_chunks;
    marks64_span<any_of(";"), any_of("=")>(s + base, len, {semicolons, equals});
    for (size_t k = 0; chunk * k < len; ++k) {
      const size_t at = base + chunk * k;
      uint64_t semi = semicolons[k], eqs = equals[k];
      // eqs keeps only the signs after the last ';' taken.
      while (semi) {
        const uint64_t through = semi ^ (semi - 1);
        const size_t end = at + std::countr_zero(semi);
        if (eq == n && (eqs & through)) eq = at + std::countr_zero(eqs);
        if (const int rc = take(Piece{start, eq, end}); rc < 0) return rc;
        start = end + 1;
        eq = n;
        eqs &= ~through;
        semi &= semi - 1;
      }
      if (eq == n && eqs) eq = at + std::countr_zero(eqs);
    }
  }
  return take(Piece{start, eq, n});
}

// The chunks on their way into the dict: gathered in batches so that the
// dict is made at the size of the first (which bounds it), as most headers
// fit one.
template <typename CharT>
class Cookies {
 public:
  Cookies(Names* names, PyObject* text, const CharT* s)
      : names_(names), text_(text), s_(s) {}

  int add(const Piece& piece) {
    pieces_[count_++] = piece;
    return count_ == batch ? flush() : 0;
  }

  PyObject* finish() {
    if (flush() < 0) return nullptr;
    return dict_.release();
  }

 private:
  static constexpr size_t batch = 64;

  int flush() {
    if (!dict_ && !(dict_ = Ref::steal(new_presized_dict(count_)))) return -1;
    for (size_t k = 0; k < count_; ++k)
      if (store(pieces_[k]) < 0) return -1;
    count_ = 0;
    return 0;
  }

  int store(const Piece& piece) {
    size_t name = piece.start, name_end = piece.start, value = piece.start,
           value_end = piece.end;
    if (piece.eq < piece.end) {
      name_end = piece.eq;
      value = piece.eq + 1;
    }
    strip(s_, name, name_end);
    strip(s_, value, value_end);
    if (name == name_end && value == value_end) return 0;
    Ref key = Ref::steal(name_at(names_, text_, s_, name, name_end));
    if (!key) return -1;
    Ref val = Ref::steal(unquote(text_, s_, value, value_end));
    if (!val) return -1;
    return PyDict_SetItem(dict_.get(), key.get(), val.get());
  }

  Names* names_;
  PyObject* text_;
  const CharT* s_;
  Ref dict_;
  size_t count_ = 0;
  Piece pieces_[batch];
};

template <typename CharT>
PyObject* parse(Names* names, PyObject* text, const CharT* s, size_t n) {
  Cookies<CharT> cookies(names, text, s);
  if (split(s, n, [&](const Piece& piece) { return cookies.add(piece); }) < 0)
    return nullptr;
  return cookies.finish();
}

}  // namespace

PyObject* django_cookies(PyObject* module, PyObject* text) {
  return parse_text("django_cookies", text, [&](const auto* s, size_t n) {
    return parse(names_of(module), text, s, n);
  });
}

}  // namespace tarnwick
