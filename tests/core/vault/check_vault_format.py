#!/usr/bin/python3
"""Reads a vault file without any of Quillnest's code and checks it against the format.

Usage: check_vault_format.py VAULT PASSWORD_FILE EXPECTED_JSON

The key derivation and the cipher come from Debian's python3-argon2 and python3-nacl, so a
vault that passes here is readable by an independent implementation. EXPECTED_JSON holds the
entries the vault must contain. Exits 0 when every check passes, else prints what failed.
"""

import base64
import json
import re
import struct
import sys
import unicodedata

from argon2.low_level import Type, hash_secret_raw
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt

BLOCK = 4096
RFC3339 = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")


def fail(message):
    print("vault format check failed:", message, file=sys.stderr)
    sys.exit(1)


def ordered_pairs(pairs):
    keys = [key for key, _ in pairs]
    if len(keys) != len(set(keys)):
        fail("duplicate key in " + repr(keys))
    return pairs


def record(pairs, names, where):
    keys = [key for key, _ in pairs]
    if keys != names:
        fail(f"{where} has members {keys}, expected {names}")
    return dict(pairs)


def strict_b64(text, where):
    try:
        raw = base64.b64decode(text, validate=True)
    except ValueError:
        fail(f"{where} is not Base64")
    if base64.b64encode(raw).decode() != text:
        fail(f"{where} is not canonical padded Base64")
    return raw


def main():
    vault_path, password_path, expected_path = sys.argv[1:4]
    raw = open(vault_path, "rb").read()
    password = open(password_path, "rb").read().decode("utf-8")
    expected = json.load(open(expected_path, encoding="utf-8"))

    if raw.startswith(b"\xef\xbb\xbf"):
        fail("byte-order mark")
    text = raw.decode("utf-8")
    top = json.loads(text, object_pairs_hook=ordered_pairs)
    # The layout: two-space indent, ": " between key and value, one final line feed.
    pretty = json.dumps(json.loads(text), indent=2, ensure_ascii=False) + "\n"
    if pretty != text:
        fail("text layout differs from two-space pretty JSON with a final line feed")

    vault = record(top, ["format", "version", "kdf", "key_wrap", "payload"], "file")
    if vault["format"] != "quillnest-vault" or vault["version"] != 1:
        fail("format or version")
    kdf = record(vault["kdf"], ["alg", "version", "memory_kib", "iterations", "parallelism",
                                "salt"], "kdf")
    wrap = record(vault["key_wrap"], ["alg", "nonce", "ciphertext"], "key_wrap")
    payload = record(vault["payload"], ["alg", "nonce", "ciphertext"], "payload")
    if kdf["alg"] != "argon2id" or kdf["version"] != 19:
        fail("key derivation")
    if wrap["alg"] != "xchacha20poly1305" or payload["alg"] != "xchacha20poly1305":
        fail("cipher")

    salt = strict_b64(kdf["salt"], "salt")
    wrap_nonce = strict_b64(wrap["nonce"], "key wrap nonce")
    wrapped = strict_b64(wrap["ciphertext"], "key wrap")
    payload_nonce = strict_b64(payload["nonce"], "payload nonce")
    sealed = strict_b64(payload["ciphertext"], "payload")
    if (len(salt), len(wrap_nonce), len(wrapped), len(payload_nonce)) != (16, 24, 48, 24):
        fail("binary member lengths")

    header = (b"QUILLNEST-VAULT\0" + struct.pack(">H", 1) + b"argon2id\0" +
              struct.pack(">IIII", 19, kdf["memory_kib"], kdf["iterations"],
                          kdf["parallelism"]) +
              bytes([len(salt)]) + salt)
    if len(header) != 60:
        fail("header length")

    kek = hash_secret_raw(unicodedata.normalize("NFC", password).encode("utf-8"), salt,
                          time_cost=kdf["iterations"], memory_cost=kdf["memory_kib"],
                          parallelism=kdf["parallelism"], hash_len=32, type=Type.ID,
                          version=19)
    try:
        data_key = crypto_aead_xchacha20poly1305_ietf_decrypt(
            wrapped, header + b"key-wrap", wrap_nonce, kek)
        plain = crypto_aead_xchacha20poly1305_ietf_decrypt(
            sealed, header + b"payload" + wrap_nonce, payload_nonce, data_key)
    except Exception as error:  # nacl raises CryptoError
        fail("decryption: " + str(error))

    if len(plain) % BLOCK != 0 or len(plain) == 0:
        fail(f"payload of {len(plain)} bytes is not whole 4096-byte blocks")
    body = plain.rstrip(b" ")
    if len(plain) - len(body) >= BLOCK:
        fail("more padding than one block")
    data = json.loads(body.decode("utf-8"), object_pairs_hook=ordered_pairs)
    data = record(data, ["entries", "saved"], "payload")
    if json.dumps(json.loads(body), separators=(",", ":"), ensure_ascii=False) != body.decode():
        fail("payload is not compact JSON")
    if not RFC3339.fullmatch(data["saved"]):
        fail("saved time " + data["saved"])

    fields = ["id", "title", "websites", "username", "password", "notes", "created", "modified"]
    entries = [record(entry, fields, "entry") for entry in data["entries"]]
    if entries != expected["entries"]:
        fail(f"entries differ:\n{entries}\n{expected['entries']}")
    print(f"vault format check passed: {len(entries)} entries, payload {len(plain)} bytes")


if __name__ == "__main__":
    main()
