#!/usr/bin/env python3
"""A fake of the storage web service, for tests and the demo: HTTPS on loopback, python 3 standard library.

It lists the named objects and backup sets of containers as paged XML, serves object versions with their
metadata header, answers scripted faults and moves (500, 503, 301, 302, "Connection: close"), and writes
down every request it receives so that a test can check exactly what arrived. Object bytes for large
transfers are better served by nginx with tests/fakes/nginx-storage.conf; this fake serves them too.

Start
  python3 storage_service.py --config CONFIG.json [--record RECORD.jsonl] [--ready-file READY.json]
                             [--host 127.0.0.1] [--port 0] [--cert PEM --key PEM]

  Without --cert/--key it makes a test CA and a server certificate for "localhost", 127.0.0.1 and ::1 at
  start (with the openssl command-line tool, in a private folder removed when it stops). When it is ready
  it prints one JSON line to standard output, {"port": N, "host": "...", "ca": "/path/ca.pem"} ("ca" is
  null when --cert was given), and writes the same object to --ready-file (by rename, so a reader never
  sees half of it). It stops on SIGTERM or SIGINT.

Configuration (JSON, read again whenever the file changes; a change also resets the scripted answers).
Every member is optional.
  "containers": {"<container id>": {
      "objects": [{
          "fullpath": "C:\\\\a\\\\b.txt" | "fullpath_hex": "43ff",   # the name; hex for bytes that are
                                                                    # not UTF-8
          "id": "text", "type": "file" | "directory", "deleted": false, "generationId": 7,
          "versions": [{
              "versionId": "12", "size": 100, "patchSize": 0, "monotonicOrdinal": 3,
              "stime": 1700000000, "mtime": ..., "ctime": ...,      # seconds since 1970 (UTC)
              "type": "baseline" | "patch", "format": "vbi" | "bindiff", "deleted": false,
              "objectId": "...", "objectCredential": "...",
              "fileAttributes": ["hidden", "readonly"],
              "metadata": {"name": "value"},                        # listed with IncludeMetadata=1
              "body_file": "/path" | "body_base64": "...",          # the stored bytes
              "encoding": "identity" | "x-ciphertext" | "x-nimbal",  # their content coding
              "meta": "a=1, b=\\"x y\\""                              # the X-Meta header, as sent
          }]
      }],
      "backupSets": [{"id": 1, "name": "Daily", "objects": ["fullpath", ...]}]
  }}
  "page_size": 1000              # objects per page when the request gives no Limit
  "next_begin_name": true        # false: truncated pages carry no NextBeginName, so the client must
                                 # continue from the last name itself
  "numeric_references": false    # true: every character beyond ASCII is written as "&#xHH;"
  "deflate": false               # true: listings go out in the "deflate" coding (zlib format) when the
                                 # request accepts it
  "object_delay": 0              # seconds each object version's answer waits once recorded (a slow
                                 # service, so that a test can cut it while transfers are under way)
  "script": [{                   # scripted answers, tried in order before the normal ones
      "path": "/namedObjects/42",  # the request's path as sent (escapes kept), exactly; absent: any
      "method": "GET",             # absent: any
      "times": 1,                  # how many requests it answers (default 1, -1 always)
      "status": 503, "body": "text", "headers": {"Location": "https://...", "Connection": "close"},
      "fault": "flip" | "drip"     # instead of status and body: the normal answer, with the byte at
                                   # "at" of its body flipped (all bits), or its body sent one byte
                                   # every "interval" seconds
  }]

The service's answers
  GET /namedObjects/<cid>        The container's objects in byte order of their names, as an ObjectList
                                 page: those at or after BeginName, starting with Prefix, at most Limit;
                                 FullPath (repeatable) keeps only the names given; Recurse=0 keeps only
                                 names without a "/" or "\\" after the prefix. IncludeVersions=1 lists the
                                 versions, IncludeObjectId=1 their objectId and objectCredential,
                                 IncludeMetadata=1 their metadata pairs. The page says IsTruncated true
                                 when names are left, and NextBeginName (the next name) unless configured
                                 off. An unknown container: 404.
  GET /backupSets/<cid>          The backup sets, <BackupSet id="N">name</BackupSet> in a BackupSets root.
  GET /backupSets/<cid>/<id>     The objects of one backup set as one ObjectList page.
  GET|HEAD /namedObjects/<cid>/<name>[?versionId=V]
                                 The version (the newest by stime without versionId): its bytes with
                                 Content-Encoding (unless identity), X-Meta, X-Objectid, ETag and Accept-
                                 Ranges; one "bytes=" range gives 206 with Content-Range, an unsatisfiable
                                 one 416. Any name byte may be escaped; a "%2F" is part of the name.
                                 Unknown object or version: 404. A coding the request
                                 does not accept: 406 ("identity" is accepted unless refused
                                 with q=0, as HTTP has it).
  Replies carry a Date header and keep the connection open (HTTP/1.1).

Record (--record): one JSON object a line, appended and flushed before the answer is sent:
  {"n": 1, "connection": 1, "method": "GET", "target": "/namedObjects/42?Recurse=1",
   "path": "/namedObjects/42", "raw_query": "Recurse=1", "query": [["Recurse", "1"]],
   "headers": [["Host", "..."], ...], "status": 200}
  "query" is decoded with "%XX" as bytes read as latin-1 (so every byte survives), in wire order.
"""

