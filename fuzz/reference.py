"""Slow, plain-Python statements of tarnwick's response-side rules
(rendering, dates, assignment and unpickling), for the fuzzers only. The
request side, parse() and unquote(), is stated once in tests/rules.py,
which the tests share.

Written from the documented behaviour, straight-line and unoptimised, so
that a difference from the native module points at the native module.
"""

import datetime
import http.cookies

import common  # noqa: F401 - puts tests/ on the path
from layout import STATE as STATE_FIELDS

CONTROLS = frozenset(chr(c) for c in [*range(0x00, 0x09), *range(0x0A, 0x20), 0x7F])


def _refuse_controls(field, text):
    if any(ch in CONTROLS for ch in text):
        raise ValueError(f"Cookie {field} contains a control character")


def rfc822(d):
    if isinstance(d, datetime.datetime) and d.utcoffset() is not None:
        d = (d - d.utcoffset()).replace(tzinfo=None)
    day = http.cookies._weekdayname[d.weekday()]
    month = http.cookies._monthname[d.month]
    # A date's year before 1000 is written with four digits (strftime's %Y
    # writes year 1 as "1"); later years are left to %Y.
    year = f"{d.year:04d}" if isinstance(d, datetime.date) and d.year < 1000 else "%Y"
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

TEXT_FIELDS = frozenset(("domain", "name", "path", "samesite", "value"))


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


BLANK = dict.fromkeys(STATE_FIELDS)
BLANK["max_age"] = 0
