#!/usr/bin/env python3
"""Sign a digest with a key the HSM derives from a salt and an info text.

Uses libhexra's text helpers through ctypes (standard library only): opens the
command interface, reads random words and the device identifier, reads the
public key of the key derived from --salt and --info, signs the SHA-256 digest
of --message with that key, and checks with the `openssl` command line that the
signature verifies under the public key. A 63-digit digest is refused: the
library writes "Invalid message digest length" to standard error and returns
no signature.

The device is the one whose serial is in HEXRA_SERIAL (or --serial); without
one, the serial compiled into libhexra (HEXRA_DEFAULT_SERIAL) is used.

Exit status 0 when everything checked out, 1 otherwise.
"""

import argparse
import base64
import ctypes
import hashlib
import os
import subprocess
import sys
import tempfile

SUCCESS = 0
P256 = 0  # the device's curve identifier for P-256

# DER of a P-256 SubjectPublicKeyInfo up to the 65-byte uncompressed point.
P256_SPKI_PREFIX = bytes.fromhex(
    "3059301306072a8648ce3d020106082a8648ce3d030107034200")


def default_library():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "..", "build", "hexra", "src", "libhexra.so")


def load(path):
    lib = ctypes.CDLL(path)
    lib.vorn_cmd_iface_init.argtypes = [ctypes.c_wchar_p]
    lib.vorn_cmd_iface_init.restype = ctypes.c_uint32
    lib.vorn_cmd_iface_init_py.argtypes = []
    lib.vorn_cmd_iface_init_py.restype = ctypes.c_uint32
    lib.vorn_cmd_iface_deinit_py.argtypes = []
    lib.vorn_cmd_iface_deinit_py.restype = ctypes.c_uint32
    lib.vorn_rand_py.argtypes = [ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p)]
    lib.vorn_rand_py.restype = ctypes.c_uint32
    lib.vorn_get_uid_py.argtypes = []
    lib.vorn_get_uid_py.restype = ctypes.c_char_p
    lib.vorn_sign_py.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_char_p,
                                 ctypes.c_char_p]
    lib.vorn_sign_py.restype = ctypes.c_char_p
    lib.vorn_get_pubkey_py.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_char_p]
    lib.vorn_get_pubkey_py.restype = ctypes.c_char_p
    return lib


def random_text(lib, words):
    """`words` random 32-bit words as hex text; the library allocates it, we free it."""
    # The process's own free (found the way the library's malloc was), so a
    # preloaded allocator pairs with itself.
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    text = ctypes.c_void_p()
    status = lib.vorn_rand_py(words, ctypes.byref(text))
    try:
        if status != SUCCESS:
            raise RuntimeError(f"vorn_rand_py failed, status {status}")
        return ctypes.string_at(text).decode()
    finally:
        libc.free(text)


def der_integer(value):
    value = value.lstrip(b"\0") or b"\0"
    if value[0] & 0x80:
        value = b"\0" + value
    return b"\x02" + bytes([len(value)]) + value


def der_signature(r, s):
    body = der_integer(r) + der_integer(s)
    return b"\x30" + bytes([len(body)]) + body


def pem_public_key(point):
    der = base64.encodebytes(P256_SPKI_PREFIX + point).decode().replace("\n", "")
    lines = [der[i:i + 64] for i in range(0, len(der), 64)]
    return "-----BEGIN PUBLIC KEY-----\n" + "\n".join(lines) + "\n-----END PUBLIC KEY-----\n"


def openssl_verifies(point, r, s, message):
    """True when `openssl dgst -sha256 -verify` accepts (r, s) over the message."""
    with tempfile.TemporaryDirectory() as tmp:
        key, sig, msg = (os.path.join(tmp, n) for n in ("key.pem", "sig.der", "msg.bin"))
        with open(key, "w", encoding="ascii") as f:
            f.write(pem_public_key(point))
        with open(sig, "wb") as f:
            f.write(der_signature(r, s))
        with open(msg, "wb") as f:
            f.write(message)
        run = subprocess.run(["openssl", "dgst", "-sha256", "-verify", key, "-signature", sig, msg],
                             capture_output=True, text=True, check=False)
        return run.returncode == 0 and "Verified OK" in run.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lib", default=os.environ.get("HEXRA_LIB", default_library()),
                        help="path of libhexra.so (default: HEXRA_LIB or the build tree's)")
    parser.add_argument("--serial", default=os.environ.get("HEXRA_SERIAL"),
                        help="device serial (default: HEXRA_SERIAL, else the compiled-in one)")
    parser.add_argument("--salt", default="example salt")
    parser.add_argument("--info", default="example info")
    parser.add_argument("--message", default="message signed by a derived key")
    args = parser.parse_args()

    lib = load(args.lib)
    status = lib.vorn_cmd_iface_init(args.serial) if args.serial else lib.vorn_cmd_iface_init_py()
    if status != SUCCESS:
        print(f"cannot open the command interface, status {status}", file=sys.stderr)
        return 1
    ok = True
    try:
        rand = random_text(lib, 4)
        print(f"random: {rand}")
        ok &= len(rand) == 32 and all(c in "0123456789abcdef" for c in rand)

        uid = lib.vorn_get_uid_py().decode()
        print(f"uid: {uid}")
        ok &= len(uid) == 64

        salt, info = args.salt.encode(), args.info.encode()
        pubkey = lib.vorn_get_pubkey_py(P256, salt, info).decode()
        print(f"public key: {pubkey}")
        ok &= len(pubkey) == 130 and pubkey.startswith("04")

        message = args.message.encode()
        digest = hashlib.sha256(message).hexdigest()
        signature = lib.vorn_sign_py(digest.encode(), P256, salt, info)
        signature = signature.decode() if signature is not None else ""
        print(f"signature: {signature}")
        ok &= len(signature) == 128
        if ok:
            point = bytes.fromhex(pubkey)
            r, s = bytes.fromhex(signature[:64]), bytes.fromhex(signature[64:])
            verified = openssl_verifies(point, r, s, message)
            print("openssl: " + ("signature verifies" if verified else "signature does NOT verify"))
            ok &= verified

        sys.stderr.flush()
        refused = lib.vorn_sign_py(digest[:63].encode(), P256, salt, info)
        print("63-digit digest: " + ("refused" if refused is None else "signed?!"))
        ok &= refused is None
    except RuntimeError as e:
        print(e, file=sys.stderr)
        ok = False
    finally:
        lib.vorn_cmd_iface_deinit_py()
    print("ok" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
