"""The reference the tests and benchmarks hold the program against: the key
derivation written with hashlib and base64, and Fernet tokens made and read by
Python's `cryptography` package. None of it shares code with the program.

A script elsewhere in the tree finds this folder from its own place:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
"""

import base64
import hashlib


def key_text(password: str) -> bytes:
    """Standard base64 of the first 32 lowercase hex digits of SHA-256 over the
    password's UTF-8 bytes: 44 ASCII characters."""
    hex_digits = hashlib.sha256(password.encode("utf-8")).hexdigest()[:32]
    return base64.b64encode(hex_digits.encode("ascii"))


# `cryptography` is imported only where a token is made or read: key_vectors.py
# runs at build time, where only the standard library is sure to be installed.
def fernet(password: str):
    """Python's Fernet under the password's key text."""
    from cryptography.fernet import Fernet

    return Fernet(key_text(password))


def encrypt(data: bytes, password: str) -> bytes:
    """A token of `data` under the password, as a companion holds it."""
    return fernet(password).encrypt(data)


def decrypt(token: bytes, password: str) -> bytes | None:
    """The token's data, or None where `cryptography` refuses it (wrong password,
    damaged or not a token)."""
    from cryptography.fernet import InvalidToken

    try:
        return fernet(password).decrypt(token)
    except InvalidToken:
        return None
