#!/usr/bin/env python3
"""Makes "x-ciphertext" test files with tools other than the code under test.

    cipher_oracle.py DIR AESKEYHEX BFKEYHEX OSSLBFKEYHEX SIZE...

For each size it writes into DIR:
  plain-SIZE       pseudo-random plaintext (seeded by the size)
  aes-py-SIZE      AES-256-CBC per 4096-byte sector, IV = 8 zero bytes + sector number (big-endian),
                   PKCS#7 padding, made with python3-cryptography
  bf-py-SIZE       Blowfish-ECB with PKCS#7 padding (block 8), python3-cryptography
  aes-ossl-SIZE    the AES layout made sector by sector with `openssl enc -aes-256-cbc -nopad`
  bf-ossl-SIZE     `openssl enc -bf-ecb` (its own PKCS#7 padding) with the 16-byte key OSSLBFKEYHEX

    cipher_oracle.py encrypt aes|bf KEYHEX IN OUT

enciphers one file in the same layout with python3-cryptography.
"""
import random
import subprocess
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, modes
from cryptography.hazmat.primitives.ciphers.algorithms import AES

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:  # older releases keep it beside AES
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish

SECTOR = 4096


def pad(data, block):
    padder = padding.PKCS7(block * 8).padder()
    return padder.update(data) + padder.finalize()


def sector_iv(number):
    return bytes(8) + number.to_bytes(8, "big")


def aes_py(key, plain):
    padded = pad(plain, 16)
    out = bytearray()
    for number, start in enumerate(range(0, len(padded), SECTOR)):
        enc = Cipher(AES(key), modes.CBC(sector_iv(number))).encryptor()
        out += enc.update(padded[start:start + SECTOR]) + enc.finalize()
    return bytes(out)


def bf_py(key, plain):
    enc = Cipher(Blowfish(key), modes.ECB()).encryptor()
    return enc.update(pad(plain, 8)) + enc.finalize()


def openssl(args, data):
    return subprocess.run(["openssl", "enc"] + args, input=data, stdout=subprocess.PIPE, check=True).stdout


def aes_ossl(keyhex, plain):
    padded = pad(plain, 16)
    out = bytearray()
    for number, start in enumerate(range(0, len(padded), SECTOR)):
        out += openssl(["-aes-256-cbc", "-nopad", "-K", keyhex, "-iv", sector_iv(number).hex()],
                       padded[start:start + SECTOR])
    return bytes(out)


def bf_ossl(keyhex, plain):
    return openssl(["-bf-ecb", "-K", keyhex, "-provider", "legacy", "-provider", "default"], plain)


def main():
    if sys.argv[1] == "encrypt":
        kind, key_hex, source, target = sys.argv[2:6]
        with open(source, "rb") as f:
            plain = f.read()
        make = aes_py if kind == "aes" else bf_py
        with open(target, "wb") as f:
            f.write(make(bytes.fromhex(key_hex), plain))
        return
    folder, aes_hex, bf_hex, ossl_bf_hex = sys.argv[1:5]
    for size in map(int, sys.argv[5:]):
        plain = random.Random(size).randbytes(size)
        made = {
            "plain": plain,
            "aes-py": aes_py(bytes.fromhex(aes_hex), plain),
            "bf-py": bf_py(bytes.fromhex(bf_hex), plain),
            "aes-ossl": aes_ossl(aes_hex, plain),
            "bf-ossl": bf_ossl(ossl_bf_hex, plain),
        }
        for name, data in made.items():
            with open(f"{folder}/{name}-{size}", "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
