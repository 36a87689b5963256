#!/usr/bin/python3
"""Writes vault files the way another implementation of the format might, into
tests/data/vault/foreign/, with cases.json saying what opening each must give.

Run once with Debian's Python (/usr/bin/python3 tools/make_foreign_vaults.py), which has
python3-argon2 and python3-nacl; the files are committed, so the tests need neither. Nothing of
Quillnest's own code is used: the header, the associated data, the key wrap and the payload are
built here from the format's description, and the JSON is written by Python's own writer, in
layouts and spellings that our writer never produces but every reader of the format must take:

- records in array form (file members, payload and entries), members in other orders, optional
  members left out, a compact file and one indented with tabs and CRLF line ends;
- strings with every escape JSON allows (\\u00e9, \\/, surrogate pairs, \\b, \\f, \\u0001), also in
  keys and in the Base64 texts;
- a 64-byte salt with 16 lanes, a payload that is pretty-printed or not padded at all;
- files whose payload another writer got wrong (zero bytes as padding, null for a text, a key
  given twice, nesting deeper than any vault, a lone surrogate, bytes that are not UTF-8) and
  files whose associated data is built wrongly: these must not open.

The lowest Argon2id costs are used (19456 KiB, 2 passes) so the tests stay fast.
"""
import base64
import json
import os
import struct
import unicodedata

from argon2.low_level import Type, hash_secret_raw
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as seal

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "vault",
                   "foreign")

PASSWORD = "correct horse battery"
DAMAGED = "The vault file is damaged or has been modified, so it cannot be opened safely."
WRONG_PASSWORD = "That master password is not correct."
FIELDS = ["id", "title", "websites", "username", "password", "notes", "created", "modified"]

ENTRY = {
    "id": "e-1",
    "title": "Caf\u00e9 \u201cZo\u00eb\u201d \U0001F511",
    "websites": ["https://login.example.com/path?q=1", "example.org"],
    "username": "ann@example.com",
    "password": "p\u00e4ss/w\u00f6rd\\\"\b\f\n\r\t\u0001\u007f\u2028",
    "notes": "line one\nline two",
    "created": "2026-03-01T09:05:07Z",
    "modified": "2026-03-02T18:30:00Z",
}
SPARSE = {"id": "e-2", "title": "Only what is required", "created": "2026-01-01T00:00:00Z",
          "modified": "2026-01-02T00:00:00Z"}


def b64(data):
    return base64.b64encode(data).decode("ascii")


def header(salt, costs):
    memory, passes, lanes = costs
    return (b"QUILLNEST-VAULT\0" + struct.pack(">H", 1) + b"argon2id\0" +
            struct.pack(">IIII", 19, memory, passes, lanes) + bytes([len(salt)]) + salt)


