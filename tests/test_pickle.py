import copy
import datetime
import gc
import pickle
import re
import struct
import sys

import pytest

import tarnwick
from layout import MD5, SHA1, SHA256, refused
from layout import STATE as FIELDS  # alphabetical, not the record order
from tarnwick import Cookie, __pyx_unpickle_Cookie as unpickle

BLANK = (None, None, None, 0, None, None, None, None, None)


def fields(c):
    return tuple(getattr(c, f) for f in FIELDS)


class Stamp(datetime.datetime):
    pass


class Derived(Cookie):
    """Records every call of __new__ and __init__: loading must make none."""
    calls = []

    def __new__(cls, *args, **kwargs):
        Derived.calls.append("__new__")
        return super().__new__(cls, *args, **kwargs)

    def __init__(self, *args, **kwargs):
        Derived.calls.append("__init__")
        super().__init__(*args, **kwargs)


class Slotted(Cookie):
    __slots__ = ("extra",)


class Tracked(Cookie):
    """Target of failed loads; no instance may outlive the failure."""


def tracked_alive():
    gc.collect()
    return sum(type(o) is Tracked for o in gc.get_objects())


SAMPLES = {
    "defaults": lambda: Cookie("sid", "abc123"),
    "all set": lambda: Cookie("id", "x y", path=None, domain="example.org",
                              secure=True, httponly=None, max_age=4294967295,
                              expires=datetime.datetime(2030, 1, 2, 3, 4, 5),
                              samesite="Lax"),
    "datetime subclass": lambda: Cookie("a", "", expires=Stamp(2001, 2, 3)),
    "non-ascii": lambda: Cookie("\u00e9\U0001f36a", "\u2603\n\\"),
    "blank": lambda: Cookie.__new__(Cookie),
    "max_age only": lambda: _with_max_age(Cookie.__new__(Cookie), 5),
}


def _with_max_age(c, n):
    c.max_age = n
    return c


@pytest.fixture(params=sorted(SAMPLES))
def sample(request):
    return SAMPLES[request.param]()


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_round_trip(sample, protocol):
    back = pickle.loads(pickle.dumps(sample, protocol))
    assert type(back) is Cookie and back is not sample
    assert fields(back) == fields(sample)


@pytest.mark.parametrize("clone", [copy.copy, copy.deepcopy])
def test_copy(sample, clone):
    back = clone(sample)
    assert type(back) is Cookie and back is not sample
    assert fields(back) == fields(sample)


def test_reduce_shares_field_objects():
    c = SAMPLES["all set"]()
    func, args, state = c.__reduce__()
    assert func is unpickle
    assert args == (Cookie, SHA256, None)
    assert state == fields(c)
    assert all(s is v for i, (s, v) in enumerate(zip(state, fields(c))) if i != 3)


@pytest.mark.parametrize("max_age", [0, 5])
def test_blank_object_reduces_to_the_direct_form(max_age):
    c = _with_max_age(Cookie.__new__(Cookie), max_age)
    state = (None, None, None, max_age, None, None, None, None, None)
    assert c.__reduce__() == (unpickle, (Cookie, SHA256, state))


@pytest.mark.parametrize("field", [f for f in FIELDS if f != "max_age"])
def test_any_reference_field_selects_the_set_state_form(field):
    c = Cookie.__new__(Cookie)
    setattr(c, field, {"expires": datetime.datetime(2000, 1, 1),
                       "httponly": False, "secure": False}.get(field, ""))
    assert len(c.__reduce__()) == 3


