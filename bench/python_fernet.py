"""The reference job for bench/compare: Python's `cryptography` Fernet with the
same key derivation as ours. Reads the whole file, encrypts or decrypts it, and
writes the result whole; it marks nothing read-only and deletes nothing.

    python_fernet.py encrypt PATH PASSWORD   writes PATH.enc
    python_fernet.py decrypt PATH PASSWORD   writes PATH less its last four characters
"""
import base64
import hashlib
import sys

from cryptography.fernet import Fernet


def derive_key(password):
    return base64.b64encode(hashlib.sha256(password.encode()).hexdigest()[:32].encode())


def main():
    mode, path, password = sys.argv[1:4]
    fernet = Fernet(derive_key(password))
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