import argparse
import base64
import bisect
import email.utils
import hashlib
import json
import os
import tempfile
import threading
import time
import urllib.parse
import zlib

import fake_common


def latin1(raw):
    """Unescapes %XX to the byte and keeps every byte: names need not be UTF-8."""
    return urllib.parse.unquote(raw, encoding="latin-1")


def decode_query(raw):
    return [(latin1(k.replace("+", " ")), latin1(v.replace("+", " ")))
            for k, _, v in (p.partition("=") for p in raw.split("&") if p)]


def name_bytes(entry):
    if "fullpath_hex" in entry:
        return bytes.fromhex(entry["fullpath_hex"])
    return entry.get("fullpath", "").encode("utf-8")


def accepts(header, coding):
    """Whether an Accept-Encoding value admits the coding: as HTTP has it, "identity" is acceptable
    unless refused with q=0 (by name, or by "*" without a name of its own); any other coding only when
    named or covered by "*" with a q above 0. No header admits everything."""
    if header is None:
        return True
    weights = {}
    for item in header.split(","):
        name, _, params = item.partition(";")
        name = name.strip().lower()
        if not name:
            continue
        weight = 1.0
        for param in params.split(";"):
            key, _, value = param.partition("=")
            if key.strip().lower() == "q":
                try:
                    weight = float(value)
                except ValueError:
                    weight = 0.0
        weights[name] = weight
    if coding in weights:
        return weights[coding] > 0
    if "*" in weights:
        return weights["*"] > 0
    return coding == "identity"


def http_date(seconds):
    return email.utils.formatdate(seconds, usegmt=True)