def test_reduce_looks_the_function_up_at_each_call(monkeypatch, entries):
    c = Cookie("a", "b")
    monkeypatch.setattr(tarnwick, "__pyx_unpickle_Cookie", len)
    assert c.__reduce__()[0] is len
    monkeypatch.delattr(tarnwick, "__pyx_unpickle_Cookie")
    with pytest.raises(NameError,
                       match=r"^name '__pyx_unpickle_Cookie' is not defined$") as e:
        c.__reduce__()
    assert entries(e) == ["tarnwick.Cookie.__reduce__"]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_derived_class_keeps_its_dict_without_running_new_or_init(protocol):
    c = Derived("a", "b", max_age=9)
    c.colour = "red"
    func, args, state = c.__reduce__()
    assert args == (Derived, SHA256, None)
    assert len(state) == 10 and state[9] is c.__dict__
    Derived.calls.clear()
    back = pickle.loads(pickle.dumps(c, protocol))
    assert Derived.calls == []
    assert type(back) is Derived
    assert fields(back) == fields(c) and back.colour == "red"


def test_derived_blank_object_with_empty_dict_uses_the_set_state_form():
    c = Derived.__new__(Derived)
    func, args, state = c.__reduce__()
    assert args == (Derived, SHA256, None)
    assert state == BLANK + ({},) and state[9] is c.__dict__
    assert copy.copy(c).__dict__ == {}


def test_slots_are_not_captured():
    c = Slotted("a", "b")
    c.extra = 1
    state = c.__reduce__()[2]
    assert len(state) == 9
    back = pickle.loads(pickle.dumps(c))
    assert type(back) is Slotted and fields(back) == fields(c)
    assert not hasattr(back, "extra")


def test_dict_lookup_errors_other_than_attribute_error_propagate(entries):
    class Broken(Cookie):
        @property
        def __dict__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError) as e:
        Broken("a", "b").__reduce__()
    assert entries(e) == ["tarnwick.Cookie.__reduce__"]


GOOD = ("new.example", datetime.datetime(2030, 1, 2, 3, 4, 5), True, 7,
        "n2", "/p2", "Strict", True, "v2")


@pytest.mark.parametrize("checksum", [SHA256, SHA1, MD5, SHA256 + 0.9])
def test_accepted_checksums(checksum):
    c = unpickle(Cookie, checksum, GOOD)
    assert type(c) is Cookie and fields(c) == GOOD


def test_unpickle_without_state_gives_a_blank_object():
    c = unpickle(__pyx_type=Cookie, __pyx_checksum=SHA256, __pyx_state=None)
    assert type(c) is Cookie and fields(c) == BLANK


def test_unpickle_uses_the_type_it_created(monkeypatch):
    monkeypatch.setattr(tarnwick, "Cookie", None)
    assert fields(unpickle(Cookie, SHA256, GOOD)) == GOOD


def test_ten_elements_on_an_object_without_dict_ignore_the_tenth():
    c = unpickle(Cookie, SHA256, GOOD + (5, "more"))
    assert fields(c) == GOOD


def test_setstate_applies_and_returns_none():
    c = Cookie("a", "b")
    assert c.__setstate__(__pyx_state=GOOD) is None
    assert fields(c) == GOOD


def bad(i, value):
    return GOOD[:i] + (value,) + GOOD[i + 1:]


class StrSub(str):
    pass


class TupleSub(tuple):
    pass


class IndexOnly:
    def __index__(self):
        return SHA256


class IntLike:
    def __init__(self, n):
        self.n = n

    def __int__(self):
        return self.n


SET = ["tarnwick.Cookie.__setstate__",
       "tarnwick.__pyx_unpickle_Cookie__set_state"]
LOAD = ["tarnwick.__pyx_unpickle_Cookie"]
LOAD_SET = LOAD + ["tarnwick.__pyx_unpickle_Cookie__set_state"]


def refused_pattern(v):
    return "^" + re.escape(refused(v)) + "$"


