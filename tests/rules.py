"""The rules of parse() and unquote(), stated once in slow, plain Python.

The tests compare the native module with these functions, and so does the
differential fuzz target (fuzz/fuzz_differential.py), which imports this
file. Written from the documented behaviour, straight-line and
unoptimised, and leaning on the interpreter's own conversions
(bytes.fromhex, int(t, 8), chr) so that a difference from the native module
points at the native module.
"""

import sys

LIMIT = 4096
NONE_START = 2**32 - 1


def unquote(s):
    """Decode one value; None for a malformed escape."""
    out = []
    run = b""  # bytes of the current run of percent escapes
    n = len(s)
    i = 0
    while i < n:
        c = s[i]
        if c == "%":
            t = s[i + 1:i + 3]
            if len(t) != 2:
                return None
            try:
                run += bytes.fromhex(t)
            except ValueError:
                return None
            i += 3
            if i < n and s[i] == "%":
                continue  # the run goes on
            try:
                out.append(run.decode("utf-8"))
            except ValueError:
                return None
            run = b""
            continue
        if c == "\\":
            if i + 1 >= n:
                out.append("\\")
                i += 1
                continue
            d = s[i + 1]
            if d in '"\\':
                out.append(d)
                i += 2
                continue
            if d in "0123":
                try:
                    out.append(chr(int(s[i + 1:i + 4], 8)))
                except ValueError:
                    return None
                i += 4
                continue
            out.append("\\")
            i += 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def parse(s):
    """The Cookie header scanner, one state variable per line."""
    result = {}
    n = len(s)
    if n == 0:
        return result
    pos = 0
    quoted = False
    decode = False
    name_start = -1
    name_end = 0  # 0: no equals sign seen in this pair
    value_start = 0
    content_end = 0
    escape = None

    def extract():
        start = NONE_START if name_start < 0 else name_start
        stop = min(name_end, n)
        name = s[start:stop] if start < stop else ""
        stop = min(content_end + 1, n)
        value = s[value_start:stop] if value_start < stop else ""
        if decode:
            value = unquote(value)
        if value is not None:
            result[name] = value

    while True:
        if pos >= LIMIT:
            return result
        c = s[pos]
        if escape is not None and pos - escape >= 2:
            escape = None
        escaped = escape is not None
        if c == '"' and escaped:
            if quoted:
                content_end = pos
            pos += 1
        elif c == '"':
            quoted = not quoted
            escape = None
            pos += 1
        elif c == "\\" and not escaped:
            decode = True
            escape = pos
            pos += 1
        elif quoted or c not in " ;,=" or (c == "=" and name_end):
            if c == "%":
                decode = True
            if name_start < 0:
                name_start = pos
            content_end = pos
            pos += 1
        elif c == "=":
            name_end = content_end + 1
            j = pos + 1
            while j < n and s[j] == " ":
                j += 1
            if j >= n:
                value_start = n
                extract()
                return result
            if s[j] == '"':
                quoted = True
                value_start = pos = j + 1
            else:
                value_start = pos = j
        elif c == " ":
            pos += 1
        else:  # ';' or ','
            if name_end:
                extract()
            decode = False
            j = pos + 1
            while j < n and s[j] == " ":
                j += 1
            if j >= n:
                return result
            name_end = 0
            if s[j] == '"':
                quoted = True
                name_start = pos = j + 1
            else:
                name_start = pos = j
        if pos >= n:
            break
    if name_end:
        extract()
    return result


def narrowest(s):
    """Whether the str s is stored in its narrowest form. Strings of the same
    text in different forms never compare equal, so every str that tarnwick
    makes must be in that form. Slicing a copy makes the narrowest one."""
    return sys.getsizeof(s) == sys.getsizeof((s + "\0")[:-1])
