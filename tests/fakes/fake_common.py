"""What the fake web services share (python 3 standard library only): their common command-line options,
a test CA with a loopback server certificate, a threaded HTTPS (or plain HTTP) server that numbers its
connections, the request record, and starting up with a ready file and stopping on a signal."""

import http.server
import json
import os
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading


def add_arguments(parser):
    """The options every fake takes: --config, --record, --ready-file, --host, --port, --cert, --key."""
    parser.add_argument("--config", required=True)
    parser.add_argument("--record")
    parser.add_argument("--ready-file")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")


def make_certificates(folder, organisation):
    """A CA and a loopback server certificate signed by it; returns (ca, cert, key) paths."""
    ca_key, ca_cert = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n")
    newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    commands = [
        ["openssl", "req", "-x509", "-new", *newkey, "-keyout", ca_key, "-out", ca_cert, "-days", "30",
         "-subj", "/O=%s/CN=%s CA" % (organisation, organisation),
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", "-new", *newkey, "-keyout", key, "-out", csr, "-subj", "/O=%s/CN=localhost" % organisation],
        ["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "30", "-extfile", ext],
    ]
    for command in commands:
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return ca_cert, cert, key


def server_tls(args, folder, organisation):
    """The server's TLS context from --cert/--key, or from a test CA made in folder; returns (context, ca),
    ca being the CA's path, or None when the certificate was given."""
    ca = None
    cert, key = args.cert, args.key
    if not cert:
        ca, cert, key = make_certificates(folder, organisation)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context, ca


class Recorder:
    """Numbers the requests and, with a path, appends each one's JSON line, flushed before the answer is
    sent so that a client that has its answer finds the line there."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.requests = 0

    def add(self, entry):
        """Writes the entry with its number "n" put first."""
        with self.lock:
            self.requests += 1
            line = {"n": self.requests, **entry}
            if self.path:
                with open(self.path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(line) + "\n")
                    f.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """A thread a connection, numbered in the order accepted (connection() on the handler's thread); TLS
    when a context is given. The TLS handshake runs on the connection's own thread, so a client that
    stalls in it holds up nobody else."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, handler, tls_context):
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.tls_context = tls_context
        self.connections = 0
        self.connections_lock = threading.Lock()
        self.local = threading.local()
        super().__init__(address, handler)

    def connection(self):
        return getattr(self.local, "connection", 0)

    def finish_request(self, request, client_address):
        with self.connections_lock:
            self.connections += 1
            self.local.connection = self.connections
        if self.tls_context is not None:
            try:
                request.settimeout(30)
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            if self.tls_context is not None:
                try:
                    request.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        # A client that went away in the middle is no news.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            super().handle_error(request, client_address)


class Handler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 with keep-alive, quiet; GET and HEAD go to the fake's answer()."""

    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.answer()

    def do_HEAD(self):
        self.answer()


def serve(server, host, ca, ready_file):
    """Says the fake is ready ({"port", "host", "ca"} on standard output and, by rename so that a reader
    never sees half of it, in ready_file), then serves until SIGTERM or SIGINT."""
    def stop(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    ready = json.dumps({"port": server.server_address[1], "host": host, "ca": ca})
    if ready_file:
        partial = ready_file + ".partial"
        with open(partial, "w") as f:
            f.write(ready + "\n")
        os.rename(partial, ready_file)
    print(ready, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()