class Store:
    """The configuration, read again when its file changes; objects kept sorted by name bytes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.refresh()

    def refresh(self):
        with self.lock:
            stat = os.stat(self.path)
            stamp = (stat.st_ino, stat.st_mtime_ns, stat.st_size)
            if stamp == self.stamp:
                return
            with open(self.path, "rb") as f:
                self.data = json.load(f)
            self.stamp = stamp
            self.script = [dict(rule) for rule in self.data.get("script", [])]
            self.containers = {}
            for cid, container in self.data.get("containers", {}).items():
                objects = sorted(container.get("objects", []), key=name_bytes)
                self.containers[cid] = {
                    "objects": objects,
                    "names": [name_bytes(o) for o in objects],
                    "by_name": {name_bytes(o): o for o in objects},
                    "backupSets": container.get("backupSets", []),
                }

    def take_script(self, method, path):
        with self.lock:
            for rule in self.script:
                if rule.get("times", 1) == 0:
                    continue
                if rule.get("path", path) != path or rule.get("method", method) != method:
                    continue
                if rule.get("times", 1) > 0:
                    rule["times"] = rule.get("times", 1) - 1
                return rule
        return None


class Server(fake_common.Server):
    def __init__(self, address, tls_context, store, record_path):
        self.store = store
        self.recorder = fake_common.Recorder(record_path)
        super().__init__(address, Handler, tls_context)


def xml_text(data, numeric):
    """Escapes bytes for XML text and attribute values; non-UTF-8 bytes pass as they are."""
    text = data.replace(b"&", b"&amp;").replace(b"<", b"&lt;").replace(b">", b"&gt;").replace(b'"', b"&quot;")
    if not numeric:
        return text
    try:
        decoded = text.decode("utf-8")
    except UnicodeDecodeError:
        return text
    return "".join(c if ord(c) < 0x80 else "&#x%X;" % ord(c) for c in decoded).encode("ascii")


class Handler(fake_common.Handler):
    server_version = "StorageServiceFake/1"

    def answer(self):
        store = self.server.store
        store.refresh()
        target = self.path
        path, _, raw_query = target.partition("?")
        self.drip = 0
        status, headers, body = self.route(store, path, raw_query)
        self.record(path, raw_query, status)
        if path.count("/") == 3 and path.startswith("/namedObjects/"):
            time.sleep(store.data.get("object_delay", 0))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and self.drip:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(self.drip)
        elif self.command != "HEAD":
            self.wfile.write(body)
        if any(n.lower() == "connection" and "close" in v.lower() for n, v in headers):
            self.close_connection = True

    def record(self, path, raw_query, status):
        self.server.recorder.add({
            "connection": self.server.connection(), "method": self.command, "target": self.path, "path": path,
            "raw_query": raw_query, "query": decode_query(raw_query), "headers": list(self.headers.items()),
            "status": status})

    def route(self, store, path, raw_query):
        rule = store.take_script(self.command, path)
        if rule is not None and "fault" in rule:
            status, headers, body = self.route_normally(store, path, raw_query)
            if rule["fault"] == "flip" and rule.get("at", 0) < len(body):
                at = rule.get("at", 0)
                body = body[:at] + bytes([body[at] ^ 0xFF]) + body[at + 1:]
            elif rule["fault"] == "drip":
                self.drip = rule.get("interval", 1)
            return status, headers, body
        if rule is not None:
            return (rule.get("status", 200), list(rule.get("headers", {}).items()),
                    rule.get("body", "").encode("utf-8"))
        return self.route_normally(store, path, raw_query)

    def route_normally(self, store, path, raw_query):
        segments = path.split("/")
        params = decode_query(raw_query)
        if len(segments) == 3 and segments[1] == "namedObjects":
            return self.listing(store, segments[2], params, None)
        if len(segments) == 4 and segments[1] == "namedObjects":
            return self.object(store, segments[2], latin1(segments[3]).encode("latin-1"), params)
        if len(segments) == 3 and segments[1] == "backupSets":
            return self.backup_sets(store, segments[2])
        if len(segments) == 4 and segments[1] == "backupSets":
            return self.backup_set(store, segments[2], segments[3], params)
        return 404, [], b"not found"

    def container(self, store, cid):
        return store.containers.get(cid)

    def listing(self, store, cid, params, only):
        container = self.container(store, cid)
        if container is None:
            return 404, [], b"no such container"
        values = {}
        full_paths = set()
        for key, value in params:
            if key == "FullPath":
                full_paths.add(value.encode("latin-1"))
            values[key] = value
        prefix = values.get("Prefix", "").encode("latin-1")
        begin = values.get("BeginName", "").encode("latin-1")
        limit = int(values.get("Limit", store.data.get("page_size", 1000)))
        recurse = values.get("Recurse", "0") == "1"
        selected = []
        truncated = False
        start = bisect.bisect_left(container["names"], max(begin, prefix))
        for name in container["names"][start:]:
            if only is not None and name not in only:
                continue
            if full_paths and name not in full_paths:
                continue
            if not name.startswith(prefix):
                if name > prefix:
                    break  # names with the prefix lie together
                continue
            rest = name[len(prefix):]
            if not recurse and (b"/" in rest.rstrip(b"/") or b"\\" in rest.rstrip(b"\\")):
                continue
            if len(selected) == limit:
                truncated = True
                next_name = name
                break
            selected.append(container["by_name"][name])
        numeric = store.data.get("numeric_references", False)
        out = [b'<?xml version="1.0" encoding="UTF-8"?>\n<ObjectList>']
        for entry in selected:
            out.append(self.named_object(entry, values, numeric))
        out.append(b"<IsTruncated>%s</IsTruncated>" % (b"true" if truncated else b"false"))
        if truncated and store.data.get("next_begin_name", True):
            out.append(b"<NextBeginName>%s</NextBeginName>" % xml_text(next_name, numeric))
        out.append(b"<NextMonotonicOrdinal>0</NextMonotonicOrdinal><TotalQuotaUsed>0</TotalQuotaUsed>"
                   b"<TotalFileCount>%d</TotalFileCount></ObjectList>\n" % len(container["objects"]))
        return self.xml(store, b"".join(out))

    def xml(self, store, body):
        headers = [("Content-Type", "application/xml")]
        accepted = [c.split(";")[0].strip().lower() for c in self.headers.get("Accept-Encoding", "").split(",")]
        if store.data.get("deflate", False) and "deflate" in accepted:
            headers.append(("Content-Encoding", "deflate"))
            body = zlib.compress(body)
        return 200, headers, body

    def named_object(self, entry, values, numeric):
        def esc(value):
            return xml_text(str(value).encode("utf-8"), numeric)

        out = [b'<NamedObject type="%s" deleted="%s">' % (esc(entry.get("type", "file")),
                                                           b"true" if entry.get("deleted") else b"false")]
        out.append(b"<id>%s</id><fullpath>%s</fullpath>" % (esc(entry.get("id", "")),
                                                           xml_text(name_bytes(entry), numeric)))
        if "generationId" in entry:
            out.append(b"<generationId>%d</generationId>" % entry["generationId"])
        if values.get("IncludeVersions") == "1":
            for version in entry.get("versions", []):
                out.append(b'<Version type="%s" format="%s" deleted="%s">' % (
                    esc(version.get("type", "")), esc(version.get("format", "")),
                    b"true" if version.get("deleted") else b"false"))
                out.append(b"<versionId>%s</versionId>" % esc(version.get("versionId", "")))
                for field in ("size", "patchSize", "monotonicOrdinal"):
                    if field in version:
                        out.append(b"<%s>%d</%s>" % (field.encode(), version[field], field.encode()))
                for field in ("stime", "mtime", "ctime"):
                    if field in version:
                        out.append(b"<%s>%s</%s>" % (field.encode(), http_date(version[field]).encode(),
                                                     field.encode()))
                if values.get("IncludeObjectId") == "1":
                    out.append(b"<objectId>%s</objectId><objectCredential>%s</objectCredential>" % (
                        esc(version.get("objectId", "")), esc(version.get("objectCredential", ""))))
                flags = b"".join(b' %s="true"' % esc(f) for f in version.get("fileAttributes", []))
                out.append(b"<fileAttributes%s/>" % flags)
                if values.get("IncludeMetadata") == "1":
                    for name, value in sorted(version.get("metadata", {}).items()):
                        out.append(b'<metadata name="%s" value="%s"/>' % (esc(name), esc(value)))
                out.append(b"</Version>")
        out.append(b"</NamedObject>")
        return b"".join(out)

    def backup_sets(self, store, cid):
        container = self.container(store, cid)
        if container is None:
            return 404, [], b"no such container"
        out = [b'<?xml version="1.0" encoding="UTF-8"?>\n<BackupSets>']
        for backup_set in container["backupSets"]:
            out.append(b'<BackupSet id="%d">%s</BackupSet>' % (
                backup_set["id"], xml_text(backup_set.get("name", "").encode("utf-8"), False)))
        out.append(b"</BackupSets>\n")
        return self.xml(store, b"".join(out))

    def backup_set(self, store, cid, set_id, params):
        container = self.container(store, cid)
        if container is None:
            return 404, [], b"no such container"
        for backup_set in container["backupSets"]:
            if str(backup_set["id"]) == set_id:
                only = {name.encode("utf-8") for name in backup_set.get("objects", [])}
                return self.listing(store, cid, params + [("Recurse", "1")], only)
        return 404, [], b"no such backup set"

    def object(self, store, cid, name, params):
        container = self.container(store, cid)
        entry = container and container["by_name"].get(name)
        if not entry or not entry.get("versions"):
            return 404, [], b"no such object"
        wanted = dict(params).get("versionId")
        versions = entry["versions"]
        if wanted is None:
            version = max(versions, key=lambda v: (v.get("stime", 0), v.get("versionId", "")))
        else:
            version = next((v for v in versions if str(v.get("versionId")) == wanted), None)
            if version is None:
                return 404, [], b"no such version"
        encoding = version.get("encoding", "identity")
        if not accepts(self.headers.get("Accept-Encoding"), encoding):
            return 406, [], b"coding not accepted"
        if "body_file" in version:
            with open(version["body_file"], "rb") as f:
                data = f.read()
        else:
            data = base64.b64decode(version.get("body_base64", ""))
        headers = [("ETag", '"%s"' % hashlib.sha1(data).hexdigest()), ("Accept-Ranges", "bytes"),
                   ("Content-Type", "application/octet-stream")]
        if encoding != "identity":
            headers.append(("Content-Encoding", encoding))
        if "meta" in version:
            headers.append(("X-Meta", version["meta"]))
        if "objectId" in version:
            headers.append(("X-Objectid", version["objectId"]))
        ranged = self.headers.get("Range")
        if ranged and ranged.startswith("bytes=") and "," not in ranged:
            first, _, last = ranged[6:].partition("-")
            try:
                if first == "":
                    begin, end = max(0, len(data) - int(last)), len(data) - 1
                else:
                    begin = int(first)
                    end = min(int(last), len(data) - 1) if last else len(data) - 1
            except ValueError:
                return 200, headers, data
            if begin >= len(data) or begin > end:
                return 416, headers + [("Content-Range", "bytes */%d" % len(data))], b""
            return 206, headers + [("Content-Range", "bytes %d-%d/%d" % (begin, end, len(data)))], \
                data[begin:end + 1]
        return 200, headers, data


def main():
    parser = argparse.ArgumentParser(description="Fake storage service")
    fake_common.add_arguments(parser)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="storage-fake-") as folder:
        context, ca = fake_common.server_tls(args, folder, "Storage Service Fake")
        server = Server((args.host, args.port), context, Store(args.config), args.record)
        fake_common.serve(server, args.host, ca, args.ready_file)


if __name__ == "__main__":
    main()