# (how, arguments, exception, message pattern, entries, fields restored)
ERRORS = {
    # __setstate__ on an existing cookie: the fields before the failing
    # element are the new ones, the rest stay as they were.
    "set short": ("set", (GOOD[:8],), IndexError, r"^tuple index out of range$", SET, 8),
    "set empty": ("set", ((),), IndexError, r"^tuple index out of range$", SET, 0),
    "set None": ("set", (None,), TypeError,
                 r"^'NoneType' object is not subscriptable$", SET, 0),
    "set list": ("set", (list(GOOD),), TypeError, r"^Expected tuple, got list$",
                 SET[:1], 0),
    "set tuple subclass": ("set", (TupleSub(GOOD),), TypeError,
                           r"^Expected tuple, got TupleSub$", SET[:1], 0),
    "set domain int": ("set", (bad(0, 5),), TypeError, r"^Expected unicode, got int$",
                       SET, 0),
    "set expires str": ("set", (bad(1, "2030"),), TypeError,
                        r"^Cannot convert str to datetime.datetime$", SET, 1),
    "set expires date": ("set", (bad(1, datetime.date(2030, 1, 1)),), TypeError,
                         r"^Cannot convert datetime.date to datetime.datetime$", SET, 1),
    "set httponly int": ("set", (bad(2, 1),), TypeError,
                         r"^Cannot convert int to bool$", SET, 2),
    "set max_age negative": ("set", (bad(3, -1),), OverflowError,
                             r"^can't convert negative value to unsigned int$", SET, 3),
    "set max_age too large": ("set", (bad(3, 2**32),), OverflowError,
                              r"^value too large to convert to unsigned int$", SET, 3),
    "set max_age str": ("set", (bad(3, "10"),), TypeError,
                        r"^an integer is required$", SET, 3),
    "set max_age None": ("set", (bad(3, None),), TypeError,
                         r"^an integer is required$", SET, 3),
    "set name bytes": ("set", (bad(4, b"n"),), TypeError,
                       r"^Expected unicode, got bytes$", SET, 4),
    "set path str subclass": ("set", (bad(5, StrSub("/")),), TypeError,
                              r"^Expected unicode, got StrSub$", SET, 5),
    "set samesite int": ("set", (bad(6, 1),), TypeError,
                         r"^Expected unicode, got int$", SET, 6),
    "set secure str": ("set", (bad(7, "yes"),), TypeError,
                       r"^Cannot convert str to bool$", SET, 7),
    "set value int": ("set", (bad(8, 0),), TypeError, r"^Expected unicode, got int$",
                      SET, 8),
    "set dict not a mapping": ("set", (GOOD + (5,),), TypeError, r"not iterable",
                               SET, 9),
    "set no argument": ("set", (), TypeError,
                        r"^__setstate__\(\) takes exactly 1 positional argument \(0 given\)$",
                        SET[:1], 0),
    "set two arguments": ("set", (GOOD, GOOD), TypeError,
                          r"^__setstate__\(\) takes exactly 1 positional argument \(2 given\)$",
                          SET[:1], 0),
    "reduce argument": ("reduce", (1,), TypeError,
                        r"^__reduce__\(\) takes exactly 0 positional arguments \(1 given\)$",
                        [], 0),
    # __pyx_unpickle_Cookie: the new object, if made, is dropped.
    "load short": ("load", (Tracked, SHA256, GOOD[:8]), IndexError,
                   r"^tuple index out of range$", LOAD_SET, 0),
    "load expires int": ("load", (Tracked, SHA256, bad(1, 5)), TypeError,
                               r"^Cannot convert int to datetime.datetime$", LOAD_SET, 0),
    "load list": ("load", (Tracked, SHA256, list(GOOD)), TypeError,
                  r"^Expected tuple, got list$", LOAD, 0),
    "load dict not a mapping": ("load", (Tracked, SHA256, GOOD + (5,)), TypeError,
                                r"not iterable", LOAD_SET, 0),
    "load foreign checksum": ("load", (Tracked, 0, None), pickle.PickleError,
                              refused_pattern(0), LOAD, 0),
    "load negative checksum": ("load", (Tracked, -SHA256, GOOD), pickle.PickleError,
                               refused_pattern(-SHA256), LOAD, 0),
    "load bool checksum": ("load", (Tracked, True, GOOD), pickle.PickleError,
                           refused_pattern(1), LOAD, 0),
    "load checksum via __int__": ("load", (Tracked, IntLike(SHA1 + 1), GOOD),
                                  pickle.PickleError, refused_pattern(SHA1 + 1), LOAD, 0),
    "load checksum too large": ("load", (Tracked, 2**63, GOOD), OverflowError, None,
                                LOAD, 0),
    "load checksum str": ("load", (Tracked, str(SHA256), GOOD), TypeError,
                          r"^an integer is required$", LOAD, 0),
    "load checksum __index__ only": ("load", (Tracked, IndexOnly(), GOOD), TypeError,
                                     r"^an integer is required$", LOAD, 0),
    "load non-class type": ("load", ("Cookie", SHA256, GOOD), TypeError,
                            r"is not a type object", LOAD, 0),
    "load unrelated class": ("load", (dict, SHA256, GOOD), TypeError,
                             r"is not a subtype of tarnwick.Cookie", LOAD, 0),
    "load two arguments": ("load", (Tracked, SHA256), TypeError,
                           r"^__pyx_unpickle_Cookie\(\) takes exactly 3 positional "
                           r"arguments \(2 given\)$", LOAD, 0),
}


