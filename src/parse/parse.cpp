// Cookie request header parsing: one left-to-right scan that cuts names and
// values straight out of the header text.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/conventions.h"
#include "module/state.h"
#include "module/text.h"
#include "parse/parse.h"

namespace tarnwick {

namespace {

// Only the first characters of a header are scanned; space skipping after
// an equals sign or a terminator may still run past this, so positions hold
// any length.
constexpr size_t scan_limit = 4096;
// The name start before the header's first name (a signed 32-bit -1): it
// always gives an empty name.
constexpr size_t no_name_yet = 0xFFFFFFFF;

// What the scanner does with a character that ends a plain run.
enum class Role : uint8_t { content, quote, backslash, percent, equals, space, separator };

struct Roles {
  Role of[256];
};
constexpr Roles make_roles() {
  Roles t = {};
  auto mark = [&t](unsigned char c, Role role) { t.of[c] = role; };
  mark('"', Role::quote);
  mark('\\', Role::backslash);
  mark('%', Role::percent);
  mark('=', Role::equals);
  mark(' ', Role::space);
  mark(';', Role::separator);
  mark(',', Role::separator);
  return t;
}
constexpr Roles roles = make_roles();

template <typename CharT>
inline Role role_of(CharT c) {
  if constexpr (sizeof(CharT) == 1) return roles.of[c];
  return c < 256 ? roles.of[c] : Role::content;
}

// The characters that end a plain run, by where the run is. A percent sign
// ends one only until the pair is known to need decoding; spaces, and an
// equals sign in a value, are passed over.
constexpr CharSet ends_quoted = any_of("\"\\%");
constexpr CharSet ends_quoted_decoding = any_of("\"\\");
constexpr CharSet ends_name = any_of("\"\\;,=%");
constexpr CharSet ends_name_decoding = any_of("\"\\;,=");
constexpr CharSet ends_value = any_of("\"\\;,%");
constexpr CharSet ends_value_decoding = any_of("\"\\;,");

// The pair being scanned.
struct Pair {
  size_t name_start = no_name_yet;
  size_t name_end = 0;  // 0: no equals sign in this pair yet
  size_t value_start = 0;
  bool decode = false;  // a percent sign or unescaped backslash in the pair
};

// A new string for s[start:end] of the str `input`.
template <typename CharT>
PyObject* cut(PyObject* input, const CharT* s, size_t start, size_t end) {
  if (start >= end) return Py_NewRef(shared.str.empty);
  const size_t len = end - start;
  return str_from(s + start, len,
                  PyUnicode_IS_ASCII(input) ? 0 : char_bits(s + start, len));
}

inline uint64_t load8(const Py_UCS1* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint64_t load4(const Py_UCS1* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// A hash of every character of a name, a word at a time: it picks the
// name's set in the cache and tells most other names apart at once.
inline uint64_t name_key(const Py_UCS1* p, size_t len) {
  auto mix = [](uint64_t h) {
    h *= 0x9E3779B97F4A7C15u;
    return h ^ h >> 29;
  };
  uint64_t h = len;
  if (len >= 8) {
    for (size_t k = 0; k + 8 < len; k += 8) h = mix(h ^ load8(p + k));
    h ^= load8(p + len - 8);
  } else if (len >= 4) {
    h ^= load4(p) | load4(p + len - 4) << 32;
  } else {
    h ^= p[0] | p[len / 2] << 8 | p[len - 1] << 16;
  }
  return mix(mix(h));
}

// Whether the ASCII str `name` holds the len characters at p: up to 16
// characters as one or two words, which together cover every character.
inline bool same_name(PyObject* name, const Py_UCS1* p, size_t len) {
  if (static_cast<size_t>(PyUnicode_GET_LENGTH(name)) != len) return false;
  const Py_UCS1* q = PyUnicode_1BYTE_DATA(name);
  if (len > 16) return std::memcmp(q, p, len) == 0;
  if (len >= 8) return load8(q) == load8(p) && load8(q + len - 8) == load8(p + len - 8);
  if (len >= 4) return load4(q) == load4(p) && load4(q + len - 4) == load4(p + len - 4);
  return q[0] == p[0] && q[len / 2] == p[len / 2] && q[len - 1] == p[len - 1];
}

// The name p[0:len] of an ASCII header, from the cache (see NameCache), or
// new, then kept there unless the header has used up its misses. A new
// reference; `hash` gets its str hash.
PyObject* cached_name(const Py_UCS1* p, size_t len, size_t& misses_left, Py_hash_t& hash) {
  using Cache = NameCache;
  static_assert(std::has_single_bit(Cache::set_count) && Cache::way_count < 256);
  constexpr int set_shift = 64 - std::countr_zero(Cache::set_count);
  const uint64_t key = name_key(p, len);
  const size_t set = static_cast<size_t>(key >> set_shift);
  Cache::Entry* ways = shared.names.sets[set];
  size_t w = 0;
  for (; w < Cache::way_count && ways[w].name; ++w) {
    if (ways[w].key == key && same_name(ways[w].name, p, len)) {
      hash = ways[w].hash;
      return Py_NewRef(ways[w].name);
    }
  }
  PyObject* name = str_from(p, len, 0);
  if (!name) return nullptr;
  hash = PyObject_Hash(name);  // a str's hash never fails
  if (!misses_left) return name;
  --misses_left;
  if (w == Cache::way_count) {
    w = shared.names.next_victim[set];
    shared.names.next_victim[set] = static_cast<uint8_t>((w + 1) % Cache::way_count);
  }
  // Releasing a str runs no Python code.
  PyObject* old = ways[w].name;
  ways[w] = {key, Py_NewRef(name), hash};
  Py_XDECREF(old);
  return name;
}

// The name s[start:end] of the str `input`.
template <typename CharT>
PyObject* name_at(PyObject* input, const CharT* s, size_t start, size_t end,
                  size_t& misses_left, Py_hash_t& hash) {
  hash = -1;
  if constexpr (sizeof(CharT) == 1) {
    const size_t len = end - start;
    if (start < end && len <= NameCache::name_max && PyUnicode_IS_ASCII(input))
      return cached_name(s + start, len, misses_left, hash);
  }
  return cut(input, s, start, end);
}

// Cuts the pair's name and value out of the header and stores them; the
// value runs to the last content character. A value that needs decoding is
// decoded straight from the header.
template <typename CharT>
int extract(PyObject* input, const CharT* s, size_t n, const Pair& pair,
            size_t content_end, size_t& misses_left, PyObject* result) {
  Py_hash_t hash;
  Ref name = Ref::steal(name_at(input, s, pair.name_start,
                                pair.name_end < n ? pair.name_end : n, misses_left, hash));
  if (!name) return traceback_int("tarnwick.extract");
  const size_t value_end = content_end + 1 < n ? content_end + 1 : n;
  Ref value = Ref::steal(pair.decode
                             ? unquote_slice(input, s, pair.value_start, value_end)
                             : cut(input, s, pair.value_start, value_end));
  if (!value) return traceback_int("tarnwick.extract");
  // A malformed escape drops the pair; an earlier value stays.
  if (value.get() == Py_None) return 0;
  if (PyDict_SetItem(result, name.get(), value.get()) < 0)
    return traceback_int("tarnwick.extract");
  return 0;
}

template <typename CharT>
int scan(PyObject* input, const CharT* s, size_t n, PyObject* result) {
  bool quoted = false;
  Pair pair;
  size_t content_end = 0;  // the last content character, kept across pairs
  size_t misses_left = NameCache::misses_per_header;
  const size_t stop = n < scan_limit ? n : scan_limit;

  // The first position after `from` that holds no space, or n.
  auto skip_spaces = [&](size_t from) {
    size_t j = from + 1;
    while (j < n && s[j] == ' ') ++j;
    return j;
  };

  // Where a name or value found at j begins: past an opening quote.
  auto open_at = [&](size_t j) {
    if (s[j] != '"') return j;
    quoted = true;
    return j + 1;
  };

  // The end of the plain run from `from` (the character before it is
  // content) to the first character that the scan acts on.
  auto run_end = [&](size_t from) {
    if (quoted) {
      const size_t end = pair.decode ? find_first<ends_quoted_decoding>(s, from, stop)
                                     : find_first<ends_quoted>(s, from, stop);
      content_end = end - 1;
      return end;
    }
    size_t end;
    if (pair.name_end) {
      end = pair.decode ? find_first<ends_value_decoding>(s, from, stop)
                        : find_first<ends_value>(s, from, stop);
    } else {
      end = pair.decode ? find_first<ends_name_decoding>(s, from, stop)
                        : find_first<ends_name>(s, from, stop);
    }
    // Spaces are no content: the run's content ends at its last other
    // character, at the latest the one before `from`.
    content_end = end - 1;
    while (s[content_end] == ' ') --content_end;
    return end;
  };

  size_t pos = 0;
  for (;;) {
    if (pos >= scan_limit) return 0;  // the pair in progress is dropped
    const CharT c = s[pos];
    switch (role_of(c)) {
      case Role::quote:
        quoted = !quoted;
        ++pos;
        break;
      case Role::backslash:
        // An escape: only a following quote or backslash reads differently.
        pair.decode = true;
        if (++pos >= n) goto end;
        if (pos >= scan_limit) return 0;
        if (s[pos] == '"') {
          if (quoted) content_end = pos;
          ++pos;
          break;
        }
        if (s[pos] != '\\') continue;
        goto content;
      case Role::equals:
        if (quoted || pair.name_end) goto content;
        {
          pair.name_end = content_end + 1;
          const size_t j = skip_spaces(pos);
          if (j == n) {
            pair.value_start = n;
            return extract(input, s, n, pair, content_end, misses_left, result);
          }
          pair.value_start = pos = open_at(j);
        }
        break;
      case Role::space:
        if (quoted) goto content;
        ++pos;
        break;
      case Role::separator:
        if (quoted) goto content;
        {
          if (pair.name_end && extract(input, s, n, pair, content_end, misses_left, result) < 0)
            return -1;
          const size_t j = skip_spaces(pos);
          if (j == n) return 0;
          pair = Pair{};
          pair.name_start = pos = open_at(j);
        }
        break;
      case Role::percent:
        pair.decode = true;
        [[fallthrough]];
      case Role::content:
      content:
        if (pair.name_start == no_name_yet) pair.name_start = pos;
        pos = run_end(pos + 1);
        break;
    }
    if (pos >= n) break;
  }
end:
  if (pair.name_end) return extract(input, s, n, pair, content_end, misses_left, result);
  return 0;
}

PyObject* cparse(PyObject* input) {
  Ref result = Ref::steal(PyDict_New());
  if (!result) return traceback_null("tarnwick.cparse");
  if (input == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return traceback_null("tarnwick.cparse");
  }
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(input));
  if (n == 0) return result.release();
  const int rc = read_chars(
      input, [&](const auto* s) { return scan(input, s, n, result.get()); });
  if (rc < 0) return traceback_null("tarnwick.cparse");
  return result.release();
}

const Signature parse_sig = {"parse", {&shared.str.input}, 1, 1};

PyObject* parse_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return call_with_one<cparse>(parse_sig, &PyUnicode_Type, args, nargs,
                               kwnames);
}

}  // namespace

PyMethodDef parse_def = {"parse", as_cfunction(parse_function),
                         METH_FASTCALL | METH_KEYWORDS, nullptr};

}  // namespace tarnwick
