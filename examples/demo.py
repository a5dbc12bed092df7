"""A short tour of tarnwick: both sides of one HTTP exchange."""

import pickle
from datetime import datetime, timedelta, timezone

import tarnwick

# Request side: the Cookie header a browser sent.
header = 'sid=abc123; theme="dark mode"; lang=%C3%A9n; csrf=tok\\"en'
print("Cookie:", header)
for name, value in tarnwick.parse(header).items():
    print(f"  {name} = {value!r}")
print("unquote(r'\\101b%43') =", repr(tarnwick.unquote("\\101b%43")))

# Response side: the Set-Cookie headers to send back.
expires = datetime(2030, 1, 1, 12, 0, tzinfo=timezone(timedelta(hours=1)))
session = tarnwick.Cookie("sid", "new-session", max_age=3600, secure=True,
                          httponly=True, samesite="Lax")
theme = tarnwick.Cookie("theme", "light mode", expires=expires)
for cookie in (session, theme):
    print("Set-Cookie:", cookie)
print("rfc822:", tarnwick.rfc822(expires))

# Cookies survive pickling.
restored = pickle.loads(pickle.dumps(session))
print("after pickling:", repr(restored))
