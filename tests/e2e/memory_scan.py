"""What a job may leave in the program's memory, and a scan of a running process's memory
for it through /proc/<pid>/mem (as root, or as the process's own user where it is
dumpable, as a Wine process is)."""

import base64
import hashlib
import os

PIECE = 48  # bytes of content looked for at each probe
PROBES = 64


def content_pieces(name, content):
    """Pieces of the content, spread over all of it."""
    step = max(1, (len(content) - PIECE) // PROBES)
    return {f"piece {i} of {name}": content[i * step:i * step + PIECE] for i in range(PROBES)}


def password_and_key(password):
    """The password as typed (UTF-8, and UTF-16 as Qt and Windows hold it) and the key as
    the program holds it: the raw SHA-256 of the password, its URL-safe base64 text (the
    Fernet key) and its two 16-byte halves."""
    raw = hashlib.sha256(password.encode()).digest()
    return {"the password (UTF-8)": password.encode(),
            "the password (UTF-16)": password.encode("utf-16-le"),
            "the raw key": raw, "the key text": base64.urlsafe_b64encode(raw),
            "the signing key": raw[:16], "the encryption key": raw[16:]}


def _regions(pid):
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(value, 16) for value in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else "anonymous"
            if "r" in fields[1] and name != "[vvar]":
                yield start, end, name


def scan(pid, wanted):
    """Where in the process each of `wanted` occurs: {what: sorted region names}."""
    seen = {}
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for start, end, name in _regions(pid):
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except OSError:
                continue  # a region the kernel does not hand out (a guard page)
            for what, needle in wanted.items():
                if needle in data:
                    seen.setdefault(what, set()).add(name)
    return {what: sorted(names) for what, names in seen.items()}


def traces(pid, wanted, control):
    """The texts of what of `wanted` the process holds. `control` ({what: bytes}) must be
    found, or the scan does not see the process's memory: that raises RuntimeError."""
    seen = scan(pid, {**wanted, **control})
    if not control.keys() <= seen.keys():
        raise RuntimeError(f"the scan does not see the program's memory: {sorted(seen)}")
    return [f"{what} is in its memory ({', '.join(where)})"
            for what, where in seen.items() if what not in control]


def pid_of(program_name):
    """The process whose command line names `program_name` (a Wine program's)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                words = cmdline.read().split(b"\0")
        except OSError:
            continue
        if any(word.endswith(program_name.encode()) for word in words[:1]):
            return int(entry)
    return None
