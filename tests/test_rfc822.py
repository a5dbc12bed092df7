from datetime import date, datetime, timedelta, timezone, tzinfo

import pytest
from hypothesis import given, settings, strategies as st

import tarnwick
from tarnwick import rfc822

PLUS2 = timezone(timedelta(hours=2))


class NoOffset(tzinfo):
    def utcoffset(self, dt):
        return None

    def dst(self, dt):
        return None


class Moment(datetime):
    pass


@pytest.mark.parametrize("d, text", [
    (datetime(2024, 3, 5, 7, 8, 9), "Tue, 05 Mar 2024 07:08:09 GMT"),
    (datetime(1999, 12, 31, 23, 59, 59, 999999), "Fri, 31 Dec 1999 23:59:59 GMT"),
    (date(2024, 1, 1), "Mon, 01 Jan 2024 00:00:00 GMT"),
    # Aware date-times are shown in UTC.
    (datetime(2024, 3, 5, 23, 30, tzinfo=PLUS2), "Tue, 05 Mar 2024 21:30:00 GMT"),
    (datetime(2024, 3, 5, 1, 30, tzinfo=PLUS2), "Mon, 04 Mar 2024 23:30:00 GMT"),
    (datetime(2023, 12, 31, 23, 0, tzinfo=timezone(timedelta(hours=-5))),
     "Mon, 01 Jan 2024 04:00:00 GMT"),
    (datetime(2024, 3, 5, 7, 8, 9, tzinfo=timezone.utc),
     "Tue, 05 Mar 2024 07:08:09 GMT"),
    (datetime(2024, 3, 5, 7, 8, 9, tzinfo=timezone(timedelta(0), "Z")),
     "Tue, 05 Mar 2024 07:08:09 GMT"),
    (Moment(2024, 3, 5, 1, 30, tzinfo=PLUS2), "Mon, 04 Mar 2024 23:30:00 GMT"),
    (datetime(2024, 3, 5, 7, 8, 9, tzinfo=NoOffset()),
     "Tue, 05 Mar 2024 07:08:09 GMT"),
    # Years before 1000 keep four digits, which browsers need to read them.
    (datetime.min, "Mon, 01 Jan 0001 00:00:00 GMT"),
    (date(999, 12, 31), "Tue, 31 Dec 0999 00:00:00 GMT"),
    (Moment(42, 6, 1, 12), "Sun, 01 Jun 0042 12:00:00 GMT"),
    (datetime(1, 1, 1, 3, tzinfo=PLUS2), "Mon, 01 Jan 0001 01:00:00 GMT"),
])
def test_examples(d, text):
    assert rfc822(d) == rfc822(d=d) == text


def test_aware_subclass_keeps_its_class_and_loses_its_zone():
    seen = []

    class Kept(datetime):
        def strftime(self, fmt):
            seen.append(self)
            return "ok"

    assert rfc822(Kept(2024, 3, 5, 1, 30, tzinfo=PLUS2)) == "ok"
    [utc] = seen
    assert type(utc) is Kept and utc.tzinfo is None
    assert utc == datetime(2024, 3, 4, 23, 30)


def seeing(base):
    """A subclass of base whose strftime returns the format it is given."""
    return type("Seeing", (base,), {"strftime": lambda self, fmt: fmt})


# A date's own strftime gets %Y from year 1000 on, where %Y already writes
# four digits; an earlier year is written into the format.
@pytest.mark.parametrize("base", [date, datetime])
@pytest.mark.parametrize("year, shown", [
    (2024, "%Y"), (1000, "%Y"), (9999, "%Y"), (999, "0999"), (42, "0042"), (1, "0001"),
])
def test_year_is_left_to_strftime_from_1000_on(base, year, shown):
    d = seeing(base)(year, 3, 5)
    day = tarnwick.DAYNAMES[d.weekday()]
    assert rfc822(d) == f"{day}, %d Mar {shown} %H:%M:%S GMT"


class Duck:
    month = 3

    def weekday(self):
        return 1

    def strftime(self, fmt):
        return fmt


def test_any_object_with_the_three_attributes():
    assert rfc822(Duck()) == "Tue, %d Mar %Y %H:%M:%S GMT"


@pytest.mark.parametrize("name, table, text", [
    ("MONTHNAMES", [None] + ["%Y"] * 12, "Tue, 05 2024 2024 07:08:09 GMT"),
    ("MONTHNAMES", [None] + ["M\xe4r"] * 12, "Tue, 05 M\xe4r 2024 07:08:09 GMT"),
    ("DAYNAMES", list(range(10, 17)), "11, 05 Mar 2024 07:08:09 GMT"),
    ("DAYNAMES", {1: "\u706b"}, "\u706b, 05 Mar 2024 07:08:09 GMT"),
    ("DAYNAMES", tuple("MTWRFSU"), "T, 05 Mar 2024 07:08:09 GMT"),
])
def test_rebound_tables(name, table, text, monkeypatch):
    monkeypatch.setattr(tarnwick, name, table)
    assert rfc822(datetime(2024, 3, 5, 7, 8, 9)) == text


class BadFormat:
    def __format__(self, spec):
        return 1


@pytest.mark.parametrize("name, table, exc", [
    ("DAYNAMES", 5, TypeError),
    ("DAYNAMES", [], IndexError),
    ("MONTHNAMES", {}, KeyError),
    ("MONTHNAMES", [BadFormat()] * 13, TypeError),
])
def test_junk_tables(name, table, exc, monkeypatch, entries):
    monkeypatch.setattr(tarnwick, name, table)
    with pytest.raises(exc) as excinfo:
        rfc822(datetime(2024, 3, 5))
    assert entries(excinfo) == ["tarnwick.rfc822", "tarnwick.rfc822"]


@pytest.mark.parametrize("name", ["DAYNAMES", "MONTHNAMES"])
def test_deleted_table(name, monkeypatch, entries):
    monkeypatch.delattr(tarnwick, name)
    with pytest.raises(NameError) as excinfo:
        rfc822(datetime(2024, 3, 5))
    assert str(excinfo.value) == f"name '{name}' is not defined"
    assert entries(excinfo) == ["tarnwick.rfc822", "tarnwick.rfc822"]


@pytest.mark.parametrize("d, exc", [
    (object(), AttributeError),
    ("2024-03-05", AttributeError),
    (datetime(1, 1, 1, tzinfo=PLUS2), OverflowError),
])
def test_unusable_dates(d, exc, entries):
    with pytest.raises(exc) as excinfo:
        rfc822(d)
    assert entries(excinfo) == ["tarnwick.rfc822", "tarnwick.rfc822"]


class Day(date):
    pass


def outcome(f, d):
    try:
        return f(d)
    except OverflowError as e:
        return type(e)


ZONES = st.none() | st.just(timezone.utc) | st.builds(
    timezone, st.timedeltas(min_value=timedelta(hours=-23),
                            max_value=timedelta(hours=23)))


# The exact date types are read from their fields; a subclass goes through
# its methods. Both must give the same text, offsets and overflow included.
@settings(max_examples=1000)
@given(st.datetimes(timezones=ZONES))
def test_exact_datetime_reads_like_a_subclass(d):
    sub = Moment(d.year, d.month, d.day, d.hour, d.minute, d.second,
                 d.microsecond, tzinfo=d.tzinfo, fold=d.fold)
    assert outcome(rfc822, d) == outcome(rfc822, sub)


@settings(max_examples=1000)
@given(st.dates())
def test_exact_date_reads_like_a_subclass(d):
    assert rfc822(d) == rfc822(Day(d.year, d.month, d.day))
