#!/usr/bin/python3
"""Differential test: our Fernet decryption against Python's `cryptography`.

Usage: differential.py PATH_TO_FERNET_BATCH [--seed N] [--mutations-per-token N]

Valid tokens (made by `cryptography` with seeded times and IVs, and by our
encoder) and mutations of them (bit flips of the decoded bytes, truncations,
inserted white space, padding changes, standard-alphabet '+' '/', swapped and
foreign characters, another key) go to both implementations. They must agree
on accept or reject and on the data, except where our decoder is stricter by
design; those cases are named by their rule, and there our side must reject.
The seed is printed; DIFFERENTIAL_SEED=N (or --seed N) repeats a run.
"""

import argparse
import base64
import collections
import os
import random
import re
import subprocess
import sys

from cryptography.fernet import Fernet, InvalidToken

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from reference_fernet import key_text  # noqa: E402

ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
WHITE_SPACE = b" \t\r\n"  # what our decoder skips wherever it stands
FOREIGN = b"!%.*~,;:\"'\\\x00\x0b\x0c\x7f\x80\xc3\xa9\xff"
CANONICAL_SHAPE = re.compile(rb"(?:[A-Za-z0-9_-]{4})*(?:[A-Za-z0-9_-]{2}==|[A-Za-z0-9_-]{3}=)?")

# The rules on which our decoder is deliberately stricter than Python's
# lenient b64decode, which drops unknown characters, reads '+' and '/' as '-'
# and '_', and stops at the first complete padding.
RULE_STANDARD_ALPHABET = "'+' and '/' (the standard alphabet) are rejected"
RULE_FOREIGN = "characters outside the URL-safe alphabet, '=' and ASCII white space are rejected"
RULE_PADDING = "'=' padding only completes the last group, and nothing but white space follows it"


def by_design_rule(text: bytes):
    """The rule that makes our decoder reject `text` where Python may not, if any."""
    stripped = bytes(c for c in text if c not in WHITE_SPACE)
    if any(c in b"+/" for c in stripped):
        return RULE_STANDARD_ALPHABET
    if any(c not in ALPHABET and c != ord("=") for c in stripped):
        return RULE_FOREIGN
    if not CANONICAL_SHAPE.fullmatch(stripped):
        return RULE_PADDING
    return None


class Batch:
    """One fernet_batch process per key; records are sent all at once."""

    def __init__(self, tool: str, key: bytes) -> None:
        self.tool = tool
        self.key = key

    def run(self, records):
        payload = b"".join(op + b" %d\n" % len(data) + data for op, data in records)
        result = subprocess.run(
            [self.tool, self.key], input=payload, capture_output=True, check=False, timeout=120
        )
        if result.returncode != 0:
            sys.exit(f"fernet_batch failed ({result.returncode}): {result.stderr.decode()}")
        out, at, answers = result.stdout, 0, []
        for _ in records:
            line_end = out.index(b"\n", at)
            status, size = out[at:line_end].split(b" ")
            at = line_end + 1 + int(size)
            answers.append((status.decode(), out[line_end + 1 : at]))
        if at != len(out):
            sys.exit("fernet_batch wrote more answers than records")
        return answers


def reference_decrypt(fernet: Fernet, text: bytes):
    try:
        return ("OK", fernet.decrypt(text))  # ttl None: no age limit, as ours
    except InvalidToken:
        return ("BAD", b"")


def decoded(token: bytes) -> bytes:
    return base64.urlsafe_b64decode(token)


def encoded(raw: bytes) -> bytes:
    return base64.urlsafe_b64encode(raw)


def insert(text: bytes, at: int, what: bytes) -> bytes:
    return text[:at] + what + text[at:]