@pytest.mark.parametrize("case", ERRORS.values(), ids=ERRORS.keys())
def test_errors(case, entries):
    how, args, exc, pattern, names, restored = case
    target = Derived("a", "b", domain="d")
    target.colour = "red"
    before = fields(target)
    call = {"set": target.__setstate__, "reduce": target.__reduce__,
            "load": unpickle}[how]
    with pytest.raises(exc, match=pattern) as e:
        call(*args)
    assert entries(e) == names
    n = min(restored, 9)
    assert fields(target) == GOOD[:n] + before[n:]
    assert target.__dict__ == {"colour": "red"}
    del e
    assert tracked_alive() == 0


def test_reduce_refuses_keywords(entries):
    with pytest.raises(TypeError,
                       match=r"^__reduce__\(\) got an unexpected keyword argument 'x'$") as e:
        Cookie("a", "b").__reduce__(x=1)
    assert entries(e) == []


def test_pickle_error_is_imported_when_needed(monkeypatch):
    class Other(Exception):
        pass

    monkeypatch.setattr(pickle, "PickleError", Other)
    with pytest.raises(Other, match=r"^Incompatible checksums \(0x0 vs"):
        unpickle(Cookie, 0, None)
    monkeypatch.delattr(pickle, "PickleError")
    with pytest.raises(ImportError,
                       match=r"^cannot import name 'PickleError' from 'pickle'"):
        unpickle(Cookie, 0, None)
    monkeypatch.delattr(pickle, "__file__")
    with pytest.raises(ImportError, match=r"^cannot import name 'PickleError' "
                       r"from 'pickle' \(unknown location\)$"):
        unpickle(Cookie, 0, None)
    # Raising what the name is bound to, as a raise statement does.
    monkeypatch.setattr(pickle, "PickleError", lambda message: 5, raising=False)
    with pytest.raises(TypeError,
                       match=r"^exceptions must derive from BaseException$"):
        unpickle(Cookie, 0, None)


# Written by hand from the pickled form: the module function and the class
# by reference, the checksum that pickling writes (an INT at protocol 0, a
# BININT at 5), the fields in alphabetical order.
# At protocol 5 the class's module name is the functions' string object,
# so the pickle refers back to it through the memo (BINGET 0).
TEXT_SUM = b"I%d\n" % SHA256
BIN_SUM = b"J" + struct.pack("<i", SHA256)

