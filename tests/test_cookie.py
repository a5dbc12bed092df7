import abc
import decimal
import gc
import sys
import warnings
import weakref
from datetime import date, datetime, timezone

import pytest

import tarnwick
from tarnwick import Cookie

FIELDS = ["name", "value", "path", "domain", "samesite", "secure", "httponly",
          "max_age", "expires"]
PARAMS = ["name", "value", "path", "domain", "secure", "httponly", "max_age",
          "expires", "samesite"]
REFS = [f for f in FIELDS if f != "max_age"]
TEXTS = ["name", "value", "path", "domain", "samesite"]


def fields(c):
    return {f: getattr(c, f) for f in FIELDS}


class Str(str):
    pass


class Int(int):
    pass


class DateTime(datetime):
    pass


def test_defaults():
    assert fields(Cookie("a", "b")) == dict(
        name="a", value="b", path="/", domain=None, samesite=None,
        secure=False, httponly=False, max_age=0, expires=None)


def test_blank_instance_ignores_arguments():
    c = Cookie.__new__(Cookie, 1, 2, k=3)
    assert fields(c) == dict.fromkeys(FIELDS) | {"max_age": 0}


def test_every_parameter_by_position_and_by_keyword():
    when = datetime(2024, 3, 5)
    values = ["n", "v", "/p", "d", True, None, 7, when, "Lax"]
    by_position = fields(Cookie(*values))
    assert by_position == fields(Cookie(**dict(zip(PARAMS, values))))
    assert by_position == dict(zip(PARAMS, values))


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "__init__() takes at least 2 positional arguments (0 given)"),
    ((), {"value": "b"},
     "__init__() takes at least 2 positional arguments (0 given)"),
    (("a",), {}, "__init__() takes at least 2 positional arguments (1 given)"),
    ((), {"name": "a"},
     "__init__() takes at least 2 positional arguments (1 given)"),
    (("a",) * 10, {},
     "__init__() takes at most 9 positional arguments (10 given)"),
    (("a", "b"), {"colour": "red"},
     "__init__() got an unexpected keyword argument 'colour'"),
    (("a", "b"), {"name": "c"},
     "__init__() got multiple values for keyword argument 'name'"),
])
def test_binding_errors(args, kwargs, message, entries):
    with pytest.raises(TypeError) as excinfo:
        Cookie(*args, **kwargs)
    assert str(excinfo.value) == message
    assert entries(excinfo) == ["tarnwick.Cookie.__init__"]


def test_non_string_keyword(entries):
    with pytest.raises(TypeError) as excinfo:
        Cookie("a", "b", **{1: 2})
    assert str(excinfo.value) == "__init__() keywords must be strings"
    assert entries(excinfo) == ["tarnwick.Cookie.__init__"]


# (field, accepted values, [(refused value, exception, message)])
RULES = [
    *[(f, ["x", "", None], [
        (b"x", TypeError, "Expected unicode, got bytes"),
        (5, TypeError, "Expected unicode, got int"),
        (Str("x"), TypeError, "Expected unicode, got Str"),
    ]) for f in TEXTS],
    *[(f, [True, False, None], [
        (1, TypeError, "Cannot convert int to bool"),
        ("yes", TypeError, "Cannot convert str to bool"),
    ]) for f in ("secure", "httponly")],
    ("expires", [datetime(2024, 3, 5), DateTime(2024, 3, 5), None], [
        (date(2024, 3, 5), TypeError,
         "Cannot convert datetime.date to datetime.datetime"),
        ("2024", TypeError, "Cannot convert str to datetime.datetime"),
    ]),
]


@pytest.mark.parametrize("field, accepted, refused", RULES,
                         ids=[r[0] for r in RULES])
def test_assignment_rules(field, accepted, refused, entries):
    c = Cookie("a", "b")
    for value in accepted:
        setattr(c, field, value)
        assert getattr(c, field) is value
    keep = getattr(c, field)
    for value, exc, message in refused:
        with pytest.raises(exc) as excinfo:
            setattr(c, field, value)
        assert str(excinfo.value) == message
        assert entries(excinfo) == [f"tarnwick.Cookie.{field}.__set__"]
        assert getattr(c, field) is keep
        # The same rule guards the constructor.
        with pytest.raises(exc, match=f"^{message}$"):
            Cookie(**{"name": "a", "value": "b", field: value})


