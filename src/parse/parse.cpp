// Cookie request header parsing: one left-to-right scan over the header,
// 64 characters classified at a time, that records where each pair's name
// and value lie; then each pair is cut out of the header text into a dict
// made at its final size.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "module/conventions.h"
#include "module/escapes.h"
#include "module/name_words.h"
#include "module/state.h"
#include "module/text.h"
#include "parse/parse.h"

namespace tarnwick {

namespace {

// Only the first characters of a header are scanned; space skipping after
// an equals sign or a terminator may still run past this, so positions hold
// any length.
constexpr size_t scan_limit = 4096;
// The name start before the header's first name: past every name end, it
// always gives an empty name (all ones, which the scan compares with at
// each run's end, cost the least to test).
constexpr size_t no_name_yet = ~size_t{0};

// The characters that the scan acts on, by class: the one table from which
// the block masks and each character's role are derived. Spaces are not
// here: they are passed over within runs and trimmed at their ends. A
// percent sign never stops the scan: it is only marked as an escape.
enum : uint8_t {
  quote = 1,
  backslash = 2,
  separator = 4,  // outside quotes
  equals = 8,     // outside quotes, before a pair's first one
  percent = 16,
};
struct Classes {
  uint8_t of[256];
};
constexpr Classes classes = [] {
  Classes t = {};
  t.of[static_cast<unsigned char>('"')] = quote;
  t.of[static_cast<unsigned char>('\\')] = backslash;
  t.of[static_cast<unsigned char>(';')] = separator;
  t.of[static_cast<unsigned char>(',')] = separator;
  t.of[static_cast<unsigned char>('=')] = equals;
  t.of[static_cast<unsigned char>('%')] = percent;
  return t;
}();

template <typename CharT>
inline uint8_t class_of(CharT c) {
  if constexpr (sizeof(CharT) == 1) return classes.of[c];
  return c < 256 ? classes.of[c] : 0;
}

// The characters of the classes in `mask`, as a set for the block masks.
constexpr CharSet set_of(uint8_t mask) {
  CharSet set = {};
  for (unsigned c = 0; c < 256; ++c)
    if (classes.of[c] & mask) set.chars[set.count++] = static_cast<char>(c);
  return set;
}

// One bit per character of the scanned part of a header, 64 characters a
// chunk, for each set of characters that the scan stops at in one state,
// and for the escapes that decoding stops at (and that tell a value with
// one). The end of the scanned part stops every state too, so that the scan
// looks for its next stop without a bound; a chunk more holds it when the
// part fills its chunks.
constexpr size_t chunk_count = scan_limit / chunk + 1;
struct Masks {
  uint64_t quoted[chunk_count];   // between quotes: quotes and backslashes
  uint64_t value[chunk_count];    // and separators, in a value
  uint64_t name[chunk_count];     // and equals signs, before a pair's first one
  uint64_t escapes[chunk_count];  // percent signs and backslashes, for decoding
};
// The classes of each mask.
constexpr uint8_t quoted_classes = quote | backslash;
constexpr uint8_t value_classes = quoted_classes | separator;
constexpr uint8_t name_classes = value_classes | equals;
constexpr uint8_t escape_classes = percent | backslash;
constexpr CharSet quoted_stops = set_of(quoted_classes);
constexpr CharSet value_stops = set_of(value_classes);
constexpr CharSet name_stops = set_of(name_classes);
static_assert(
    [] {
      for (unsigned c = 0; c < 256; ++c)
        if (set_of(escape_classes).contains(c) != escapes.contains(c))
          return false;
      return true;
    }(),
    "the escape classes are the decoder's escapes");

// The bit of position `stop` in each mask of a state.
inline void mark_end(size_t stop, Masks& m) {
  const size_t k = stop / chunk;
  const uint64_t bit = uint64_t{1} << (stop % chunk);
  if (stop % chunk) {
    m.quoted[k] |= bit;
    m.value[k] |= bit;
    m.name[k] |= bit;
  } else {
    m.quoted[k] = m.value[k] = m.name[k] = bit;
  }
}

// Whether the scan of text of CharT walks without masks, looking for the
// stops of the state it is in (and a value's first escape) with find_first:
// one-byte text where the classifier is the word form, which costs more
// than the searches do on a value dense with characters of the other sets
// (x=x=…, %41%41…).
template <typename CharT>
constexpr bool walk_unmarked = marks64_in_words && sizeof(CharT) == 1;

// The masks of s[0:stop].
template <typename CharT>
void classify(const CharT* s, size_t stop, Masks& m) {
  marks64_span<quoted_stops, value_stops, name_stops, escapes>(
      s, stop, {m.quoted, m.value, m.name, m.escapes});
  mark_end(stop, m);
}

// One pair as the scan found it, positions in the header. An empty value
// may start past its end: store tells it by that alone.
struct Span {
  size_t name_start, name_end;
  size_t value_start, value_end;
};

// The characters that the scan examines: the first n, at most the limit.
inline size_t scanned(size_t n) { return n < scan_limit ? n : scan_limit; }

// The scan of s[0:n], whose masks are those of s[0:scanned(n)]: calls
// emit(span) for each complete pair, in order, and returns what the last
// call returned, or 0 (an emit that fails stops the scan).
template <typename CharT, typename Emit>
int scan(const CharT* s, size_t n, const Masks& masks, Emit&& emit) {
  const size_t stop = scanned(n);
  bool quoted = false;
  size_t name_start = no_name_yet;
  size_t name_end = 0;  // 0: no equals sign in this pair yet
  size_t value_start = 0;
  size_t content_end = 0;  // the last content character, kept across pairs
  size_t run = 0;  // where the characters since the last one acted on begin
  size_t pos = 0;  // the next character to examine

  // The run [run, end) of content, and outside quotes of spaces too, has
  // ended: its first content character may start the header's first name
  // (unless `naming` is clear), its last one is the content end.
  auto close_run = [&](size_t end, bool in_quotes, bool naming = true) {
    if (run >= end) return;
    if (in_quotes) {
      if (name_start == no_name_yet) name_start = run;
      content_end = end - 1;
      return;
    }
    // From the run's last character back: one compare when it is no space,
    // and the trimming loop laid out of the way.
    size_t last = end - 1;
    if (s[last] == ' ') [[unlikely]] {
      do {
        if (last == run) return;
      } while (s[--last] == ' ');
    }
    content_end = last;
    if (naming && name_start == no_name_yet) {
      size_t first = run;
      while (s[first] == ' ') ++first;
      name_start = first;
    }
  };

  // The content end is always a character that the scan examined, so both
  // ends lie in the scanned part.
  auto finish_pair = [&] {
    Span span;
    span.name_end = name_end;
    span.name_start = name_start < name_end ? name_start : name_end;
    span.value_start = value_start;
    span.value_end = content_end + 1;
    return emit(span);
  };

  // The first position after `from` that holds no space, or n: a str's
  // characters end with a 0 (s[n]), which stops the loop.
  auto skip_spaces = [&](size_t from) {
    size_t j = from + 1;
    while (s[j] == ' ') ++j;
    return j;
  };

  // The stops of the state the scan is in, kept as the events change it;
  // without masks, only which state that is.
  const uint64_t* stops;
  // Their word of the chunk that the scan is in (k), read when the state or
  // the chunk changes: from one event to the next, the search is then a
  // shift and a bit search, with no load that waits for the last event.
  size_t k = 0;
  size_t next_chunk = chunk;  // where chunk k + 1 begins
  uint64_t word = 0;
  auto enter = [&](const uint64_t* state_stops) {
    stops = state_stops;
    if constexpr (!walk_unmarked<CharT>) word = stops[k];
  };
  enter(masks.name);

  // The first stop of the state at or after pos (stop at the latest).
  auto next_stop = [&]() -> size_t {
    if constexpr (walk_unmarked<CharT>) {
      if (stops == masks.quoted) return find_first<quoted_stops>(s, pos, stop);
      if (stops == masks.value) return find_first<value_stops>(s, pos, stop);
      return find_first<name_stops>(s, pos, stop);
    } else {
      // pos only moves on.
      if (pos >= next_chunk) [[unlikely]] {
        k = pos / chunk;
        next_chunk = chunk * (k + 1);
        word = stops[k];
      }
      // The end of the scanned part is a stop of every state.
      uint64_t bits = word & (~uint64_t{0} << (pos % chunk));
      while (!bits) {
        bits = word = stops[++k];
        next_chunk += chunk;
      }
      return next_chunk - chunk + static_cast<size_t>(std::countr_zero(bits));
    }
  };

  // Where a name or value found at j, outside quotes, begins: past an
  // opening quote. What follows stops at `outside` unless it is quoted.
  auto open_at = [&](size_t j, const uint64_t* outside) {
    if (s[j] != '"') {
      enter(outside);
      return j;
    }
    quoted = true;
    enter(masks.quoted);
    return j + 1;
  };
  auto outside_quotes = [&] { return name_end ? masks.value : masks.name; };

  // The pair in progress at the scan limit is dropped.
  auto at_end = [&] {
    if (pos < n) return 0;
    close_run(n, quoted);
    return name_end ? finish_pair() : 0;
  };

  // Each event leaves pos at most at the end of the scanned part.
  for (;;) {
    const size_t e = next_stop();
    if (e == stop) {
      pos = stop;
      return at_end();
    }
    // The common events first; equals signs and separators only stop the
    // scan outside quotes.
    const uint8_t c = class_of(s[e]);
    if (c == equals) {
      close_run(e, false);
      name_end = content_end + 1;
      const size_t j = skip_spaces(e);
      if (j >= stop) [[unlikely]] {
        // Nothing more is scanned: the pair ends if its value is empty or
        // only an opening quote.
        if (j < n && open_at(j, masks.value) < n) return 0;
        value_start = n;
        return finish_pair();
      }
      value_start = run = pos = open_at(j, masks.value);
    } else if (c == separator) {
      if (name_end) {
        // A name start found in a value would lie past the name's end, so
        // the name reads as empty all the same, and the next pair sets its
        // own.
        close_run(e, false, false);
        const int rc = finish_pair();
        if (rc < 0) return rc;
      } else {
        close_run(e, false);
      }
      // When nothing more is scanned, a pair begun there would be dropped.
      const size_t j = skip_spaces(e);
      if (j >= stop) [[unlikely]]
        return 0;
      name_end = 0;
      name_start = run = pos = open_at(j, masks.name);
    } else if (c == quote) {
      close_run(e, quoted);
      quoted = !quoted;
      enter(quoted ? masks.quoted : outside_quotes());
      run = pos = e + 1;
    } else {
      // A backslash, an escape: only a following quote or backslash reads
      // differently.
      close_run(e, quoted);
      run = pos = e + 1;
      if (pos >= stop) continue;
      if (s[pos] == '"') {
        if (quoted) content_end = pos;
        run = pos = pos + 1;
      } else if (s[pos] == '\\') {
        ++pos;  // content: the run begins at it
      }
    }
  }
}

// A new string for s[start:end] of a header, ASCII when `ascii` is set.
template <typename CharT>
TARNWICK_ALWAYS_INLINE inline PyObject* cut(bool ascii, const CharT* s,
                                            size_t start, size_t end) {
  if (start >= end) return Py_NewRef(shared.str.empty);
  const size_t len = end - start;
  if constexpr (sizeof(CharT) == 1)
    if (ascii) return ascii_str(s + start, len);
  return str_from(s + start, len, ascii ? 0 : char_bits(s + start, len));
}

// The name p[0:len] of an ASCII header, from the cache (see NameCache), or
// new, then kept there unless the header has used up its misses: borrowed
// from the cache, or when not kept there, a new reference held by `made`.
TARNWICK_ALWAYS_INLINE inline PyObject* cached_name(const Py_UCS1* p,
                                                    size_t len,
                                                    size_t& misses_left,
                                                    Ref& made) {
  using Cache = NameCache;
  static_assert(std::has_single_bit(Cache::set_count) &&
                Cache::way_count < 256);
  constexpr int set_shift = 64 - std::countr_zero(Cache::set_count);
  static_assert(Cache::name_max < 256);
  const NameWords words = name_words(p, len);
  const uint64_t key = name_key(words, len);
  const size_t set = static_cast<size_t>(key >> set_shift);
  Cache::Entry* ways = shared.names.sets[set];
  // Every way, a compare of keys each (an empty way's key matches none),
  // then of the words kept beside the name: a name of up to 16 characters
  // is told without reading the str.
  TARNWICK_UNROLL_8
  for (size_t w = 0; w < Cache::way_count; ++w)
    if (ways[w].key == key && ways[w].head == words.head &&
        ways[w].tail == words.tail &&
        (len <= 16 || same_middle(ascii_data(ways[w].name), p, len)))
      return ways[w].name;
  PyObject* name = ascii_str(p, len);
  if (!name || !misses_left) {
    made.reset(name);
    return name;
  }
  --misses_left;
  // A kept name's hash is made now, so that every insert of it may take
  // it as known (a str's hash cannot fail).
  PyObject_Hash(name);
  // The ways fill in order and are never emptied.
  size_t w = 0;
  while (w < Cache::way_count && ways[w].name) ++w;
  if (w == Cache::way_count) {
    w = shared.names.next_victim[set];
    shared.names.next_victim[set] =
        static_cast<uint8_t>((w + 1) % Cache::way_count);
  }
  // Releasing a str runs no Python code.
  PyObject* old = ways[w].name;
  ways[w] = {key, words.head, words.tail, name};
  Py_XDECREF(old);
  return name;
}

// The name s[start:end] of a header, ASCII when `ascii` is set: borrowed
// from the name cache, or a new reference held by `made`.
template <typename CharT>
TARNWICK_ALWAYS_INLINE inline PyObject* name_at(bool ascii, const CharT* s,
                                                size_t start, size_t end,
                                                size_t& misses_left,
                                                Ref& made) {
  if constexpr (sizeof(CharT) == 1) {
    const size_t len = end - start;
    // An empty name wraps to no length the cache keeps.
    if (ascii && len - 1 < NameCache::name_max)
      return cached_name(s + start, len, misses_left, made);
  }
  made.reset(cut(ascii, s, start, end));
  return made.get();
}

// The pairs of one header on their way into its dict: spans are gathered
// so that the dict is made at its size, in batches so that a header of
// many short pairs needs no more room.
template <typename CharT>
class Pairs {
 public:
  Pairs(PyObject* input, const CharT* s, const uint64_t* escapes)
      : input_(input),
        s_(s),
        escapes_(escapes),
        ascii_(PyUnicode_IS_ASCII(input)) {}
  Pairs(const Pairs&) = delete;
  Pairs& operator=(const Pairs&) = delete;
  ~Pairs() { Py_XDECREF(result_); }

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

