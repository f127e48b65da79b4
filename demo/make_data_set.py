#!/usr/bin/env python3
"""Makes the demo's backup: a tree of files as they were on the backed-up machine, the same files stored
the way the storage service keeps them, and the configurations of the fake account and storage services
that offer them to the demo user as one ready restore.

    make_data_set.py FOLDER FILES BIG

writes into FOLDER:
  originals/          FILES small files in nested folders plus BIG files of a few MiB
  originals.sha1      sha1sum lines of the originals, relative to originals/
  stored/             the stored bodies: most enciphered with the user's key (x-ciphertext), some plain
  storage.json        the storage service's container of the machine
  account.json        the user with one account, the user's escrowed key, the ready restore and the machine

The user's key is made at random for each data set; it is only in account.json (as the escrowed key the
service hands to the signed-in user). The tree is the same for the same counts.
"""
import base64
import hashlib
import importlib.util
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
USER, PASSWORD = "demo@example.com", "demo-password"
ACCOUNT = 42          # the account the user acts for (root_admin_id)
MACHINE = 9           # the machine id, which names its container
RESTORE = 1001
ROOT = "C:\\Users\\demo\\"
STIME = 1765000000    # when the versions were stored, also their versionId; the restore is as of a later time


def load_oracle():
    spec = importlib.util.spec_from_file_location(
        "cipher_oracle", os.path.join(HERE, "..", "tests", "corvath", "cipher_oracle.py"))
    oracle = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(oracle)
    return oracle


def tree(files, big):
    """(relative path, bytes) of every file, the same for the same counts."""
    rng = random.Random(2026)
    folders = ["Documents", "Pictures/2025", "Pictures/2026", "Projects/ulvo/src", "Projects/ulvo/docs",
               "Music/live", "Desktop"]
    for i in range(files):
        folder = folders[i % len(folders)]
        if i % 3 == 0:
            folder += "/sub%d" % (i % 4)
        size = rng.choice([0, 1, 100, 1000, 4096, 4097, 20000, 70000])
        yield "%s/file%03d.dat" % (folder, i), rng.randbytes(size)
    for i in range(big):
        yield "Videos/clip%d.bin" % i, rng.randbytes(1024 * 1024 + rng.randrange(2 * 1024 * 1024))


def main():
    folder, files, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    # The services' configurations hold the user's password and key: for this user's eyes only.
    os.umask(0o077)
    oracle = load_oracle()
    key = os.urandom(32)
    objects, sums = [], []
    for n, (rel, data) in enumerate(tree(files, big)):
        original = os.path.join(folder, "originals", rel)
        os.makedirs(os.path.dirname(original), exist_ok=True)
        with open(original, "wb") as f:
            f.write(data)
        sums.append("%s  %s\n" % (hashlib.sha1(data).hexdigest(), rel))
        coding = "identity" if n % 10 == 0 else "x-ciphertext"
        stored = data if coding == "identity" else oracle.aes_py(key, data)
        body = os.path.join(folder, "stored", "%d" % n)
        os.makedirs(os.path.dirname(body), exist_ok=True)
        with open(body, "wb") as f:
            f.write(stored)
        objects.append({"fullpath": ROOT + rel.replace("/", "\\"), "type": "file",
                        "versions": [{"versionId": str(STIME), "size": len(stored), "stime": STIME, "mtime": STIME,
                                      "body_file": os.path.abspath(body), "encoding": coding,
                                      "objectId": hashlib.sha1(stored).hexdigest()}]})
    with open(os.path.join(folder, "originals.sha1"), "w") as f:
        f.writelines(sums)
    with open(os.path.join(folder, "storage.json"), "w") as f:
        json.dump({"containers": {str(MACHINE): {"objects": objects}}}, f)

    definition = {"files": [{"type": "Folder", "path": ROOT, "exclude": False, "as_of_time": STIME + 86400}]}
    account = {
        "users": [{"email": USER, "password": PASSWORD,
                   "partners": [{"partner_id": 5, "root_admin_id": ACCOUNT, "partner_name": "Demo account"}],
                   "escrowed_keys": [["demo-key", "text", base64.b64encode(key).decode("ascii")]]}],
        "restores": [{"status": "ready", "account": ACCOUNT, "record": {
            "restore_id": RESTORE, "machine_id": MACHINE, "machine_hash": "demo-machine",
            "restore_name": "Demo restore", "restore_creation_time": "2025/12/06 05:46:40 +000",
            "machine_alias": "demo-pc", "restore_json_definition": json.dumps(definition)}}],
        "machines": {"demo-machine": {"lines": ["quota:100", "user_spaceused:40", "encryption:1"]}},
    }
    with open(os.path.join(folder, "account.json"), "w") as f:
        json.dump(account, f)


if __name__ == "__main__":
    main()