class HasInt:
    def __init__(self, result):
        self.result = result

    def __int__(self):
        if isinstance(self.result, type):
            raise self.result("k")
        return self.result


class OnlyIndex:
    def __index__(self):
        return 5


@pytest.mark.parametrize("value, stored", [
    (0, 0), (4294967295, 4294967295), (2147483648, 2147483648),
    (True, 1), (False, 0), (Int(9), 9), (3.9, 3), (-0.5, 0),
    (decimal.Decimal("7.9"), 7), (HasInt(12), 12),
])
def test_max_age_accepted(value, stored):
    c = Cookie("a", "b", max_age=value)
    assert c.max_age == stored and type(c.max_age) is int
    c.max_age = 1
    c.max_age = value
    assert c.max_age == stored


@pytest.mark.parametrize("value, exc, message", [
    (-1, OverflowError, "can't convert negative value to unsigned int"),
    (-1.5, OverflowError, "can't convert negative value to unsigned int"),
    (-2**70, OverflowError, "can't convert negative value to unsigned int"),
    (4294967296, OverflowError, "value too large to convert to unsigned int"),
    (2**64 - 1, OverflowError, "value too large to convert to unsigned int"),
    (2**64, OverflowError, "Python int too large to convert to C unsigned long"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    ("10", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (OnlyIndex(), TypeError, "an integer is required"),
    (HasInt(2.0), TypeError, "__int__ returned non-int (type float)"),
    (HasInt(-3), OverflowError, "can't convert negative value to unsigned int"),
    (HasInt(KeyError), KeyError, "'k'"),
])
def test_max_age_refused(value, exc, message, entries):
    c = Cookie("a", "b", max_age=60)
    with pytest.raises(exc) as excinfo:
        c.max_age = value
    assert str(excinfo.value) == message
    assert entries(excinfo) == ["tarnwick.Cookie.max_age.__set__"]
    assert c.max_age == 60
    with pytest.raises(exc) as excinfo:
        Cookie("a", "b", max_age=value)
    assert entries(excinfo) == ["tarnwick.Cookie.__init__"]


INT_SUBCLASS_WARNING = (
    r"^__int__ returned non-int \(type Int\)\.  The ability to return an "
    r"instance of a strict subclass of int is deprecated, and may be removed "
    r"in a future version of Python\.$")


def test_max_age_int_subclass_from_int_warns():
    c = Cookie("a", "b")
    with pytest.warns(DeprecationWarning, match=INT_SUBCLASS_WARNING):
        c.max_age = HasInt(Int(8))
    assert c.max_age == 8
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            c.max_age = HasInt(Int(9))
    assert c.max_age == 8


@pytest.mark.parametrize("failing", PARAMS)
def test_failed_init_leaves_earlier_fields_new(failing):
    when = datetime(2020, 1, 1)
    old = Cookie("a", "b", "/old", "old.example", True, True, 60, when, "Lax")
    before = fields(old)
    new = dict(name="x", value="y", path="/p", domain="d", secure=False,
               httponly=None, max_age=5, expires=None, samesite="None")
    bad = {"secure": 1, "httponly": 1, "max_age": -1, "expires": 1}
    args = dict(new, **{failing: bad.get(failing, 5)})
    with pytest.raises((TypeError, OverflowError)):
        old.__init__(**args)
    done = PARAMS[:PARAMS.index(failing)]
    assert fields(old) == {f: new[f] if f in done else before[f]
                           for f in FIELDS}


def test_second_init_resets_omitted_fields():
    c = Cookie("a", "b", path=None, max_age=60, secure=True)
    assert c.__init__("x", "y") is None
    assert fields(c) == fields(Cookie("x", "y"))


@pytest.mark.parametrize("field", REFS)
def test_delete_stores_none(field):
    c = Cookie("a", "b", "/", "d", True, True, 1, datetime(2024, 1, 1), "Lax")
    delattr(c, field)
    assert getattr(c, field) is None


def test_delete_max_age_refused(entries):
    c = Cookie("a", "b", max_age=60)
    with pytest.raises(NotImplementedError) as excinfo:
        del c.max_age
    assert str(excinfo.value) == "__del__"
    assert entries(excinfo) == []
    assert c.max_age == 60


def test_reads_give_the_stored_objects():
    name, when = "".join(["n", "m"]), datetime(2024, 1, 1)
    c = Cookie(name, "v", expires=when)
    assert c.name is name and c.expires is when


def test_identity_semantics_and_no_instance_dict():
    a, b = Cookie("a", "b"), Cookie("a", "b")
    assert a != b and a == a and hash(a) != hash(b)
    with pytest.raises(AttributeError):
        a.colour = "red"
    with pytest.raises(TypeError):
        weakref.ref(a)


def test_subclass_gets_dict_and_weakref():
    class Sub(Cookie):
        pass
    s = Sub("a", "b")
    s.colour = "red"
    assert s.__dict__ == {"colour": "red"}
    assert weakref.ref(s)() is s
    assert fields(s) == fields(Cookie("a", "b"))


def test_class_is_immutable():
    with pytest.raises(TypeError, match="immutable type"):
        Cookie.colour = 1
    with pytest.raises(TypeError, match="immutable type"):
        del Cookie.name
    assert Cookie.__module__ == "tarnwick" and Cookie.__qualname__ == "Cookie"
    assert Cookie.__doc__ is None
    assert type(vars(Cookie)["__repr__"]).__name__ == "method_descriptor"


def test_abstract_subclass_is_refused():
    class Abstract(Cookie, metaclass=abc.ABCMeta):
        @abc.abstractmethod
        def render(self):
            pass
    with pytest.raises(TypeError, match="abstract"):
        Abstract("a", "b")
    with pytest.raises(TypeError, match="abstract"):
        Cookie.__new__(Abstract)


def test_old_value_released_after_new_one_is_stored():
    seen = []

    class Watched(datetime):
        def __del__(self):
            seen.append(c.expires)

    c = Cookie("a", "b", expires=Watched(2024, 1, 1))
    replacement = datetime(2025, 1, 1)
    c.expires = replacement
    assert seen == [replacement]


def test_cycle_through_expires_is_collected():
    class Linked(datetime):
        pass

    gc.collect()
    c = Cookie("a", "b")
    assert gc.is_tracked(c)
    when = Linked(2024, 1, 1)
    when.cookie = c
    c.expires = when
    gone = weakref.ref(when)
    del c, when
    gc.collect()
    assert gone() is None


def test_instances_do_not_leak():
    c = Cookie("a", "b")
    before = sys.getrefcount(Cookie)
    for _ in range(100):
        Cookie("a", "b", expires=datetime(2024, 1, 1, tzinfo=timezone.utc))
        c.__init__("x", "y", "/", "d", True, True, 5)
    assert sys.getrefcount(Cookie) == before


class Plain(Cookie):
    pass


class StrX(Cookie):
    def __str__(self):
        return "x"


class BadFormat(Cookie):
    def __format__(self, spec):
        return 5


@pytest.mark.parametrize("make, text", [
    (lambda: Cookie("sid", "abc123"), "<Cookie sid=abc123; Path=/>"),
    (lambda: Cookie("id", "x", path=None, secure=True, httponly=True,
                    max_age=3600, samesite="Lax"),
     "<Cookie id=x; Max-Age=3600; Secure; HttpOnly; SameSite=Lax>"),
    (lambda: Cookie(None, None), "<Cookie None=None; Path=/>"),
    (lambda: Cookie.__new__(Cookie), "<Cookie None=None>"),
    (lambda: Plain("sid", "a b"), '<Cookie sid="a b"; Path=/>'),
    (lambda: StrX("a", "b"), "<Cookie x>"),
    (lambda: Cookie("\u20ac", "v", domain="\U0001f600"),
     "<Cookie \u20ac=v; Domain=\U0001f600; Path=/>"),
])
def test_repr(make, text):
    c = make()
    assert repr(c) == c.__repr__() == text


def test_repr_failure(entries):
    with pytest.raises(TypeError) as excinfo:
        repr(BadFormat("a", "b"))
    assert entries(excinfo) == ["tarnwick.Cookie.__repr__"]


def test_cycle_through_subclass_dict_is_collected():
    class Sub(Cookie):
        pass

    s = Sub("a", "b", expires=datetime(2024, 1, 1))
    s.me = s
    gone = weakref.ref(s)
    del s
    gc.collect()
    assert gone() is None