  // The dict of every pair added, those before `next` the last, or null
  // with an exception set.
  PyObject* finish(const Span* next) {
    if (flush(next) < 0) return nullptr;
    PyObject* result = result_;
    result_ = nullptr;
    return result;
  }

 private:
  static constexpr size_t batch = 64;

  // Stores the spans before `end`: out of line, so that the scan that adds
  // them keeps its registers, with store inlined in its loop.
  TARNWICK_NOINLINE int flush(const Span* end) {
    if (!result_ &&
        !(result_ = new_presized_dict(static_cast<size_t>(end - spans_))))
      return -1;
    return ascii_ ? store_all<true>(end) : store_all<false>(end);
  }

  // The header's width told once for the batch rather than at each cut;
  // each loop has its own copy of store and what it calls (always inlined:
  // the compiler would otherwise call them).
  template <bool ascii>
  int store_all(const Span* end) {
    for (const Span* span = spans_; span != end; ++span)
      if (store<ascii>(*span) < 0) return traceback_int("tarnwick.extract");
    return 0;
  }

  // The first escape of s[start:end], start < end, or end.
  size_t first_escape(size_t start, size_t end) const {
    if constexpr (walk_unmarked<CharT>)
      return find_first<escapes>(s_, start, end);
    else
      return next_escape(escapes_, start, end);
  }

