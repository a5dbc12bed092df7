// werkzeug.sansio.http.parse_cookie, its regular expression matched by
// hand: at each position, spaces or tabs, a name of characters other than
// space, tab, '=', '"' and ';', then optionally '=' and a value (a quoted
// string whose backslash escapes any character but a newline, or a token of
// characters other than space, tab, '"' and ';'), spaces or tabs, and ';'
// or the end. Where that fails, everything up to the next ';' is skipped.
// Nothing in the pattern can succeed by backtracking: each part ends where
// the next cannot begin.
#include <cstddef>
#include <cstdint>

#include "adapters/frameworks.h"
#include "adapters/names.h"
#include "module/chars.h"
#include "module/marks.h"

namespace tarnwick {
namespace {

template <typename CharT>
size_t skip_blanks(const CharT* s, size_t pos, size_t n) {
  while (pos < n && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  return pos;
}

// True when the pattern may end at `pos` (after blanks): ';' or the end;
// `next` is then where the following match starts.
template <typename CharT>
bool ends(const CharT* s, size_t pos, size_t n, size_t& next) {
  pos = skip_blanks(s, pos, n);
  if (pos == n) {
    next = n;
    return true;
  }
  if (s[pos] != ';') return false;
  next = pos + 1;
  return true;
}

// The end of a quoted string opening at `open`, past its closing quote, or
// 0 when it does not close: a backslash takes the next character unless
// that is a newline (the pattern's '.').
template <typename CharT>
size_t quoted_end(const CharT* s, size_t open, size_t n) {
  for (size_t pos = open + 1;;) {
    pos = find_first<any_of("\"\\")>(s, pos, n);
    if (pos == n) return 0;
    if (s[pos] == '"') return pos + 1;
    if (pos + 1 == n || s[pos + 1] == '\n') return 0;
    pos += 2;
  }
}

// A quoted value: its inner text encoded as UTF-8 (strictly, so a lone
// surrogate raises as str.encode does), each backslash and three octal
// digits (the first at most 3) made that byte, a backslash and any other
// byte but a newline that byte, then decoded with errors="replace".
template <typename CharT>
PyObject* unslash(PyObject* text, const CharT* s, size_t start, size_t end) {
  bool plain = find_first<any_of("\\")>(s, start, end) == end;
  if constexpr (sizeof(CharT) > 1) {
    for (size_t k = start; plain && k < end; ++k)
      if (s[k] >= 0xD800 && s[k] <= 0xDFFF) plain = false;
  }
  // The encoding and decoding give the same text back.
  if (plain) return PyUnicode_Substring(text, start, end);
  Ref inner = Ref::steal(PyUnicode_Substring(text, start, end));
  if (!inner) return nullptr;
  Ref encoded = Ref::steal(PyUnicode_AsUTF8String(inner.get()));
  if (!encoded) return nullptr;
  const auto* in =
      reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(encoded.get()));
  const size_t len = static_cast<size_t>(PyBytes_GET_SIZE(encoded.get()));
  Ref scratch = Ref::steal(PyBytes_FromStringAndSize(nullptr, len));
  if (!scratch) return nullptr;
  char* out = PyBytes_AS_STRING(scratch.get());
  auto digit = [&](size_t k, uint8_t top) {
    return k < len && in[k] >= '0' && in[k] <= top;
  };
  size_t n = 0;
  for (size_t k = 0; k < len;) {
    if (in[k] != '\\') {
      out[n++] = static_cast<char>(in[k++]);
    } else if (digit(k + 1, '3') && digit(k + 2, '7') && digit(k + 3, '7')) {
      out[n++] = static_cast<char>((in[k + 1] - '0') * 64 +
                                   (in[k + 2] - '0') * 8 + (in[k + 3] - '0'));
      k += 4;
    } else if (k + 1 < len && in[k + 1] != '\n') {
      out[n++] = static_cast<char>(in[k + 1]);
      k += 2;
    } else {
      out[n++] = static_cast<char>(in[k++]);
    }
  }
  return PyUnicode_DecodeUTF8(out, static_cast<Py_ssize_t>(n), "replace");
}

template <typename CharT>
PyObject* parse(Names* names, PyObject* text, const CharT* s, size_t n) {
  Ref pairs = Ref::steal(PyList_New(0));
  if (!pairs) return nullptr;
  for (size_t pos = 0;;) {
    const size_t name = skip_blanks(s, pos, n);
    const size_t name_end = find_first<any_of(" \t=\";")>(s, name, n);
    size_t next = 0, value = 0, value_end = 0;
    bool matched = false, quoted = false;
    if (name_end > name) {
      const size_t eq = skip_blanks(s, name_end, n);
      if (eq < n && s[eq] == '=') {
        value = skip_blanks(s, eq + 1, n);
        if (value < n && s[value] == '"') {
          value_end = quoted_end(s, value, n);
          matched = value_end && ends(s, value_end, n, next);
          quoted = matched;
        }
        if (!matched) {
          // A token, empty where a quoted string did not end the pattern.
          value_end = find_first<any_of(" \t\";")>(s, value, n);
          matched = ends(s, value_end, n, next);
        }
      } else {
        value = value_end = name_end;
        matched = ends(s, name_end, n, next);
      }
    }
    if (!matched) {
      const size_t semicolon = find_first<any_of(";")>(s, pos, n);
      if (semicolon == n) break;
      pos = semicolon + 1;
      continue;
    }
    Ref pair = Ref::steal(PyTuple_New(2));
    if (!pair) return nullptr;
    // The tuple takes each reference as it is made; an empty slot is
    // released as none.
    PyObject* key = name_at(names, text, s, name, name_end);
    if (!key) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 0, key);
    PyObject* val = quoted ? unslash(text, s, value + 1, value_end - 1)
                           : PyUnicode_Substring(text, value, value_end);
    if (!val) return nullptr;
    PyTuple_SET_ITEM(pair.get(), 1, val);
    if (PyList_Append(pairs.get(), pair.get()) < 0) return nullptr;
    pos = next;
  }
  return pairs.release();
}

}  // namespace

PyObject* werkzeug_cookies(PyObject* module, PyObject* text) {
  return parse_text("werkzeug_cookies", text, [&](const auto* s, size_t n) {
    return parse(names_of(module), text, s, n);
  });
}

}  // namespace tarnwick
