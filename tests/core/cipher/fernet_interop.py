#!/usr/bin/python3
"""Interoperability of our Fernet tokens with Python's `cryptography` package.

Usage: fernet_interop.py [RUNNER ...] PATH_TO_FERNET_CLI

RUNNER is how the build machine starts the program, e.g. Wine for a Windows build.

For each password and data case: our tokens decrypt there to the same bytes,
its tokens decrypt here, and each side refuses the other's tokens under
another password. The key comes from the reference derivation
(tests/support/reference_fernet.py), independently of our derive_key. Every failed case is printed; the exit status is 1 if any.
"""

import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import reference_fernet as reference  # noqa: E402

PASSWORDS = ["", "pässwörd", "密码", "  spaced  "]
BAD_TOKEN_EXIT = 3
TOKEN_TEXT = re.compile(rb"[A-Za-z0-9_-]*={0,2}")


def token_size(n: int) -> int:
    return 4 * -(-(73 + 16 * (n // 16)) // 3)


class Interop:
    def __init__(self, cli: list[str]) -> None:
        self.cli = cli
        self.checks = 0
        self.failures = []

    def run(self, command: str, password: str, stdin: bytes = b"") -> subprocess.CompletedProcess:
        return subprocess.run(
            [*self.cli, command, password.encode("utf-8")],
            input=stdin,
            capture_output=True,
            check=False,
        )

    def check(self, ok: bool, case: str, why: str) -> None:
        self.checks += 1
        if not ok:
            self.failures.append(f"{case}: {why}")
            print(f"FAIL {case}: {why}", flush=True)

    def derive(self, password: str) -> None:
        case = f"derive password={password!r}"
        result = self.run("derive", password)
        expected = reference.key_text(password)
        self.check(
            result.returncode == 0 and result.stdout == expected,
            case,
            f"got {result.stdout!r} (exit {result.returncode}), the reference gives {expected!r}",
        )

    def ours_to_theirs(self, password: str, other: str, label: str, data: bytes) -> None:
        case = f"ours->cryptography password={password!r} data={label}"
        result = self.run("encrypt", password, data)
        if result.returncode != 0:
            self.check(False, case, f"encrypt exited {result.returncode}: {result.stderr!r}")
            return
        token = result.stdout
        self.check(
            len(token) == token_size(len(data)),
            case,
            f"token is {len(token)} chars, expected {token_size(len(data))}",
        )
        self.check(
            TOKEN_TEXT.fullmatch(token) is not None,
            case,
            f"token is not padded URL-safe base64 on one line: ...{token[-8:]!r}",
        )
        plain = reference.decrypt(token, password)
        if plain is None:
            self.check(False, case, "cryptography rejected our token")
        else:
            self.check(plain == data, case, f"decrypted to {len(plain)} different bytes")
        self.check(
            reference.decrypt(token, other) is None,
            case,
            f"cryptography accepted it under password {other!r}",
        )

    def theirs_to_ours(self, password: str, other: str, label: str, data: bytes) -> None:
        case = f"cryptography->ours password={password!r} data={label}"
        token = reference.encrypt(data, password)
        result = self.run("decrypt", password, token)
        self.check(
            result.returncode == 0 and result.stdout == data,
            case,
            f"exit {result.returncode}, {len(result.stdout)} bytes out of {len(data)}: "
            f"{result.stderr!r}",
        )
        result = self.run("decrypt", other, token)
        self.check(
            result.returncode == BAD_TOKEN_EXIT and result.stdout == b"",
            case,
            f"under password {other!r}: exit {result.returncode}, expected {BAD_TOKEN_EXIT}",
        )


def main() -> int:
    interop = Interop(sys.argv[1:])
    rng = random.Random(1985)
    data_cases = [
        ("empty", b""),
        ("15 bytes", rng.randbytes(15)),
        ("16 bytes", rng.randbytes(16)),
        ("17 bytes", rng.randbytes(17)),
        ("3 MiB", rng.randbytes(3 * 1024 * 1024 + 5)),
    ]
    for i, password in enumerate(PASSWORDS):
        other = PASSWORDS[(i + 1) % len(PASSWORDS)]
        interop.derive(password)
        for label, data in data_cases:
            interop.ours_to_theirs(password, other, label, data)
            interop.theirs_to_ours(password, other, label, data)

    print(f"{interop.checks} checks, {len(interop.failures)} failed")
    return 1 if interop.failures else 0


if __name__ == "__main__":
    sys.exit(main())
