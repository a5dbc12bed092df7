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

// What the chunks of one text are stored with.
template <typename CharT>
struct Target {
  PyObject* cookies;
  Names* names;
  PyObject* text;
  const CharT* s;
};

// Stores the chunk s[start:end] of the text, whose first '=' is at eq (none
// when eq >= end), unless its name and value are both empty. Out of line,
// so that the scan keeps its registers and the calls here are inlined.
template <typename CharT>
TARNWICK_NOINLINE int store(const Target<CharT>& to, size_t start, size_t eq,
                            size_t end) {
  const CharT* s = to.s;
  size_t name = start, name_end = start, value = start, value_end = end;
  if (eq < end) {
    name_end = eq;
    value = eq + 1;
  }
  strip(s, name, name_end);
  strip(s, value, value_end);
  if (name == name_end && value == value_end) return 0;
  // The name first, so that the value is made while its search in the
  // cache waits on memory. One from the cache is borrowed: from here to
  // the insert nothing runs Python code (a str or bytes is made, the dict's
  // keys are exact str, and it releases at most a str) or asks the cache
  // again.
  Ref made;
  PyObject* key = name_in(to.names, to.text, s, name, name_end, made);
  if (!key) return -1;
  Ref val = Ref::steal(unquote(to.text, s, value, value_end));
  if (!val) return -1;
  return PyDict_SetItem(to.cookies, key, val.get());
}

// The pairs a dict is made for at once, at most: past them it grows as
// dicts do, so that a header of many ';' asks for no more.
constexpr size_t presize_max = 128;

// The text is classified a window of chunks at a time.
constexpr size_t window = 64;

// The ';' and '=' are found from block masks: each chunk costs a search of
// each, which passes over 64 characters at a step; the first '=' at or
// after a chunk's start is kept for the chunks after, so every '=' is
// passed over once. The ';' of the first window, to the bound, size the
// dict.
template <typename CharT>
PyObject* parse(Names* names, PyObject* text, const CharT* s, size_t n) {
  Ref cookies;
  Target<CharT> to = {nullptr, names, text, s};
  // A bit more for the end of the window, which stops both searches.
  uint64_t semicolons[window + 1], equals[window + 1];
  size_t start = 0, eq = n;  // of the chunk; n: no '=' in it yet
  for (size_t base = 0;; base += chunk * window) {
    const size_t len = n - base < chunk * window ? n - base : chunk * window;
    marks64_span<any_of(";"), any_of("=")>(s + base, len, {semicolons, equals});
    const uint64_t end_bit = uint64_t{1} << (len % chunk);
    if (len % chunk) {
      semicolons[len / chunk] |= end_bit;
      equals[len / chunk] |= end_bit;
    } else {
      semicolons[len / chunk] = equals[len / chunk] = end_bit;
    }
    if (!cookies) {
      size_t count = 1;
      for (size_t k = 0; k < len / chunk + 1 && count <= presize_max; ++k)
        for (uint64_t m = semicolons[k]; m; m &= m - 1) ++count;
      // The end's bit was counted.
      --count;
      cookies = Ref::steal(
          new_presized_dict(count < presize_max ? count : presize_max));
      if (!cookies) return nullptr;
      to.cookies = cookies.get();
    }
    // Positions in the window from here. Each set's word of the chunk that
    // its search is in stays in a register, the bits before the search
    // cleared, and is read again only when the search passes into another
    // chunk: from one ';' to the next, no load waits for the last.
    const size_t from = start > base ? start - base : 0;
    const uint64_t from_on = ~uint64_t{0} << (from % chunk);
    size_t semi_k = from / chunk, eq_k = semi_k;
    uint64_t semis = semicolons[semi_k] & from_on;
    uint64_t eqs = equals[eq_k] & from_on;
    for (;;) {
      while (!semis) semis = semicolons[++semi_k];
      const size_t end =
          chunk * semi_k + static_cast<size_t>(std::countr_zero(semis));
      semis &= semis - 1;
      if (eq == n) {
        while (!eqs) eqs = equals[++eq_k];
        const size_t at =
            chunk * eq_k + static_cast<size_t>(std::countr_zero(eqs));
        if (at < end) eq = base + at;
      }
      if (end == len) break;
      if (store(to, start, eq, base + end) < 0) return nullptr;
      start = base + end + 1;
      eq = n;
      // The '=' before the next chunk are passed over; a search already
      // past its start (a chunk with no '=') is where it stays.
      const size_t k = (end + 1) / chunk;
      if (eq_k < k) {
        eq_k = k;
        eqs = equals[k];
      }
      if (eq_k == k) eqs &= ~uint64_t{0} << ((end + 1) % chunk);
    }
    if (base + len == n) break;
  }
  if (store(to, start, eq, n) < 0) return nullptr;
  return cookies.release();
}

}  // namespace

PyObject* django_cookies(PyObject* module, PyObject* text) {
  return parse_text("django_cookies", text, [&](const auto* s, size_t n) {
    return parse(names_of(module), text, s, n);
  });
}

}  // namespace tarnwick
