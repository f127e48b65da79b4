#!/usr/bin/env python3
"""A fake of the account web service, for tests and the demo: HTTPS on loopback, python 3 standard library.

It answers the client's GET requests under "/client/" the way the client expects the service to, serves
files (customer key blobs, single-sign-on replies) at paths of its own, and writes down every request it
receives so that a test can check exactly what arrived.

Start
  python3 account_service.py --config CONFIG.json [--record RECORD.jsonl] [--ready-file READY.json]
                             [--host 127.0.0.1] [--port 0] [--cert PEM --key PEM] [--plain-http]

  Without --cert/--key it makes a test CA and a server certificate for "localhost", 127.0.0.1 and ::1 at
  start (with the openssl command-line tool, in a private folder removed when it stops). When it is ready
  it prints one JSON line to standard output, {"port": N, "host": "...", "ca": "/path/ca.pem"} ("ca" is
  null when --cert was given or with --plain-http), and writes the same object to --ready-file (by
  rename, so a reader never sees half of it). It stops on SIGTERM or SIGINT.

Configuration (JSON, read again on every request, so a test may rewrite it between calls; writing it,
even with the same content, also resets the service's state: restore statuses and counts, scripted
answers used). Every member is optional.
  "users": [{
      "email": "a@example.com", "password": "secret",
      "token": "oauth token",                  # accepted as a bearer token (Authorization: Bearer
                                               # base64(token))
      "partners": [{...}],                     # the load_users reply for this user, objects sent as
                                               # given; their "root_admin_id" values are the accounts the
                                               # user may act for ("<id> <email>" as Basic user name)
      "escrowed_keys": [["name", "text", "base64 key"], ...]   # get_encryption_keys lines
  }]
  "restores": [{
      "status": "ready",                       # restore_manager_status it is listed under
      "account": 42,                           # only callers acting for this root_admin_id see it
                                               # (absent: every caller); bearer callers see all of
                                               # their user's accounts
      "record": {...}                          # the load_restores element, sent as given
  }]
  "machines": {"<machine hash>": {
      "lines": ["quota:100", "user_spaceused:40", "encryption:1"],   # machine_get_info reply lines
      "customer_key_url": "https://..."        # config's "userinfo.encryption_key_url"; absent: {}
  }}
  "files": {"/path": {"text": "..."} | {"base64": "..."} | {"json": ...},
            optional "status": 200, "content_type": "...", "auth": false}
                                               # anything else the client fetches: key blobs, sign-on
                                               # replies; "auth": true asks for the caller's credentials
  "script": [{                                 # scripted answers, tried before the normal ones
      "path": "/client/load_restores",         # the request's path, exactly
      "times": 1,                              # how many requests it answers (default 1, -1 always)
      "status": 500, "body": "text" | "body_base64": "...", "headers": {"Name": "value"},
      "chunked": false,                        # send the body in chunked transfer coding
      "cut": "close" | "head" | "body",        # close the connection abruptly: before answering, after
                                               # the head, or after half of the body
      "delay_ms": 0
  }]

The service's answers (all with status 200 unless said otherwise; error texts start with "ERROR: ")
  Credentials: Basic "<email>" or "<root_admin_id> <email>" with the user's password, or Bearer with
    the base64 of the user's token. Wrong or missing credentials get 401 with Basic and Bearer challenges.
  /client/load_users            Basic with the plain e-mail only; the user's partners as a JSON array.
  /client/load_restores         restore_manager_status=S: JSON array of the caller's restores with
                                status S (updates by update_restore_status count).
  /client/machine_get_info      machineid=H (plus alias, sid, mac, region, country, key_hash): the
                                machine's key:value lines joined by CR LF; "ERROR: Unknown machine".
  /client/get_encryption_keys   codename=C[&ver=V]: the user's escrowed keys, "name,text,key" lines.
  /client/config                machine_hash=H&only=userinfo.encryption_key_url: a JSON object.
  /client/update_restore_status restore_id=R&restore_manager_status=S: "OK"; "ERROR: Unknown restore".
  /client/update_restore_file_counts restore_id, files_requested_count, files_completed_count: "OK".
  /client/log_transfer          codename=C&machineid=M plus the statistics: "OK".
  A parameter a call needs and lacks: "ERROR: Missing parameter NAME". Another "/client/" path: 404.

Record (--record): one JSON object a line, appended and flushed before the answer is sent, so a client
that has its answer finds the line there:
  {"n": 1, "connection": 1, "tls": true, "line": "GET /client/x?a=b HTTP/1.1", "method": "GET",
   "target": "/client/x?a=b", "path": "/client/x", "raw_query": "a=b", "query": [["a", "b"]],
   "headers": [["Host", "..."], ...], "user": "42 a@example.com" | null, "scheme": "Basic" | null,
   "authenticated": true, "status": 200}
  "query" is decoded ("+" is a blank, "%XX" a byte, as UTF-8 with replacement), in wire order, blank
  values kept; "headers" in the order received, repeats kept; "user" is the Basic user name as sent;
  "connection" numbers the connections in the order accepted, so a test sees which requests shared one.
"""

