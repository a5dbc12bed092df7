"""Slow, plain-Python statements of tarnwick's rules, for the fuzzers only.

Written from the documented behaviour, straight-line and unoptimised, and
leaning on the interpreter's own conversions (bytes.fromhex, int(t, 8), chr)
so that a difference from the native module points at the native module.
"""

import datetime
import http.cookies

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


# ---- response side -------------------------------------------------------

CONTROLS = frozenset(chr(c) for c in [*range(0x00, 0x09), *range(0x0A, 0x20), 0x7F])


def _refuse_controls(field, text):
    if any(ch in CONTROLS for ch in text):
        raise ValueError(f"Cookie {field} contains a control character")


def rfc822(d):
    if isinstance(d, datetime.datetime) and d.utcoffset() is not None:
        d = (d - d.utcoffset()).replace(tzinfo=None)
    day = http.cookies._weekdayname[d.weekday()]
    month = http.cookies._monthname[d.month]
    # A date's year always has four digits; strftime's %Y writes year 1 as "1".
    year = f"{d.year:04d}" if isinstance(d, datetime.date) else "%Y"
    return d.strftime(format(day, "") + ", %d " + format(month, "") + f" {year} %H:%M:%S GMT")


def render(name, value, path, domain, samesite, secure, httponly, max_age, expires):
    """str(Cookie(...)) with the standard quote and date tables."""
    parts = []
    text = "None" if name is None else name
    _refuse_controls("name", text)
    parts.append(text + "=")
    text = format(http.cookies._quote(value), "")
    _refuse_controls("value", text)
    parts.append(text)
    if expires:
        text = format(rfc822(expires), "")
        _refuse_controls("expires", text)
        parts.append("; Expires=" + text)
    if max_age:
        parts.append(f"; Max-Age={max_age}")
    for field, label, text in (("domain", "Domain", domain), ("path", "Path", path)):
        if text:
            _refuse_controls(field, text)
            parts.append(f"; {label}={text}")
    if secure:
        parts.append("; Secure")
    if httponly:
        parts.append("; HttpOnly")
    if samesite:
        _refuse_controls("samesite", samesite)
        parts.append("; SameSite=" + samesite)
    return "".join(parts)


# ---- assignment rules and unpickling ----------------------------------------

STATE_FIELDS = ("domain", "expires", "httponly", "max_age", "name", "path",
                "samesite", "secure", "value")
TEXT_FIELDS = frozenset(("domain", "name", "path", "samesite", "value"))
CHECKSUMS = (0x3B879A2, 0x7E03E5B, 0x791B58A)


def type_name(t):
    """What the interpreter's tp_name shows for type t."""
    if t.__flags__ & (1 << 9) or t.__module__ == "builtins":  # heap type
        return t.__name__
    return f"{t.__module__}.{t.__name__}"


def max_age(v):
    if not isinstance(v, int):
        if not hasattr(type(v), "__int__"):
            raise TypeError("an integer is required")
        r = type(v).__int__(v)
        if not isinstance(r, int):
            raise TypeError(f"__int__ returned non-int (type {type_name(type(r))})")
        v = r
    v = int(v)
    if v < 0:
        raise OverflowError("can't convert negative value to unsigned int")
    if v >= 2**64:
        raise OverflowError  # the interpreter's own text
    if v >= 2**32:
        raise OverflowError("value too large to convert to unsigned int")
    return v


def check(field, v):
    """The assignment rule of one field: the stored value, or raises."""
    if field in TEXT_FIELDS:
        if v is None or type(v) is str:
            return v
        raise TypeError(f"Expected unicode, got {type_name(type(v))}")
    if field == "max_age":
        return max_age(v)
    target = datetime.datetime if field == "expires" else bool
    if v is None or isinstance(v, target):
        return v
    raise TypeError(f"Cannot convert {type_name(type(v))} to {type_name(target)}")


def set_state(fields, state, has_dict):
    """Applies a state to `fields` (a dict, changed in place as the routine
    goes); returns the mapping to merge into __dict__, or None."""
    if state is None:
        raise TypeError("'NoneType' object is not subscriptable")
    for i, field in enumerate(STATE_FIELDS):
        if i >= len(state):
            raise IndexError("tuple index out of range")
        fields[field] = check(field, state[i])
    if len(state) > 9 and has_dict:
        probe = {}
        probe.update(state[9])  # raises what the real update raises
        return state[9]
    return None


def checksum(v):
    if not isinstance(v, int):
        if not hasattr(type(v), "__int__"):
            raise TypeError("an integer is required")
        v = type(v).__int__(v)
    v = int(v)
    if not -2**63 <= v < 2**63:
        raise OverflowError
    return v


def mismatch_message(v):
    return ("Incompatible checksums (0x%x vs (0x3b879a2, 0x7e03e5b, 0x791b58a) = "
            "(domain, expires, httponly, max_age, name, path, samesite, secure, value))" % v)


BLANK = dict.fromkeys(STATE_FIELDS)
BLANK["max_age"] = 0
