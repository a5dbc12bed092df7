// django.http.parse_cookie: the text split at every ';', a chunk's name and
// value split at its first '=' (a chunk without one is a value of the empty
// name), both stripped as str.strip() strips, a chunk with neither skipped,
// the value unquoted as http.cookies._unquote does, a repeated name keeping
// its first place and its last value, as a dict does.
#include <cstddef>

#include "adapters/frameworks.h"
#include "adapters/names.h"
#include "module/chars.h"
#include "module/marks.h"

namespace tarnwick {
namespace {

template <typename CharT>
void strip(const CharT* s, size_t& start, size_t& end) {
  while (start < end && Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(s[start])))
    ++start;
  while (end > start && Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(s[end - 1])))
    --end;
}

constexpr bool octal(Py_UCS4 c, Py_UCS4 top) { return c >= '0' && c <= top; }

// http.cookies._unquote of s[start:end]: only a value quoted at both ends
// changes; in it a backslash and three octal digits (the first at most 3)
// stand for that character, a backslash and any other character but a
// newline for that character, and any other backslash for itself.
template <typename CharT>
PyObject* unquote(PyObject* text, const CharT* s, size_t start, size_t end) {
  if (end - start < 2 || s[start] != '"' || s[end - 1] != '"')
    return PyUnicode_Substring(text, start, end);
  const size_t stop = end - 1;
  size_t k = start + 1;
  size_t slash = find_first<any_of("\\")>(s, k, stop);
  if (slash == stop) return PyUnicode_Substring(text, k, stop);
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

template <typename CharT>
PyObject* parse(Names* names, PyObject* text, const CharT* s, size_t n) {
  Ref cookies = Ref::steal(PyDict_New());
  if (!cookies) return nullptr;
  for (size_t start = 0;;) {
    // The first '=' or ';', then the ';' after an '=': each character read
    // once.
    size_t end = find_first<any_of(";=")>(s, start, n);
    const size_t eq = end < n && s[end] == '=' ? end : n;
    if (eq < n) end = find_first<any_of(";")>(s, eq + 1, n);
    size_t name = start, name_end = start, value = start, value_end = end;
    if (eq < n) {
      name_end = eq;
      value = eq + 1;
    }
    strip(s, name, name_end);
    strip(s, value, value_end);
    if (name < name_end || value < value_end) {
      Ref key = Ref::steal(name_at(names, text, s, name, name_end));
      if (!key) return nullptr;
      Ref val = Ref::steal(unquote(text, s, value, value_end));
      if (!val || PyDict_SetItem(cookies.get(), key.get(), val.get()) < 0)
        return nullptr;
    }
    if (end == n) break;
    start = end + 1;
  }
  return cookies.release();
}

}  // namespace

PyObject* django_cookies(PyObject* module, PyObject* text) {
  return parse_text("django_cookies", text, [&](const auto* s, size_t n) {
    return parse(names_of(module), text, s, n);
  });
}

}  // namespace tarnwick