import argparse
import base64
import binascii
import hashlib
import json
import os
import socket
import tempfile
import threading
import time
import urllib.parse

import fake_common

REALM = "account service"


def decode_query(raw):
    pairs = urllib.parse.parse_qsl(raw, keep_blank_values=True, encoding="utf-8", errors="replace")
    return [[k, v] for k, v in pairs]


class Config:
    """The configuration file, read again when it was written; writing it resets the service's state."""

    def __init__(self, path):
        self.path = path
        self.digest = None
        self.data = {}
        self.statuses = {}      # restore id text -> status set by update_restore_status
        self.counts = {}        # restore id text -> (requested, completed)
        self.script_used = {}   # index in "script" -> requests answered

    def refresh(self):
        with open(self.path, "rb") as f:
            stamp = os.fstat(f.fileno()).st_mtime_ns
            content = f.read()
        digest = (stamp, hashlib.sha256(content).digest())
        if digest != self.digest:
            self.data = json.loads(content.decode("utf-8")) if content.strip() else {}
            self.digest = digest
            self.statuses, self.counts, self.script_used = {}, {}, {}


class Server(fake_common.Server):
    def __init__(self, address, tls_context, config, record_path):
        self.config = config
        self.recorder = fake_common.Recorder(record_path)
        self.lock = threading.Lock()
        super().__init__(address, Handler, tls_context)


