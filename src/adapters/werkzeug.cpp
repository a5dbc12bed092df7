// werkzeug.sansio.http.parse_cookie, its regular expression matched by
// hand: at each position, spaces or tabs, a name of characters other than
// space, tab, '=', '"' and ';', then optionally '=' and a value (a quoted
// string whose backslash escapes any character but a newline, or a token of
// characters other than space, tab, '"' and ';'), spaces or tabs, and ';'
// or the end. Where that fails, everything up to the next ';' is skipped.
// Nothing in the pattern can succeed by backtracking: each part ends where
// the next cannot begin.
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

template <typename CharT>
size_t skip_blanks(const CharT* s, size_t pos, size_t n) {
  // Most characters are above the space: one compare tells them.
  while (pos < n && s[pos] <= ' ' && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  return pos;
}

// True when the pattern may end at `pos` (after blanks): ';' or the end;
// `next` is then where the following match starts.
template <typename CharT>
bool ends(const CharT* s, size_t pos, size_t n, size_t& next) {
  // Most values end at their ';', and most of those have one space after
  // it, which the next match would skip.
  if (pos < n && s[pos] == ';') {
    next = pos + 1 + (pos + 1 < n && s[pos + 1] == ' ');
    return true;
  }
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

// Whether unslash would give s[start:end] back as it is: no backslash, and
// no surrogate, which fails to encode.
template <typename CharT>
bool plain_quoted(const CharT* s, size_t start, size_t end) {
  bool plain = find_first<any_of("\\")>(s, start, end) == end;
  if constexpr (sizeof(CharT) > 1) {
    for (size_t k = start; plain && k < end; ++k)
      if (s[k] >= 0xD800 && s[k] <= 0xDFFF) plain = false;
  }
  return plain;
}

// A quoted value: its inner text encoded as UTF-8 (strictly, so a lone
// surrogate raises as str.encode does), each backslash and three octal
// digits (the first at most 3) made that byte, a backslash and any other
// byte but a newline that byte, then decoded with errors="replace".
PyObject* unslash(PyObject* text, size_t start, size_t end) {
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

// What ends a name, and what ends a token value.
enum class Stop { name, token };
constexpr CharSet name_stops = any_of(" \t=\";");
constexpr CharSet token_stops = any_of(" \t\";");
template <Stop stop>
constexpr CharSet stops_of = stop == Stop::name ? name_stops : token_stops;

// The stops of wider text, found a character at a time.
template <typename CharT>
struct FoundStops {
  const CharT* s;
  size_t n;
  template <Stop stop>
  size_t next(size_t pos) const {
    return find_first<stops_of<stop>>(s, pos, n);
  }
};

// The stops of one-byte text as bit masks, 64 characters a chunk, a window
// of chunks classified at once as the scan reaches it: a header's pairs are
// found with a bit search each rather than a search call. The end of the
// text is a stop of both sets, so that a search runs to a stop without a
// bound.
class ChunkMasks {
 public:
  ChunkMasks(const Py_UCS1* s, size_t n) : s_(s), n_(n) {}
  ChunkMasks(const ChunkMasks&) = delete;
  ChunkMasks& operator=(const ChunkMasks&) = delete;

  // The name and token stops of chunk k, which holds a position at most n.
  TARNWICK_ALWAYS_INLINE void of(size_t k, uint64_t& name, uint64_t& token) {
    size_t j = k - base_;
    if (j >= count_) [[unlikely]] {
      fill(k);
      j = 0;
    }
    name = name_[j];
    token = token_[j];
  }

  // The first chunk after chunk k (one of the window) that holds a stop of
  // `stop`, its words in name and token: a load and a test a chunk, as a
  // long value passes over many.
  template <Stop stop>
  TARNWICK_ALWAYS_INLINE size_t after(size_t k, uint64_t& name,
                                      uint64_t& token) {
    const uint64_t* words = stop == Stop::name ? name_ : token_;
    size_t j = k - base_;
    for (;;) {
      // A full window is followed by a chunk of stops; the last holds the
      // end, a stop of both sets.
      while (!words[++j]) {
      }
      if (j < count_) [[likely]]
        break;
      fill(base_ + j);
      j = 0;
      if (words[0]) break;
    }
    name = name_[j];
    token = token_[j];
    return base_ + j;
  }

 private:
  static constexpr size_t window = 64;  // chunks: most headers in one

  // Classifies the window from chunk k: up to the end of the text, whose
  // position is a stop of both sets (alone in the chunk after a full
  // window when the text ends there, as a 4 KB header does), or a full
  // window and a chunk of stops. The name stops are the token stops and
  // '='. Out of line, as most headers need it once.
  TARNWICK_NOINLINE void fill(size_t k) {
    const size_t rest = n_ - chunk * k;
    const bool last = rest <= chunk * window;
    const size_t len = last ? rest : chunk * window;
    base_ = k;
    count_ = last ? len / chunk + 1 : window;
    marks64_span<token_stops, any_of("=")>(s_ + chunk * k, len,
                                           {token_, name_});
    if (!last) {
      name_[window] = token_[window] = ~uint64_t{0};
    } else {
      // The end in the last chunk, or alone in the one after the text's.
      const size_t at = len / chunk;
      if (len % chunk == 0) name_[at] = token_[at] = 0;
      const uint64_t end = uint64_t{1} << (len % chunk);
      name_[at] |= end;
      token_[at] |= end;
    }
    for (size_t j = 0; j < count_; ++j) name_[j] |= token_[j];
  }

  const Py_UCS1* s_;
  size_t n_;
  size_t base_ = 0, count_ = 0;  // the chunks of the window
  uint64_t name_[window + 1], token_[window + 1];
};

// The scan's place in the masks: the words of the chunk it is in, read
// again only when it moves to another, so that from one stop to the next
// there is a shift and a bit search, and no load that waits for the last
// stop. Kept by value in the scan, which keeps it in registers.
class ChunkStops {
 public:
  explicit ChunkStops(ChunkMasks& masks) : masks_(&masks) { enter(0); }

  // The first stop at or after pos (at most n).
  template <Stop stop>
  TARNWICK_ALWAYS_INLINE size_t next(size_t pos) {
    size_t off = pos - start_;
    if (off >= chunk) [[unlikely]] {
      enter(pos / chunk);
      off = pos % chunk;
    }
    uint64_t bits = (stop == Stop::name ? name_ : token_) >> off << off;
    if (!bits) {
      start_ = chunk * masks_->after<stop>(start_ / chunk, name_, token_);
      bits = stop == Stop::name ? name_ : token_;
    }
    return start_ + static_cast<size_t>(std::countr_zero(bits));
  }

 private:
  TARNWICK_ALWAYS_INLINE void enter(size_t k) {
    start_ = chunk * k;
    masks_->of(k, name_, token_);
  }

  ChunkMasks* masks_;
  size_t start_ = 0;  // of the chunk the words are of
  uint64_t name_ = 0, token_ = 0;
};

// One pair as the scan found it: where its name and value lie, the value's
// quotes included. A token holds no quote, so a value that begins with one
// is quoted.
struct Span {
  size_t name, name_end, value, value_end;
};

// Calls emit(span) for each pair that the pattern matches, in order; stops
// at the first that fails (-1) and returns its result.
template <typename CharT, typename Stops, typename Emit>
int scan(const CharT* s, size_t n, Stops stops, Emit&& emit) {
  for (size_t pos = 0;;) {
    const size_t name = skip_blanks(s, pos, n);
    const size_t name_end = stops.template next<Stop::name>(name);
    size_t next = 0, value = 0, value_end = 0;
    bool matched = false;
    if (name_end > name) {
      // Most names end at their '='.
      const size_t eq = name_end < n && s[name_end] == '='
                            ? name_end
                            : skip_blanks(s, name_end, n);
      if (eq < n && s[eq] == '=') {
        value = skip_blanks(s, eq + 1, n);
        if (value < n && s[value] == '"') {
          value_end = quoted_end(s, value, n);
          matched = value_end && ends(s, value_end, n, next);
        }
        if (!matched) {
          // A token, empty where a quoted string did not end the pattern.
          value_end = stops.template next<Stop::token>(value);
          matched = ends(s, value_end, n, next);
        }
      } else {
        value = value_end = name_end;
        matched = ends(s, name_end, n, next);
      }
    }
    if (!matched) {
      const size_t semicolon = find_first<any_of(";")>(s, pos, n);
      if (semicolon == n) return 0;
      pos = semicolon + 1;
      continue;
    }
    if (emit(Span{name, name_end, value, value_end}) < 0) return -1;
    pos = next;
  }
}

// What the pairs are gathered into: the list of every (name, value) pair,
// or the mapping that Werkzeug's multi-dict takes for the same contents,
// each name's value, or the list of its values when it repeats.
enum class Into { pairs, mapping };

// The pairs on their way into the result: spans are gathered so that the
// list or dict of most headers is made at its size, in batches so that a
// header of many pairs needs no more room.
template <typename CharT, Into into>
class Pairs {
 public:
  Pairs(Names* names, PyObject* text, const CharT* s)
      : names_(names), text_(text), s_(s), ascii_(PyUnicode_IS_ASCII(text)) {}
  Pairs(const Pairs&) = delete;
  Pairs& operator=(const Pairs&) = delete;

  // The place of the first span of a batch. The caller keeps the next
  // place and hands it to add and finish: as a member, it would be loaded
  // and stored for each pair.
  Span* first() { return spans_; }

  // Adds a span at `next`, storing the batch once it is full.
  int add(Span*& next, const Span& span) {
    *next++ = span;
    if (next != spans_ + batch) return 0;
    next = spans_;
    return flush(spans_ + batch);
  }

  // The result of every pair added, those before `next` the last, or null
  // with an exception set.
  PyObject* finish(const Span* next) {
    if (flush(next) < 0) return nullptr;
    if (!result_)
      result_ = Ref::steal(into == Into::pairs ? PyList_New(0) : PyDict_New());
    return result_.release();
  }

 private:
  static constexpr size_t batch = 128;

  // Apart from the scan, which keeps its registers.
  TARNWICK_NOINLINE int flush(const Span* end) {
    const size_t count = static_cast<size_t>(end - spans_);
    if (!count) return 0;
    if constexpr (into == Into::mapping) {
      if (!result_ && !(result_ = Ref::steal(new_presized_dict(count))))
        return -1;
      for (size_t k = 0; k < count; ++k)
        if (store(spans_[k]) < 0) return -1;
      return 0;
    }
    if (!result_) {
      // A new list's slots are empty until set, and released as none.
      result_ = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
      if (!result_) return -1;
      for (size_t k = 0; k < count; ++k) {
        PyObject* pair = make(spans_[k]);
        if (!pair) return -1;
        PyList_SET_ITEM(result_.get(), static_cast<Py_ssize_t>(k), pair);
      }
      return 0;
    }
    for (size_t k = 0; k < count; ++k) {
      Ref pair = Ref::steal(make(spans_[k]));
      if (!pair || PyList_Append(result_.get(), pair.get()) < 0) return -1;
    }
    return 0;
  }

  // The span's name and value, new references, or false with an exception.
  TARNWICK_ALWAYS_INLINE bool cut(const Span& span, Ref& key, Ref& val) {
    key = Ref::steal(name_at(names_, text_, s_, span.name, span.name_end));
    if (!key) return false;
    size_t start = span.value, end = span.value_end;
    if (end > start && s_[start] == '"') {
      ++start;
      --end;
      if (!plain_quoted(s_, start, end)) {
        val = Ref::steal(unslash(text_, start, end));
        return static_cast<bool>(val);
      }
    }
    val = Ref::steal(value_at(start, end));
    return static_cast<bool>(val);
  }

  // A new (name, value) tuple of the span.
  TARNWICK_ALWAYS_INLINE PyObject* make(const Span& span) {
    Ref key, val;
    if (!cut(span, key, val)) return nullptr;
    PyObject* pair = PyTuple_New(2);
    if (!pair) return nullptr;
    PyTuple_SET_ITEM(pair, 0, key.release());
    PyTuple_SET_ITEM(pair, 1, val.release());
    return pair;
  }

  // The span's value under its name, or added to the name's earlier ones.
  // Values are str, so a list there is one made here. The dict is not yet
  // seen by any Python code, and its keys are exact str. Where
  // PyDict_SetDefault can hide a failed insert, an exception set is a
  // failure too, and the dict is not used again.
  TARNWICK_ALWAYS_INLINE int store(const Span& span) {
    Ref key, val;
    if (!cut(span, key, val)) return -1;
    PyObject* dict = result_.get();
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    PyObject* kept = PyDict_SetDefault(dict, key.get(), val.get());
    if (!kept || (set_default_hides_failure() && PyErr_Occurred())) return -1;
    if (PyDict_GET_SIZE(dict) > size) return 0;
    if (PyList_CheckExact(kept)) return PyList_Append(kept, val.get());
    // The first repeat: both values into a list (its allocation may run a
    // collection, so the first is held).
    Ref first = Ref::incref(kept);
    Ref both = Ref::steal(PyList_New(2));
    if (!both) return -1;
    PyList_SET_ITEM(both.get(), 0, first.release());
    PyList_SET_ITEM(both.get(), 1, val.release());
    return PyDict_SetItem(dict, key.get(), both.get());
  }

  // text[start:end], copied straight when the text is ASCII.
  PyObject* value_at(size_t start, size_t end) {
    if constexpr (sizeof(CharT) == 1)
      if (ascii_ && end > start) return ascii_str(s_ + start, end - start);
    return PyUnicode_Substring(text_, static_cast<Py_ssize_t>(start),
                               static_cast<Py_ssize_t>(end));
  }

  Names* names_;
  PyObject* text_;
  const CharT* s_;
  bool ascii_;
  Ref result_;
  Span spans_[batch];
};

template <Into into, typename CharT>
PyObject* parse(Names* names, PyObject* text, const CharT* s, size_t n) {
  Pairs<CharT, into> pairs(names, text, s);
  auto run = [&](auto stops) {
    Span* next = pairs.first();
    const int rc = scan(
        s, n, stops, [&](const Span& span) { return pairs.add(next, span); });
    return rc < 0 ? nullptr : pairs.finish(next);
  };
  // Wider text, and a header shorter than a chunk (which would be copied to
  // be classified), are searched as they stand.
  if constexpr (sizeof(CharT) == 1) {
    if (n >= chunk) {
      ChunkMasks masks(s, n);
      return run(ChunkStops(masks));
    }
  }
  return run(FoundStops<CharT>{s, n});
}

}  // namespace

PyObject* werkzeug_cookies(PyObject* module, PyObject* text) {
  return parse_text("werkzeug_cookies", text, [&](const auto* s, size_t n) {
    return parse<Into::pairs>(names_of(module), text, s, n);
  });
}

PyObject* werkzeug_mapping(PyObject* module, PyObject* text) {
  return parse_text("werkzeug_mapping", text, [&](const auto* s, size_t n) {
    return parse<Into::mapping>(names_of(module), text, s, n);
  });
}

}  // namespace tarnwick
