"""The pickled layout of a Cookie, derived once from its field names: the
state order and the three accepted checksums. The tests and the fuzz
targets import it; nothing else states these numbers."""

import hashlib

# Record order, as the type holds them.
RECORD = ("name", "value", "path", "domain", "samesite", "secure", "httponly",
          "max_age", "expires")

# The state tuple's order: alphabetical.
STATE = tuple(sorted(RECORD))


def _checksum(algorithm):
    """The first seven hexadecimal digits of the digest of the state's
    field names joined by spaces."""
    text = " ".join(STATE).encode("ascii")
    return int(hashlib.new(algorithm, text).hexdigest()[:7], 16)


# SHA-256 is the one that pickling writes.
SHA256, SHA1, MD5 = (_checksum(a) for a in ("sha256", "sha1", "md5"))
CHECKSUMS = (SHA256, SHA1, MD5)


def refused(v):
    """The message of a refused checksum v, shown as Python's "%x" writes
    it (a minus sign after the "0x")."""
    accepted = ", ".join("0x%x" % c for c in CHECKSUMS)
    return ("Incompatible checksums (0x%x vs (%s) = (%s))"
            % (v, accepted, ", ".join(STATE)))