  // Stores one pair's name and value. The value is cut out of the header,
  // or when it has an escape, decoded straight from it; its first escape is
  // looked for here rather than in the scan, which then keeps its registers
  // for its own state. The value comes first: decoding may run Python code
  // (chr), and the name is then stored before any more can run.
  template <bool ascii>
  TARNWICK_ALWAYS_INLINE int store(const Span& span) {
    const size_t start = span.value_start, end = span.value_end;
    PyObject* value;
    if (start >= end) {
      value = Py_NewRef(shared.str.empty);
    } else if (const size_t first = first_escape(start, end); first < end) {
      value = unquote_slice(input_, s_, start, first, end, escapes_);
      if (!value) return -1;
      // A malformed escape drops the pair; an earlier value stays.
      if (value == Py_None) {
        Py_DECREF(value);
        return 0;
      }
    } else {
      value = cut(ascii, s_, start, end);
      if (!value) return -1;
    }
    Ref made;
    PyObject* name =
        name_at(ascii, s_, span.name_start, span.name_end, misses_left_, made);
    // Exact str keys with their hashes cached: the insert runs no Python
    // code, so a borrowed name stays in the cache meanwhile. A kept name's
    // hash is known.
    const int rc = !name  ? -1
                   : made ? PyDict_SetItem(result_, name, value)
                          : dict_set_hashed(result_, name, value);
    Py_DECREF(value);
    return rc;
  }

  PyObject* input_;
  const CharT* s_;
  const uint64_t* escapes_;  // of the scanned part, or null without masks
  bool ascii_;  // whether the header is ASCII, told once for every pair
  PyObject* result_ = nullptr;
  size_t misses_left_ = NameCache::misses_per_header;
  Span spans_[batch];
};

PyObject* cparse(PyObject* input) {
  if (input == Py_None) {
    PyErr_SetString(PyExc_TypeError, "object of type 'NoneType' has no len()");
    return traceback_null("tarnwick.cparse");
  }
  const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(input));
  PyObject* result = read_chars(input, [&](const auto* s) -> PyObject* {
    using CharT = std::remove_cvref_t<decltype(*s)>;
    Masks masks;
    if constexpr (!walk_unmarked<CharT>) classify(s, scanned(n), masks);
    Pairs pairs(input, s, walk_unmarked<CharT> ? nullptr : masks.escapes);
    Span* next = pairs.first();
    if (scan(s, n, masks,
             [&](const Span& span) { return pairs.add(next, span); }) < 0)
      return nullptr;
    return pairs.finish(next);
  });
  if (!result) return traceback_null("tarnwick.cparse");
  return result;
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