def mutations(rng: random.Random, token: bytes):
    """(kind, text) pairs derived from one valid token."""
    raw = decoded(token)
    pos = lambda: rng.randrange(len(token) + 1)  # noqa: E731
    bit = rng.randrange(len(raw) * 8)
    flipped = bytearray(raw)
    flipped[bit // 8] ^= 1 << (bit % 8)
    yield "bit flip of the decoded bytes", encoded(bytes(flipped))
    yield "decoded bytes truncated", encoded(raw[: rng.randrange(len(raw))])
    yield "decoded bytes extended", encoded(raw + rng.randbytes(rng.randrange(1, 20)))
    yield "text truncated", token[: rng.randrange(len(token))]
    spaced = token
    for _ in range(rng.randrange(1, 4)):
        spaced = insert(spaced, rng.randrange(len(spaced) + 1), bytes([rng.choice(WHITE_SPACE)]))
    yield "white space inserted", spaced
    yield "line break at the end", token + rng.choice([b"\n", b"\r\n", b" \n", b"\n\n"])
    yield "padding removed", token.rstrip(b"=")
    yield "padding added", token + b"=" * rng.randrange(1, 4)
    yield "'=' inside", insert(token, rng.randrange(len(token)), b"=")
    yield "data after the padding", token + bytes(rng.choices(ALPHABET, k=rng.choice([1, 2, 4])))
    swapped = token.replace(b"-", b"+") if rng.random() < 0.5 else token.replace(b"_", b"/")
    if swapped == token:
        at = rng.randrange(len(token))
        swapped = token[:at] + rng.choice([b"+", b"/"]) + token[at + 1 :]
    yield "standard-alphabet character", swapped
    at = rng.randrange(len(token.rstrip(b"=")))
    other = rng.choice([c for c in ALPHABET if c != token[at]])
    yield "one character changed", token[:at] + bytes([other]) + token[at + 1 :]
    at = rng.randrange(len(token.rstrip(b"=")) - 1)
    if token[at] != token[at + 1]:
        yield "two characters swapped", (
            token[:at] + token[at + 1 : at + 2] + token[at : at + 1] + token[at + 2 :]
        )
    yield "foreign character", insert(token, pos(), bytes([rng.choice(FOREIGN)]))
    # The unused low bits of the last character before '=' carry no data.
    stem = token.rstrip(b"=")
    if stem != token:
        unused = 2 if token.endswith(b"=") and not token.endswith(b"==") else 4
        value = ALPHABET.index(stem[-1]) ^ rng.randrange(1, 1 << unused)
        yield "unused bits set", stem[:-1] + ALPHABET[value : value + 1] + token[len(stem) :]


def random_texts(rng: random.Random, count: int):
    for _ in range(count):
        groups = rng.randrange(0, 40)
        text = bytes(rng.choices(ALPHABET, k=4 * groups))
        yield "random alphabet text", text
        yield "random bytes", rng.randbytes(rng.randrange(0, 200))
        yield "random token-like bytes", encoded(b"\x80" + rng.randbytes(rng.randrange(0, 120)))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("batch")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--mutations-per-token", type=int, default=2)
    args = parser.parse_args()
    seed = args.seed
    if seed is None:
        seed = int(os.environ.get("DIFFERENTIAL_SEED", random.SystemRandom().randrange(2**32)))
    print(f"seed: {seed}  (repeat with DIFFERENTIAL_SEED={seed})", flush=True)
    rng = random.Random(seed)

    # One key of random bytes, one of the kind derive_key makes (hex digits).
    password = rng.randbytes(12).hex()
    keys = [
        encoded(rng.randbytes(32)),
        key_text(password),
    ]
    fernets = [Fernet(k) for k in keys]
    batches = [Batch(args.batch, k) for k in keys]

    # Valid tokens: theirs with seeded times and IVs, and ours.
    times = [0, 1, 499162800, 2**32, 2**63, 2**64 - 1]
    sizes = list(range(0, 50)) + [63, 64, 65, 255, 256, 1000, 4096]
    originals = []  # (key index, data, token, maker)
    for i, size in enumerate(sizes * 2):
        data = rng.randbytes(size)
        when = rng.choice(times + [rng.randrange(2**64)])
        token = fernets[i % 2]._encrypt_from_parts(data, when, rng.randbytes(16))
        originals.append((i % 2, data, token, "cryptography"))
    ours_wanted = [(i % 2, rng.randbytes(rng.choice(sizes))) for i in range(40)]
    for k in (0, 1):
        wanted = [data for key, data in ours_wanted if key == k]
        for data, (status, token) in zip(wanted, batches[k].run([(b"E", d) for d in wanted])):
            if status != "OK":
                sys.exit(f"our encoder failed: {status} {token!r}")
            originals.append((k, data, token, "ours"))

    # Cases: (key index, kind, text, known data or None).
    cases = []
    for key, data, token, maker in originals:
        cases.append((key, f"intact token by {maker}", token, data))
        cases.append((1 - key, "token under another key", token, None))
        for _ in range(args.mutations_per_token):
            cases.extend((key, kind, text, None) for kind, text in mutations(rng, token))
    for i, (kind, text) in enumerate(random_texts(rng, 150)):
        cases.append((i % 2, kind, text, None))

    answers = [None] * len(cases)
    for k in (0, 1):
        indices = [i for i, case in enumerate(cases) if case[0] == k]
        for i, answer in zip(indices, batches[k].run([(b"D", cases[i][2]) for i in indices])):
            answers[i] = answer

    failures = []
    tally = collections.Counter()
    by_design = collections.Counter()
    for (key, kind, text, known), ours in zip(cases, answers):
        theirs = reference_decrypt(fernets[key], text)
        rule = by_design_rule(text)
        if ours[0] == "ERR":
            failures.append((kind, text, f"our decrypt raised something else than BadTokenError: {ours[1]!r}"))
        elif known is not None and not ours == theirs == ("OK", known):
            failures.append((kind, text, f"a valid token: ours {ours[0]}, cryptography {theirs[0]}"))
        elif rule is not None:
            # Our side of a deliberate difference: we reject, whatever Python does.
            if ours[0] != "BAD":
                failures.append((kind, text, f"accepted although {rule}"))
            elif theirs[0] == "OK":
                by_design[rule] += 1
        elif ours != theirs:
            failures.append((kind, text, f"ours {ours[0]} {ours[1][:40]!r}, cryptography {theirs[0]} {theirs[1][:40]!r}"))
        tally[(kind, ours[0])] += 1

    width = max(len(kind) for kind, _ in tally)
    for kind in sorted({kind for kind, _ in tally}):
        print(f"  {kind:<{width}}  accepted {tally[(kind, 'OK')]:5}  rejected {tally[(kind, 'BAD')]:5}")
    for rule, count in sorted(by_design.items()):
        print(f"  by design, {count} accepted by cryptography and rejected by ours: {rule}")
    for kind, text, why in failures[:20]:
        print(f"FAIL {kind}: {why}\n     text {text!r}")
    agreed = len(cases) - len(failures) - sum(by_design.values())
    print(f"{len(cases)} cases compared with seed {seed}: {agreed} agreed, "
          f"{sum(by_design.values())} differ by design, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