def vault(payload, password=PASSWORD, costs=(19456, 2, 1), salt_bytes=16, pad=True,
          wrap_label=b"key-wrap", payload_nonce_in_aad=False):
    """The file's members as a dict in the declared order, for the given payload bytes."""
    salt = os.urandom(salt_bytes)
    memory, passes, lanes = costs
    kek = hash_secret_raw(unicodedata.normalize("NFC", password).encode("utf-8"), salt,
                          time_cost=passes, memory_cost=memory, parallelism=lanes, hash_len=32,
                          type=Type.ID, version=19)
    data_key, wrap_nonce, payload_nonce = os.urandom(32), os.urandom(24), os.urandom(24)
    wrapped = seal(data_key, header(salt, costs) + wrap_label, wrap_nonce, kek)
    if pad:
        blocks = max(1, -(-len(payload) // 4096))
        payload += b" " * (blocks * 4096 - len(payload))
    bound_nonce = payload_nonce if payload_nonce_in_aad else wrap_nonce
    sealed = seal(payload, header(salt, costs) + b"payload" + bound_nonce, payload_nonce, data_key)
    return {
        "format": "quillnest-vault",
        "version": 1,
        "kdf": {"alg": "argon2id", "version": 19, "memory_kib": memory, "iterations": passes,
                "parallelism": lanes, "salt": b64(salt)},
        "key_wrap": {"alg": "xchacha20poly1305", "nonce": b64(wrap_nonce),
                     "ciphertext": b64(wrapped)},
        "payload": {"alg": "xchacha20poly1305", "nonce": b64(payload_nonce),
                    "ciphertext": b64(sealed)},
    }


def compact(value, ascii_only=False):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=ascii_only).encode("utf-8")


def pretty(file):
    return json.dumps(file, indent=2) + "\n"


def full(entry):
    """An entry as the reader must give it back: absent optional members empty."""
    out = {"websites": [], "username": "", "password": "", "notes": ""}
    out.update(entry)
    return {key: out[key] for key in FIELDS}


def reversed_members(value):
    return {key: value[key] for key in reversed(list(value))}


def as_array(entry):
    return [full(entry)[key] for key in FIELDS]


def escape_slashes(text):
    """JSON text with every "/" written as the escape "\\/"."""
    return text.replace("/", "\\/")


def cases():
    opens = []  # (name, file text, password to type, saved, entries)
    fails = []  # (name, file text, password to type, message)

    # Every record that may be an array is one, in a compact file.
    file = vault(compact([[as_array(ENTRY), as_array(SPARSE)], "2026-03-03T00:00:00Z"]))
    for member in ("kdf", "key_wrap", "payload"):
        file[member] = list(file[member].values())
    opens.append(("array-records", json.dumps(file, separators=(",", ":")), PASSWORD,
                  "2026-03-03T00:00:00Z", [full(ENTRY), full(SPARSE)]))

    # Members in reverse order everywhere, optional ones left out; tabs and CRLF.
    file = vault(compact({"saved": "2026-03-03T00:00:00Z",
                          "entries": [reversed_members(ENTRY), reversed_members(SPARSE)]}))
    file = reversed_members({key: reversed_members(value) if isinstance(value, dict) else value
                             for key, value in file.items()})
    text = json.dumps(file, indent="\t").replace("\n", "\r\n") + "\r\n"
    opens.append(("reordered-members", text, PASSWORD, "2026-03-03T00:00:00Z",
                  [full(ENTRY), full(SPARSE)]))

    # Escapes everywhere: \uXXXX for all non-ASCII (surrogate pairs included), "\/", escaped
    # keys, in the file and in the payload.
    payload = escape_slashes(compact({"entries": [ENTRY], "saved": "2026-03-03T00:00:00Z"},
                                        ascii_only=True).decode())
    payload = payload.replace('"title"', '"\\u0074itle"')
    text = escape_slashes(pretty(vault(payload.encode())))
    text = text.replace('"format"', '"\\u0066ormat"', 1).replace(
        '"quillnest-vault"', '"quillnest\\u002Dvault"', 1).replace('"argon2id"', '"argon2\\u0069d"')
    opens.append(("escaped-strings", text, PASSWORD, "2026-03-03T00:00:00Z", [full(ENTRY)]))

    # The largest salt and the most lanes the format allows; password typed decomposed.
    composed = "cr\u00e8me br\u00fbl\u00e9e \u00c5ngstr\u00f6m"
    decomposed = unicodedata.normalize("NFD", composed)
    opens.append(("salt-64-lanes-16",
                  pretty(vault(compact({"entries": [ENTRY]}), password=decomposed,
                               costs=(19456, 2, 16), salt_bytes=64)),
                  decomposed, "", [full(ENTRY)]))

    # A payload that is pretty-printed and one that is not padded at all.
    opens.append(("pretty-payload",
                  pretty(vault(json.dumps({"entries": [ENTRY, SPARSE], "saved": "x"},
                                          indent=4).encode())),
                  PASSWORD, "x", [full(ENTRY), full(SPARSE)]))
    opens.append(("unpadded-payload",
                  pretty(vault(compact({"entries": [SPARSE]}), pad=False)),
                  PASSWORD, "", [full(SPARSE)]))

    # Payloads another writer got wrong: the key wrap opens, the payload must not be read.
    broken_payloads = {
        "zero-padding": compact({"entries": []}) + b"\0" * 100,
        "null-notes": compact({"entries": [dict(SPARSE, notes=None)]}),
        "null-saved": compact({"entries": [], "saved": None}),
        "key-twice": b'{"entries":[],"saved":"a","saved":"b"}',
        "deep": b'{"entries":[],"saved":"x","more":' + b"[" * 5000 + b"]" * 5000 + b"}",
        "lone-surrogate": b'{"entries":[{"id":"1","title":"\\ud800","created":"c","modified":"m"}]}',
        "not-utf8": b'{"entries":[{"id":"1","title":"\xff","created":"c","modified":"m"}]}',
        "byte-order-mark": b"\xef\xbb\xbf" + compact({"entries": []}),
        "entry-array-short": compact({"entries": [[SPARSE["id"], SPARSE["title"], [], "", "", "",
                                                   SPARSE["created"]]]}),
        "entry-unknown-member": compact({"entries": [dict(SPARSE, tags=[])]}),
        "entries-missing": compact({"saved": "x"}),
        "website-not-text": compact({"entries": [dict(SPARSE, websites=[1])]}),
    }
    for name, payload in broken_payloads.items():
        fails.append(("payload-" + name, pretty(vault(payload)), PASSWORD, DAMAGED))

    # Associated data built wrongly.
    fails.append(("aad-key-wrap-label",
                  pretty(vault(compact({"entries": []}), wrap_label=b"keywrap")), PASSWORD,
                  WRONG_PASSWORD))
    fails.append(("aad-payload-own-nonce",
                  pretty(vault(compact({"entries": []}), payload_nonce_in_aad=True)), PASSWORD,
                  DAMAGED))
    return opens, fails


def main():
    os.makedirs(OUT, exist_ok=True)
    opens, fails = cases()
    table = []
    for name, text, password, saved, entries in opens:
        table.append({"file": name + ".quillnest", "password": password,
                      "opens": {"saved": saved, "entries": entries}})
        with open(os.path.join(OUT, name + ".quillnest"), "w", encoding="utf-8", newline="") as f:
            f.write(text)
    for name, text, password, message in fails:
        table.append({"file": name + ".quillnest", "password": password, "error": message})
        with open(os.path.join(OUT, name + ".quillnest"), "w", encoding="utf-8", newline="") as f:
            f.write(text)
    with open(os.path.join(OUT, "cases.json"), "w", encoding="utf-8") as f:
        f.write(json.dumps(table, indent=2, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