GOLDEN = [
    # Cookie("sid", "abc123"): the set-state form.
    (("sid", "abc123", "/", None, None, False, False, 0, None), {
        0: b"ctarnwick\n__pyx_unpickle_Cookie\np0\n"
           b"(ctarnwick\nCookie\np1\n" + TEXT_SUM + b"Ntp2\nRp3\n"
           b"(NNI00\nI0\nVsid\np4\nV/\np5\nNI00\nVabc123\np6\ntp7\nb.",
        5: b"\x80\x05\x95[\x00\x00\x00\x00\x00\x00\x00"
           b"\x8c\x08tarnwick\x94\x8c\x15__pyx_unpickle_Cookie\x94\x93\x94"
           b"h\x00\x8c\x06Cookie\x94\x93\x94" + BIN_SUM + b"N\x87\x94R\x94"
           b"(NN\x89K\x00\x8c\x03sid\x94\x8c\x01/\x94N\x89\x8c\x06abc123\x94t\x94"
           b"b.",
    }),
    # Every field set but expires; max_age at its upper bound.
    (("id", "x", None, "example.org", "Lax", True, None, 4294967295, None), {
        0: b"ctarnwick\n__pyx_unpickle_Cookie\np0\n"
           b"(ctarnwick\nCookie\np1\n" + TEXT_SUM + b"Ntp2\nRp3\n"
           b"(Vexample.org\np4\nNNL4294967295L\nVid\np5\nNVLax\np6\nI01\nVx\np7\n"
           b"tp8\nb.",
        5: b"\x80\x05\x95i\x00\x00\x00\x00\x00\x00\x00"
           b"\x8c\x08tarnwick\x94\x8c\x15__pyx_unpickle_Cookie\x94\x93\x94"
           b"h\x00\x8c\x06Cookie\x94\x93\x94" + BIN_SUM + b"N\x87\x94R\x94"
           b"(\x8c\x0bexample.org\x94NN\x8a\x05\xff\xff\xff\xff\x00\x8c\x02id\x94N"
           b"\x8c\x03Lax\x94\x88\x8c\x01x\x94t\x94b.",
    }),
    # A blank object: the direct form, the state among the arguments.
    (None, {
        0: b"ctarnwick\n__pyx_unpickle_Cookie\np0\n"
           b"(ctarnwick\nCookie\np1\n" + TEXT_SUM + b"(NNNI0\nNNNNNtp2\ntp3\nRp4\n.",
        5: b"\x80\x05\x95I\x00\x00\x00\x00\x00\x00\x00"
           b"\x8c\x08tarnwick\x94\x8c\x15__pyx_unpickle_Cookie\x94\x93\x94"
           b"h\x00\x8c\x06Cookie\x94\x93\x94" + BIN_SUM +
           b"(NNNK\x00NNNNNt\x94\x87\x94R\x94.",
    }),
]


def golden_cookie(args):
    if args is None:
        return Cookie.__new__(Cookie)
    name, value, path, domain, samesite, secure, httponly, max_age, expires = args
    return Cookie(name, value, path, domain, secure, httponly, max_age, expires,
                  samesite)


# Earlier versions, and other writers, spell the class's module name out a
# second time; such pickles still load.
SEPARATE_MODULE_NAME = (
    b"\x80\x05\x95d\x00\x00\x00\x00\x00\x00\x00"
    b"\x8c\x08tarnwick\x94\x8c\x15__pyx_unpickle_Cookie\x94\x93\x94"
    b"\x8c\x08tarnwick\x94\x8c\x06Cookie\x94\x93\x94" + BIN_SUM + b"N\x87\x94R\x94"
    b"(NN\x89K\x00\x8c\x03sid\x94\x8c\x01/\x94N\x89\x8c\x06abc123\x94t\x94"
    b"b.")

GOLDEN_CASES = [pytest.param(args, protocol, data, id=f"{i}-protocol {protocol}")
                for i, (args, by_protocol) in enumerate(GOLDEN)
                for protocol, data in by_protocol.items()]


@pytest.mark.parametrize("args, protocol, data", GOLDEN_CASES + [
    pytest.param(GOLDEN[0][0], 5, SEPARATE_MODULE_NAME, id="separate module name")])
def test_golden_pickle_loads(args, protocol, data):
    c = pickle.loads(data)
    assert type(c) is Cookie
    assert fields(c) == fields(golden_cookie(args))


@pytest.mark.parametrize("args, protocol, data", GOLDEN_CASES)
def test_dumps_match_golden_pickles(args, protocol, data):
    assert pickle.dumps(golden_cookie(args), protocol) == data
