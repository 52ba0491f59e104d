#!/usr/bin/python3
"""An HTTPS git server for tests: git http-backend behind TLS with a private
test CA, answering only requests that carry the installation token header.

    serve.py --repos DIR --state DIR --token-file FILE [--delay-ms N]

Writes STATE/ca.pem (give it to git as http.sslCAInfo) and appends one line
per request to STATE/requests.log: "<method> <path> auth=<ok|missing|wrong>".
The token is read from a file so that it never shows on this process's
command line, and it is never logged. Prints "listening on PORT" once
serving; serves until killed. --delay-ms slows every answer, so a test can
look at running git processes mid-transfer.
"""
import argparse
import base64
import http.server
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time


def make_certs(state):
    ca_key, ca = os.path.join(state, "ca.key"), os.path.join(state, "ca.pem")
    key, csr, crt = (os.path.join(state, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(state, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
                    "-days", "2", "-subj", "/CN=tolvo test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", crt, "-days", "2", "-extfile", ext], **quiet)
    return crt, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, auth):
        path = self.path.split("?", 1)[0]
        with self.server.log_lock, open(self.server.log_path, "a") as f:
            f.write("%s %s auth=%s\n" % (self.command, path, auth))

    def auth_state(self):
        value = self.headers.get("Authorization")
        if value is None:
            return "missing"
        scheme, _, cred = value.partition(" ")
        if scheme.lower() == "basic" and cred.strip() == self.server.expected:
            return "ok"
        return "wrong"

    def handle_git(self):
        auth = self.auth_state()
        self.record(auth)
        if auth != "ok":
            body = b"authentication required\n"
            self.send_response(401)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GIT_PROJECT_ROOT": self.server.repos,
            "GIT_HTTP_EXPORT_ALL": "1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path,
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(data)),
            "REMOTE_USER": "x-access-token",
            "REMOTE_ADDR": "127.0.0.1",
            "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_CONFIG_GLOBAL": "/dev/null",
        }
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        if self.headers.get("Content-Encoding"):
            env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
        out = subprocess.run(["git", "http-backend"], input=data, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        if not _:
            head, _, body = out.partition(b"\n\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        if self.server.delay:
            time.sleep(self.server.delay)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = handle_git
    do_POST = handle_git


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repos", required=True)
    p.add_argument("--state", required=True)
    p.add_argument("--token-file", required=True)
    p.add_argument("--delay-ms", type=int, default=0)
    a = p.parse_args()
    os.makedirs(a.state, exist_ok=True)
    with open(a.token_file) as f:
        token = f.read().strip()
    crt, key = make_certs(a.state)
    server = Server(("127.0.0.1", 0), Handler)
    server.repos = os.path.abspath(a.repos)
    server.expected = base64.b64encode(("x-access-token:" + token).encode()).decode()
    server.log_path = os.path.join(a.state, "requests.log")
    server.log_lock = threading.Lock()
    server.delay = a.delay_ms / 1000.0
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("listening on %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
