"""Cookie(...) from fuzzed fields, then str(): the assignment rules and the
rendering (quoting, attribute order, UTC dates, control-character refusal)
against reference.py."""

import datetime
import warnings

import atheris

with atheris.instrument_imports():
    import common
    import reference
import tarnwick

warnings.simplefilter("ignore", DeprecationWarning)
ODD = common.odd_objects()
PARAMS = ("name", "value", "path", "domain", "secure", "httponly", "max_age", "expires", "samesite")
TEXT_PICKS = ["/", "", "Lax", "a b", "a;b", "x\r\nSet-Cookie: y=1", "\t", "\x7f", "é"]


def pick_text(fdp):
    k = fdp.ConsumeIntInRange(0, 9)
    if k == 0:
        return None
    if k == 1:
        return fdp.PickValueInList(ODD)
    if k == 2:
        return fdp.PickValueInList(TEXT_PICKS)
    return common.fuzz_text(fdp)


def pick_date(fdp):
    k = fdp.ConsumeIntInRange(0, 5)
    if k == 0:
        return None
    if k == 1:
        return fdp.PickValueInList(ODD)
    year = fdp.ConsumeIntInRange(1, 9999)
    month = fdp.ConsumeIntInRange(1, 12)
    day = fdp.ConsumeIntInRange(1, 28)
    args = (year, month, day, fdp.ConsumeIntInRange(0, 23), fdp.ConsumeIntInRange(0, 59),
            fdp.ConsumeIntInRange(0, 59), fdp.ConsumeIntInRange(0, 999999))
    zone = fdp.ConsumeIntInRange(0, 3)
    tz = None
    if zone == 1:
        tz = datetime.timezone(datetime.timedelta(minutes=fdp.ConsumeIntInRange(-1439, 1439)))
    elif zone == 2:
        tz = common.Zone()
    cls = common.Stamp if fdp.ConsumeBool() else datetime.datetime
    return cls(*args, tzinfo=tz)


def pick(fdp, param):
    if param in ("secure", "httponly"):
        return fdp.PickValueInList([None, True, False, True, False, 1, "yes"])
    if param == "max_age":
        if fdp.ConsumeIntInRange(0, 4) == 0:
            return fdp.PickValueInList(ODD)
        return fdp.ConsumeIntInRange(0, 2**32 - 1)
    if param == "expires":
        return pick_date(fdp)
    return pick_text(fdp)


def same(got, want):
    if got[0] is OverflowError and want == (OverflowError, ""):
        return True  # the interpreter's own text
    return got == want


def test_one(data):
    fdp = atheris.FuzzedDataProvider(data)
    args = {p: pick(fdp, p) for p in PARAMS}
    want_fields = {}

    def ref_init():
        for p in PARAMS:
            want_fields[p] = reference.check(p, args[p])

    want = common.outcome(ref_init)
    got = common.outcome(lambda: tarnwick.Cookie(**args))
    if want[0] != "ok":
        assert same(got, want), f"Cookie(**{args!r}): native {got!r}, expected {want!r}"
        return
    assert got[0] == "ok", f"Cookie(**{args!r}) raised {got!r}"
    cookie = got[1]
    for p in PARAMS:
        assert getattr(cookie, p) == want_fields[p] or getattr(cookie, p) is want_fields[p], p
    want = common.outcome(lambda: reference.render(**want_fields))
    got = common.outcome(lambda: str(cookie))
    assert same(got, want), f"str(Cookie(**{args!r})): native {got!r}, expected {want!r}"


if __name__ == "__main__":
    common.run(test_one)
