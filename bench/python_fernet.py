"""The reference job for bench/compare: Python's `cryptography` Fernet with the
same key derivation as ours. Reads the whole file, encrypts or decrypts it, and
writes the result whole; it marks nothing read-only and deletes nothing.

    python_fernet.py encrypt PATH PASSWORD   writes PATH.enc
    python_fernet.py decrypt PATH PASSWORD   writes PATH less its last four characters
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import reference_fernet  # noqa: E402


def main():
    mode, path, password = sys.argv[1:4]
    fernet = reference_fernet.fernet(password)
    with open(path, "rb") as source:
        content = source.read()
    if mode == "encrypt":
        result, output = fernet.encrypt(content), path + ".enc"
    else:
        result, output = fernet.decrypt(content), path[:-4]
    with open(output, "wb") as target:
        target.write(result)


if __name__ == "__main__":
    main()
