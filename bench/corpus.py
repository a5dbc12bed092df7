#!/usr/bin/env python3
"""The inputs of the parse benchmarks, generated deterministically (fixed seeds, no network).

    python3 bench/corpus.py              # one line per header: key, pairs, characters, digest
    python3 bench/corpus.py real-20      # print one header (a key of the listing)

Three sets, each {key: (label, header text, expected dict)}:

- plain_headers(): the suite's first headers, mostly plain tokens with a few quoted and percent values,
  at 1, 5, 20 and 60 pairs and one filled to the 4096-character scan limit.
- realistic_headers(): what browsers send to a site with the usual trackers, consent banner, load
  balancer and sign-in: one cookie jar in the order a browser sends it, cut at 1, 5, 20 and 60 pairs
  and filled to the scan limit, plus an API client's header carrying JWTs of 1 and 2.5 KB.
- long_values(): a header of one pair whose value, about 4000 characters, is built of one shape
  (equals signs, a query string, spaces, percent escapes, percent-encoded UTF-8 and JSON), and
  the plain value of that length that they are measured against.

The expected dict is what tarnwick must return: each cookie's value as its writer meant it
(quotes removed, escapes decoded).
"""

from __future__ import annotations

import base64
import hashlib
import itertools
import json
import random
import sys
from urllib.parse import quote

SCAN_LIMIT = 4096   # the parser reads no further; longer headers would compare different work


# -- the plain headers ------------------------------------------------------------------------------

def plain_inputs():
    """Cookie pairs as browsers send them: (name, text in the header, decoded value)."""
    from http.cookies import _quote

    rng = random.Random(20240305)
    lower = "abcdefghijklmnopqrstuvwxyz0123456789"
    alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    hexd = "0123456789abcdef"
    b64u = alnum + "-_"

    def pick(alphabet, n):
        return "".join(rng.choice(alphabet) for _ in range(n))

    def digits(n):
        return str(rng.randrange(10 ** (n - 1), 10 ** n))

    def b64(obj):
        return base64.urlsafe_b64encode(json.dumps(obj, separators=(",", ":")).encode()).decode().rstrip("=")

    def jwt():
        head = b64({"alg": "HS256", "typ": "JWT"})
        body = b64({"sub": pick(hexd, 24), "iat": int(digits(10)), "exp": int(digits(10)),
                    "scope": "read:orders write:cart", "name": "Ann " + pick(alnum, 8),
                    "roles": ["customer", "beta"], "jti": pick(hexd, 32)})
        return f"{head}.{body}.{pick(b64u, 43)}"

    def uuid():
        return "-".join(pick(hexd, n) for n in (8, 4, 4, 4, 12))

    def plain(name, value):
        return name, value, value

    def quoted(name, decoded):
        # As the standard library writes a value that needs quoting (octal escapes included).
        return name, _quote(decoded), decoded

    def percent(name, decoded, safe=""):
        return name, quote(decoded, safe=safe), decoded

    fixed = [
        plain("sessionid", pick(lower, 32)),
        plain("csrftoken", pick(alnum, 64)),
        plain("_ga", f"GA1.2.{digits(10)}.{digits(10)}"),
        quoted("theme", "dark mode"),
        percent("cart", '{"items":3}'),
        plain("_gid", f"GA1.2.{digits(9)}.{digits(10)}"),
        plain("auth_token", jwt()),
        plain("_fbp", f"fb.1.{digits(13)}.{digits(9)}"),
        plain("lang", "en-GB"),
        quoted("msg", "hello, world"),
        plain("_gcl_au", f"1.1.{digits(9)}.{digits(10)}"),
        percent("ajs_anonymous_id", f'"{uuid()}"'),
        quoted("prefs", "compact,dark"),
        plain(f"_hjSessionUser_{digits(7)}", base64.b64encode(rng.randbytes(60)).decode()),
        percent("city", "Zürich"),
        plain("ab_checkout", "variant_b"),
        plain("_clck", f"{pick(lower, 6)}|2|fk1|0|1460"),
        quoted("consent", "analytics;ads"),
        plain("remember_me", "1"),
        plain("_uetsid", pick(hexd, 32)),
    ]
    yield from fixed
    k = 0
    while True:
        k += 1
        if k % 40 == 0:
            yield plain(f"refresh_{k}", jwt())
        elif k % 9 == 0:
            yield quoted(f"note_{k}", f"seen {k}; ok")
        elif k % 7 == 0:
            yield percent(f"utm_{k}", f"été sale/{k}")
        elif k % 3 == 0:
            yield plain(f"_hjSession_{digits(6)}", base64.b64encode(rng.randbytes(36)).decode())
        elif k % 3 == 1:
            yield plain(f"pref_{k}", pick(lower, rng.randrange(2, 12)))
        else:
            yield plain(f"exp_{k}", f"{pick(hexd, 8)}.{rng.randrange(4)}")


