"""A short tour of tarnwick: both sides of one HTTP exchange."""

import tarnwick

header = 'sid=abc123; theme="dark mode"; lang=%C3%A9n; csrf=tok\\"en'
print("Cookie:", header)
for name, value in tarnwick.parse(header).items():
    print(f"  {name} = {value!r}")

print("unquote(r'\\101b%43') =", repr(tarnwick.unquote("\\101b%43")))
