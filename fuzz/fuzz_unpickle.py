"""__pyx_unpickle_Cookie and __setstate__ with fuzzed checksums and states,
against the assignment rules and the partial-restore order of reference.py."""

import pickle
import warnings

import atheris

with atheris.instrument_imports():
    import common
    import layout
    import reference
import tarnwick

warnings.simplefilter("ignore", DeprecationWarning)
ODD = common.odd_objects()


class Derived(tarnwick.Cookie):
    pass


class Slotted(tarnwick.Cookie):
    __slots__ = ("extra",)


class NotACookie:
    pass


TYPES = [tarnwick.Cookie, Derived, Slotted, NotACookie, int, "Cookie"]
CHECKSUMS = [*layout.CHECKSUMS, 0, -1, layout.SHA256 + 1, 2**63, -2**64, layout.SHA256 + 0.7,
             "x", None, common.IntLike(layout.SHA1), common.BadInt()]


def element(fdp, i):
    if fdp.ConsumeIntInRange(0, 3) == 0 or i >= 9:
        return fdp.PickValueInList(ODD)
    field = reference.STATE_FIELDS[i]
    if field in reference.TEXT_FIELDS:
        return common.fuzz_text(fdp, 16)
    if field == "max_age":
        return fdp.ConsumeIntInRange(0, 2**32 - 1)
    return fdp.PickValueInList([None, True, False]) if field != "expires" else None


def state(fdp):
    k = fdp.ConsumeIntInRange(0, 12)
    if k == 12:
        return fdp.PickValueInList([None, [], "abc", (1,) * 9])
    items = [element(fdp, i) for i in range(k)]
    if k == 10 and fdp.ConsumeBool():
        items[9] = {common.fuzz_text(fdp, 4): 1}
    return tuple(items)


def fields(obj):
    return {f: getattr(obj, f) for f in reference.STATE_FIELDS}


def agree(got, want, what):
    if want[0] in (OverflowError, TypeError) and want[1] == "":
        ok = got[0] is want[0]  # the interpreter's own text
    else:
        ok = got[:2] == want[:2]
    assert ok, f"{what}: native {got!r}, expected {want!r}"


def test_unpickle(fdp):
    cls = fdp.PickValueInList(TYPES)
    checksum = fdp.PickValueInList(CHECKSUMS)
    st = state(fdp)
    got = common.outcome(lambda: tarnwick.__pyx_unpickle_Cookie(cls, checksum, st))
    what = f"__pyx_unpickle_Cookie({cls!r}, {checksum!r}, {st!r})"
    value = common.outcome(lambda: reference.checksum(checksum))
    if value[0] != "ok":
        return agree(got, (value[0], "" if value[0] is OverflowError else value[1]), what)
    if value[1] not in layout.CHECKSUMS:
        return agree(got, (pickle.PickleError, layout.refused(value[1])), what)
    if not (isinstance(cls, type) and issubclass(cls, tarnwick.Cookie)):
        return agree(got, (TypeError, ""), what)
    if st is not None and type(st) is not tuple:
        return agree(got, (TypeError, f"Expected tuple, got {reference.type_name(type(st))}"), what)
    want_fields = dict(reference.BLANK)
    extra = None
    if st is not None:
        want = common.outcome(lambda: reference.set_state(want_fields, st, cls is Derived))
        if want[0] != "ok":
            return agree(got, want, what)
        extra = want[1]
    assert got[0] == "ok", f"{what} raised {got!r}"
    obj = got[1]
    assert type(obj) is cls
    assert fields(obj) == want_fields, what
    if cls is Derived:
        assert obj.__dict__ == (dict(extra) if extra is not None else {}), what


def test_setstate(fdp):
    cookie = Derived("n", "v", domain="d") if fdp.ConsumeBool() else tarnwick.Cookie("n", "v", domain="d")
    st = state(fdp)
    want_fields = fields(cookie)
    before_dict = dict(getattr(cookie, "__dict__", {}))
    got = common.outcome(lambda: cookie.__setstate__(st))
    what = f"__setstate__({st!r})"
    if st is not None and type(st) is not tuple:
        want = (TypeError, f"Expected tuple, got {reference.type_name(type(st))}")
    else:
        want = common.outcome(lambda: reference.set_state(want_fields, st, type(cookie) is Derived))
        if want[0] == "ok":
            if want[1] is not None:
                before_dict.update(want[1])
            want = ("ok", None)
    agree(got, want, what)
    assert fields(cookie) == want_fields, what
    if type(cookie) is Derived:
        assert cookie.__dict__ == before_dict, what


def test_one(data):
    fdp = atheris.FuzzedDataProvider(data)
    if fdp.ConsumeBool():
        test_unpickle(fdp)
    else:
        test_setstate(fdp)


if __name__ == "__main__":
    common.run(test_one)