class Reply:
    def __init__(self, status=200, body=b"", content_type="text/plain", headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.content_type = content_type
        self.headers = list(headers or [])
        self.chunked = False
        self.cut = None
        self.delay_ms = 0


def text(body):
    return Reply(body=body)


def json_reply(value):
    return Reply(body=json.dumps(value), content_type="application/json")


def unauthorized():
    reply = Reply(401, "Unauthorized", headers=[("WWW-Authenticate", 'Basic realm="%s"' % REALM),
                                                ("WWW-Authenticate", 'Bearer realm="%s"' % REALM)])
    return reply


class Caller:
    """Who the credentials name: the user, the account acted for (None: the user's own, or all of them
    for a bearer token), and how they came."""

    def __init__(self, user, account, scheme, name):
        self.user = user
        self.account = account
        self.scheme = scheme
        self.name = name

    def accounts(self):
        return [p.get("root_admin_id") for p in self.user.get("partners", [])]

    def sees(self, restore):
        if "account" not in restore:
            return True
        if self.account is not None:
            return restore["account"] == self.account
        return self.scheme == "Bearer" and restore["account"] in self.accounts()


class Handler(fake_common.Handler):
    server_version = "AccountServiceFake/1"
    timeout = 60

    def do_POST(self):
        self.answer()

    # --- request parsing ---

    def credentials(self, users):
        """(Caller or None, scheme, user name as sent)."""
        value = self.headers.get("Authorization")
        if not value:
            return None, None, None
        scheme, _, param = value.strip().partition(" ")
        param = param.strip()
        try:
            decoded = base64.b64decode(param, validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError, ValueError):
            return None, scheme, None
        if scheme.lower() == "bearer":
            for user in users:
                if user.get("token") and decoded == user["token"]:
                    return Caller(user, None, "Bearer", None), "Bearer", None
            return None, "Bearer", None
        if scheme.lower() != "basic":
            return None, scheme, None
        name, colon, password = decoded.partition(":")
        if not colon:
            return None, "Basic", name
        account, email = None, name
        prefix, blank, rest = name.partition(" ")
        if blank and prefix.lstrip("-").isdigit():
            account, email = int(prefix), rest
        for user in users:
            if user.get("email") == email and user.get("password") == password:
                caller = Caller(user, account, "Basic", name)
                if account is not None and account not in caller.accounts():
                    return None, "Basic", name
                return caller, "Basic", name
        return None, "Basic", name

    # --- answers ---

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        target = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(target.path)
        raw_query = target.query
        query = decode_query(raw_query)
        params = {}
        for k, v in query:
            params.setdefault(k, v)

        server = self.server
        with server.lock:
            try:
                server.config.refresh()
                data = server.config.data
                caller, scheme, name = self.credentials(data.get("users", []))
                reply = self.scripted(path) or self.route(path, params, caller, data)
            except Exception as e:  # a broken configuration is the test's fault: say so loudly
                reply = Reply(599, "fake service failed: %r" % (e,))
            server.recorder.add({
                "connection": server.connection(), "tls": server.tls_context is not None, "line": self.requestline, "method": self.command,
                "target": self.path, "path": path, "raw_query": raw_query, "query": query,
                "headers": [[k, v] for k, v in self.headers.items()], "user": name, "scheme": scheme,
                "authenticated": caller is not None, "status": reply.status,
            })
        self.send(reply)

    def scripted(self, path):
        config = self.server.config
        for i, step in enumerate(config.data.get("script", [])):
            if step.get("path") != path:
                continue
            times = step.get("times", 1)
            used = config.script_used.get(i, 0)
            if times != -1 and used >= times:
                continue
            config.script_used[i] = used + 1
            if "body_base64" in step:
                body = base64.b64decode(step["body_base64"])
            else:
                body = step.get("body", "")
            reply = Reply(step.get("status", 200), body, step.get("content_type", "text/plain"),
                          list(step.get("headers", {}).items()))
            reply.chunked = step.get("chunked", False)
            reply.cut = step.get("cut")
            reply.delay_ms = step.get("delay_ms", 0)
            return reply
        return None

    def route(self, path, params, caller, data):
        files = data.get("files", {})
        if path in files:
            return self.file(files[path], caller)
        if not path.startswith("/client/"):
            return Reply(404, "Not Found")
        operation = path[len("/client/"):]
        handlers = {
            "load_users": self.load_users, "load_restores": self.load_restores,
            "machine_get_info": self.machine_get_info, "get_encryption_keys": self.get_encryption_keys,
            "config": self.client_config, "update_restore_status": self.update_restore_status,
            "update_restore_file_counts": self.update_restore_file_counts, "log_transfer": self.log_transfer,
        }
        if operation not in handlers:
            return Reply(404, "Not Found")
        if caller is None:
            return unauthorized()
        return handlers[operation](params, caller, data)

    def file(self, entry, caller):
        if entry.get("auth") and caller is None:
            return unauthorized()
        if "base64" in entry:
            body, kind = base64.b64decode(entry["base64"]), "application/octet-stream"
        elif "json" in entry:
            body, kind = json.dumps(entry["json"]), "application/json"
        else:
            body, kind = entry.get("text", ""), "text/plain"
        return Reply(entry.get("status", 200), body, entry.get("content_type", kind))

    @staticmethod
    def missing(params, *names):
        for name in names:
            if name not in params:
                return text("ERROR: Missing parameter " + name)
        return None

    def load_users(self, params, caller, data):
        # The partner list is asked for with the sign-in name itself, never an account's form of it.
        if caller.scheme != "Basic" or caller.account is not None:
            return unauthorized()
        return json_reply(caller.user.get("partners", []))

    def load_restores(self, params, caller, data):
        error = self.missing(params, "restore_manager_status")
        if error:
            return error
        wanted = params["restore_manager_status"]
        statuses = self.server.config.statuses
        listed = []
        for restore in data.get("restores", []):
            record = restore.get("record", {})
            status = statuses.get(str(record.get("restore_id")), restore.get("status", "ready"))
            if status == wanted and caller.sees(restore):
                listed.append(record)
        return json_reply(listed)

    def machine_get_info(self, params, caller, data):
        error = self.missing(params, "machineid", "alias", "sid", "mac")
        if error:
            return error
        machine = data.get("machines", {}).get(params["machineid"])
        if machine is None:
            return text("ERROR: Unknown machine")
        return text("".join(line + "\r\n" for line in machine.get("lines", [])))

    def get_encryption_keys(self, params, caller, data):
        error = self.missing(params, "codename")
        if error:
            return error
        return text("".join(",".join(fields) + "\r\n" for fields in caller.user.get("escrowed_keys", [])))

    def client_config(self, params, caller, data):
        error = self.missing(params, "machine_hash", "only")
        if error:
            return error
        machine = data.get("machines", {}).get(params["machine_hash"], {})
        result = {}
        if params["only"] == "userinfo.encryption_key_url" and "customer_key_url" in machine:
            result["userinfo.encryption_key_url"] = machine["customer_key_url"]
        return json_reply(result)

    def known_restore(self, restore_id, data):
        return any(str(r.get("record", {}).get("restore_id")) == restore_id for r in data.get("restores", []))

    def update_restore_status(self, params, caller, data):
        error = self.missing(params, "restore_id", "restore_manager_status")
        if error:
            return error
        if not self.known_restore(params["restore_id"], data):
            return text("ERROR: Unknown restore")
        self.server.config.statuses[params["restore_id"]] = params["restore_manager_status"]
        return text("OK")

    def update_restore_file_counts(self, params, caller, data):
        error = self.missing(params, "restore_id", "files_requested_count", "files_completed_count")
        if error:
            return error
        if not self.known_restore(params["restore_id"], data):
            return text("ERROR: Unknown restore")
        self.server.config.counts[params["restore_id"]] = (params["files_requested_count"],
                                                           params["files_completed_count"])
        return text("OK")

    def log_transfer(self, params, caller, data):
        error = self.missing(params, "codename", "machineid")
        return error or text("OK")

    # --- sending ---

    def send(self, reply):
        if reply.delay_ms:
            time.sleep(reply.delay_ms / 1000.0)
        if reply.cut == "close":
            self.abort()
            return
        self.send_response(reply.status)
        self.send_header("Content-Type", reply.content_type)
        for name, value in reply.headers:
            self.send_header(name, value)
        if reply.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        if reply.cut == "head":
            self.abort()
            return
        body = reply.body
        if reply.cut == "body":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.abort()
            return
        if self.command == "HEAD":
            return
        if reply.chunked:
            step = 1000
            for i in range(0, len(body), step):
                piece = body[i:i + step]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)
        self.wfile.flush()

    def abort(self):
        # The TCP connection ends without TLS's closing alert: the client sees a cut connection.
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description="Fake account service for tests.")
    fake_common.add_arguments(parser)
    parser.add_argument("--plain-http", action="store_true")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="account-service-") as folder:
        ca, context = None, None
        if not args.plain_http:
            context, ca = fake_common.server_tls(args, folder, "Account Service Fake")
        server = Server((args.host, args.port), context, Config(args.config), args.record)
        fake_common.serve(server, args.host, ca, args.ready_file)


if __name__ == "__main__":
    main()