def fill(stream, name):
    """Pairs from `stream` while the header stays within the scan limit, then one pair `name`
    with a hex value of exactly the length that is left, so that the header ends at the limit."""
    pairs = []
    size = -2
    for p in stream:
        if size + 2 + len(p[0]) + 1 + len(p[1]) > SCAN_LIMIT:
            break
        pairs.append(p)
        size += 2 + len(p[0]) + 1 + len(p[1])
    room = SCAN_LIMIT - size - len(f"; {name}=")
    if room > 0:
        pad = "".join(hashlib.sha256(str(i).encode()).hexdigest() for i in range(room // 64 + 1))
        pairs.append((name, pad[:room], pad[:room]))
    return pairs


def finish(out):
    """{key: (label, header text, expected)} from {key: (label, pairs)}."""
    result = {}
    for key, (label, pairs) in out.items():
        text = "; ".join(f"{n}={h}" for n, h, _ in pairs)
        expected = {n: d for n, _, d in pairs}
        assert len(expected) == len(pairs), f"duplicate names in the generated header {key}"
        assert len(text) <= SCAN_LIMIT, f"{key} is longer than the scan limit"
        result[key] = (label, text, expected)
    return result


def counted(n):
    return f"{n} pair" + ("s" if n > 1 else "")


def plain_headers():
    """1, 5, 20, 60 pairs and one of 4096 characters: the suite's first headers."""
    out = {str(n): (counted(n), list(itertools.islice(plain_inputs(), n))) for n in (1, 5, 20, 60)}
    out["4kb"] = ("4 KB", fill(plain_inputs(), "_dd_s"))
    return finish(out)


# -- the realistic headers --------------------------------------------------------------------------

class Jar:
    """Cookies of the shapes that sites set, each (name, text in the header, decoded value)."""

    LOWER = "abcdefghijklmnopqrstuvwxyz0123456789"
    ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    HEX = "0123456789abcdef"
    B64U = ALNUM + "-_"

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.clock = 1709618889     # 2024-03-05 06:08:09 UTC, when the jar was filled

    # small pieces
    def pick(self, alphabet, n):
        return "".join(self.rng.choice(alphabet) for _ in range(n))

    def digits(self, n):
        return str(self.rng.randrange(10 ** (n - 1), 10 ** n))

    def uuid(self):
        return "-".join(self.pick(self.HEX, n) for n in (8, 4, 4, 4, 12))

    def stamp(self, ms=False):
        self.clock += self.rng.randrange(1, 900)
        return str(self.clock * 1000 + self.rng.randrange(1000)) if ms else str(self.clock)

    def b64(self, nbytes):
        return base64.b64encode(self.rng.randbytes(nbytes)).decode()

    def b64json(self, obj):
        return base64.b64encode(json.dumps(obj, separators=(",", ":")).encode()).decode()

    # the ways a value gets into a header
    @staticmethod
    def plain(name, value):
        assert "%" not in value and not value.startswith('"'), "that value is not read as it stands"
        return name, value, value

    @staticmethod
    def encoded(name, text):
        """Text that its writer percent-encoded in parts (a query string, say): the reader decodes it."""
        from urllib.parse import unquote
        return name, text, unquote(text)

    @staticmethod
    def quoted(name, decoded):
        """Between double quotes, as a server that sets spaces and commas writes it."""
        assert '"' not in decoded and "\\" not in decoded
        return name, f'"{decoded}"', decoded

    @staticmethod
    def octal(name, decoded):
        """As the standard library writes a value that needs quoting (octal escapes included)."""
        from http.cookies import _quote
        return name, _quote(decoded), decoded

    @staticmethod
    def percent(name, decoded, safe=""):
        return name, quote(decoded, safe=safe), decoded

    # tokens
    def jwt(self, size):
        """A signed JWT of about `size` characters: base64url, two dots, no padding."""
        def part(obj):
            text = json.dumps(obj, separators=(",", ":")).encode()
            return base64.urlsafe_b64encode(text).decode().rstrip("=")
        head = part({"alg": "RS256", "kid": self.pick(self.HEX, 16), "typ": "JWT"})
        iat = int(self.stamp())
        claims = {"iss": "https://id.shop.example.com/", "sub": self.uuid(), "aud": ["shop", "api"],
                  "iat": iat, "exp": iat + 3600, "azp": "web", "scope": "openid profile email",
                  "email": f"ann.{self.pick(self.LOWER, 6)}@mail.example", "name": "Ann Example",
                  "sid": self.uuid(), "permissions": []}
        sig = self.pick(self.B64U, 342)     # an RS256 signature: 256 bytes
        while len(head) + len(part(claims)) + len(sig) + 2 < size:
            claims["permissions"].append(f"{self.rng.choice(['read', 'write', 'admin'])}:"
                                         f"{self.rng.choice(['orders', 'cart', 'profile', 'billing'])}"
                                         f"/{self.pick(self.LOWER, 5)}")
        return f"{head}.{part(claims)}.{sig}"

    def ga_session(self):
        t = self.stamp()
        return f"GS1.1.{t}.{self.rng.randrange(1, 40)}.1.{int(t) + self.rng.randrange(5, 900)}.0.0.0"

    # the cookies, in the order one visit sets them
    def session(self):
        return self.plain("sessionid", self.pick(self.LOWER, 32))

    def site(self):
        """A signed-in shopper's jar on a store with the usual third parties."""
        p, pct, q, o = self.plain, self.percent, self.quoted, self.octal
        ms = self.stamp(ms=True)
        consent_id = self.uuid()
        yield self.session()
        yield p("csrftoken", self.pick(self.ALNUM, 64))
        yield p("_ga", f"GA1.1.{self.digits(10)}.{self.stamp()}")
        yield p("OptanonAlertBoxClosed", "2024-03-05T06:08:12.345Z")
        yield self.encoded("OptanonConsent",
                "isGpcEnabled=0&datestamp=Tue+Mar+05+2024+07%3A08%3A09+GMT%2B0100+(Central+European+"
                "Standard+Time)&version=202401.1.0&browserGpcFlag=0&isIABGlobal=false&hosts=&consentId="
                f"{consent_id}&interactionCount=1&landingPath=NotLandingPage&groups=C0001%3A1%2CC0002%3A1"
                "%2CC0003%3A0%2CC0004%3A0&AwaitingReconsent=false")
        yield p(f"_ga_{self.pick(self.UPPER, 10)}", self.ga_session())
        lb = self.b64(100)
        yield p("AWSALB", lb)
        yield p("AWSALBCORS", lb)
        yield p("_gid", f"GA1.2.{self.digits(9)}.{self.stamp()}")
        laravel = self.b64json({"iv": self.b64(16), "value": self.b64(48), "mac": self.pick(self.HEX, 64),
                                "tag": ""})
        yield pct("XSRF-TOKEN", laravel)
        yield pct(f"mp_{self.pick(self.HEX, 32)}_mixpanel",
                  json.dumps({"distinct_id": self.uuid(), "$device_id": self.pick(self.HEX, 14),
                              "$initial_referrer": "$direct", "$initial_referring_domain": "$direct"},
                             separators=(",", ": ")))
        yield p(f"_hjSessionUser_{self.digits(7)}",
                self.b64json({"id": self.uuid()[:18], "created": int(ms), "existing": True}))
        yield p("_fbp", f"fb.1.{ms}.{self.digits(10)}")
        yield q("recently_viewed", "Trail Shoe 2, Merino Socks, Rain Jacket")
        yield p("ff_checkout_v2", "on")
        yield p("ab_test", "hero:B|pricing:A|search:control")
        yield pct("city", "München")
        yield o("cart_note", "gift wrap, please")
        yield p("__cf_bm", f"{self.pick(self.B64U, 43)}-{self.stamp()}-1.0.1.1-{self.pick(self.B64U, 86)}")
        # later visits add these: cookies set once per site, then ones that each property, flag,
        # app or experiment sets under a name of its own, as many as the header holds
        yield p("_gat_UA-" + self.digits(8) + "-1", "1")
        yield p("_hjFirstSeen", "1")
        yield p("__stripe_mid", self.uuid() + self.pick(self.HEX, 6))
        yield p("_uetvid", self.pick(self.HEX, 32))
        yield pct("_clck", f"{self.pick(self.LOWER, 6)}|2|fk1|0|1512")
        yield p("BIGipServer~web~pool_https", f"{self.digits(10)}.{self.digits(5)}.0000")
        yield p("_dd_s", f"rum=0&expire={self.stamp(ms=True)}")
        yield p("locale", "de_DE")
        yield pct("tz", "Europe/Berlin")
        yield p("euconsent-v2", f"CP{self.pick(self.B64U, 38)}.YAAAAAAAAAAA")
        yield pct("ajs_anonymous_id", f'"{self.uuid()}"')
        yield pct("wp-settings-1", "libraryContent=browse&editor=tinymce")
        yield p("currency", "EUR")
        yield p("SERVERID",
                f"s{self.rng.randrange(1, 9)}|{self.pick(self.ALNUM, 5)}|{self.pick(self.ALNUM, 5)}")
        yield q("last_search", "red shoes size 8")
        yield p("_ttp", self.pick(self.B64U, 27))
        yield pct("cto_bundle", self.b64(60))
        yield pct("greeting", "Grüß Gott")
        each = [
            lambda: p(f"_ga_{self.pick(self.UPPER, 10)}", self.ga_session()),
            lambda: p(f"ff_{self.pick(self.LOWER, 6)}", self.rng.choice(["0", "1", "on", "off"])),
            lambda: p(f"_hjSession_{self.digits(7)}", self.b64json({"id": self.uuid()[:13], "c": int(ms)})),
            lambda: p(f"pref_{self.pick(self.LOWER, 4)}", self.pick(self.LOWER, self.rng.randrange(1, 9))),
            lambda: p(f"_pk_id.{self.rng.randrange(1, 20)}.{self.pick(self.HEX, 4)}",
                      f"{self.pick(self.HEX, 16)}.{self.stamp()}."),
            lambda: pct(f"intercom-session-{self.pick(self.LOWER, 8)}", self.b64(30)),
            lambda: p(f"exp_{self.pick(self.LOWER, 5)}", f"{self.pick(self.HEX, 8)}.{self.rng.randrange(4)}"),
            lambda: q(f"note_{self.pick(self.LOWER, 4)}", f"seen {self.rng.randrange(99)} times, ok"),
        ]
        for k in itertools.count():
            yield each[k % len(each)]()

    def api_client(self):
        """A single-page app's calls to its API: the session, an access and an ID token."""
        yield self.session()
        yield self.plain("csrftoken", self.pick(self.ALNUM, 64))
        yield self.plain("access_token", self.jwt(1024))
        yield self.plain("id_token", self.jwt(2560))
        yield self.plain("lang", "en-GB")


def realistic_headers():
    out = {}
    for n in (1, 5, 20, 60):
        out[str(n)] = (counted(n), list(itertools.islice(Jar(20240305).site(), n)))
    out["4kb"] = ("4 KB", fill(Jar(20240305).site(), "_pk_id.1.a1b2"))
    out["api"] = ("API client, JWTs of 1 and 2.5 KB", list(Jar(20240305).api_client()))
    return finish(out)


# -- long values ------------------------------------------------------------------------------------

LENGTH = 4000


def json_value(length):
    """Percent-encoded JSON objects, as analytics libraries store them, cut at an object."""
    rng = random.Random(7)
    items, text = [], ""
    while True:
        items.append({"id": "".join(rng.choice("0123456789abcdef") for _ in range(4)),
                      "n": rng.randrange(100), "ok": rng.random() < 0.5})
        longer = quote(json.dumps(items), safe="")
        if len(longer) > length:
            return text
        text = longer


def long_values():
    """{key: (label, header text, expected)} for one pair "a=" + value of about 4000 characters."""
    from urllib.parse import unquote
    shapes = {
        "plain": ('"x" * 4000 (the plain value)', "x" * LENGTH, None),
        "equals": ('"x=" * 2000', "x=" * (LENGTH // 2), None),
        "query": ('"k=v&" * 1000', "k=v&" * (LENGTH // 4), None),
        "spaces": ('"x " * 2000', "x " * (LENGTH // 2), lambda v: v.rstrip(" ")),
        "quoted": (f'"x; y," * {(LENGTH - 2) // 5}, quoted', '"' + "x; y," * ((LENGTH - 2) // 5) + '"',
                   lambda v: v[1:-1]),
        "pct41": ('"%41" * 1333', "%41" * (LENGTH // 3), unquote),
        "utf8": ('"%C3%A9" * 666', "%C3%A9" * (LENGTH // 6), unquote),
        "json": ("percent-encoded JSON", json_value(LENGTH), unquote),
    }
    out = {}
    for key, (label, value, decode) in shapes.items():
        text = "a=" + value
        out[key] = (f"{label} ({len(value)} chars)", text, {"a": decode(value) if decode else value})
    return out


SETS = {"plain": plain_headers, "real": realistic_headers, "long": long_values}


def main(argv):
    every = {f"{s}-{k}": v for s, make in SETS.items() for k, v in make().items()}
    if argv:
        for key in argv:
            if key not in every:
                sys.exit(f"no header {key!r}; the keys are: {', '.join(every)}")
            print(every[key][1])
        return
    print(f"{'key':12} {'pairs':>5} {'chars':>5}  sha256 of the text   label")
    for key, (label, text, expected) in every.items():
        digest = hashlib.sha256(text.encode()).hexdigest()[:16]
        print(f"{key:12} {len(expected):5} {len(text):5}  {digest}     {label}")


if __name__ == "__main__":
    main(sys.argv[1:])
