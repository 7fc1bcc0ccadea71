#!/usr/bin/python3
"""A small S3-compatible server for tests, on a loopback port.

Every request must carry an AWS Signature Version 4 that botocore's own signer
reproduces from the request as received (path, query, the signed headers and the
SHA-256 of the body as the server computes it); otherwise the answer is the error
an object store gives (InvalidAccessKeyId, SignatureDoesNotMatch,
XAmzContentSHA256Mismatch, AuthorizationHeaderMalformed).

Buckets are the folders under --root; an object is the file at root/bucket/key.
Supported: GET, PUT and DELETE of an object, and GET of a bucket with
list-type=2 and an optional prefix (one page, keys in byte order).

Each request is appended to --log as one JSON line: method, path, query, headers,
body length, whether its signature held, the status answered.

On start the server prints "port N" on standard output and then serves until killed.
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import sys
import threading
import urllib.parse
from xml.sax.saxutils import escape

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=(?P<key>[^/]+)/(?P<date>\d{8})/(?P<region>[^/]+)/(?P<service>[^/]+)/aws4_request, "
    r"SignedHeaders=(?P<signed>[a-z0-9;-]+), Signature=(?P<sig>[0-9a-f]{64})$"
)


def error_xml(code, message):
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f"<Error><Code>{code}</Code><Message>{escape(message)}</Message></Error>"
    ).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.handle_request()

    def do_PUT(self):
        self.handle_request()

    def do_DELETE(self):
        self.handle_request()

    def answer(self, status, body=b"", content_type="application/xml"):
        # Logged before the answer leaves, so a client that has its answer finds it logged.
        self.record["status"] = status
        with self.server.log_lock:
            if self.server.log:
                with open(self.server.log, "a", encoding="utf-8") as f:
                    f.write(json.dumps(self.record) + "\n")
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)
        return status

    def check_signature(self, raw_path, query, body):
        """The error (status, code, message) of a request whose signature fails, or None."""
        server = self.server
        auth = self.headers.get("Authorization", "")
        m = AUTH_RE.match(auth)
        if not m:
            return 400, "AuthorizationHeaderMalformed", "the Authorization header is malformed"
        secret = server.credentials.get(m["key"])
        if secret is None:
            return server.unknown_key_status, "InvalidAccessKeyId", "the Access Key Id does not exist"
        if m["region"] != server.region or m["service"] != "s3":
            return 400, "AuthorizationHeaderMalformed", "wrong region or service in the credential scope"
        stamp = self.headers.get("x-amz-date", "")
        if not stamp.startswith(m["date"]):
            return 403, "SignatureDoesNotMatch", "the credential date is not the date of x-amz-date"
        digest = hashlib.sha256(body).hexdigest()
        if self.headers.get("x-amz-content-sha256") != digest:
            return 400, "XAmzContentSHA256Mismatch", "the body does not match x-amz-content-sha256"
        signed = m["signed"].split(";")
        headers = {}
        for name in signed:
            value = digest if name == "x-amz-content-sha256" else self.headers.get(name)
            if value is None:
                return 403, "SignatureDoesNotMatch", f"signed header {name} is missing"
            headers[name] = value
        host = self.headers.get("host", "")
        url = f"http://{host}{raw_path}" + (f"?{query}" if query else "")
        request = AWSRequest(method=self.command, url=url, headers=headers, data=body)
        request.context["timestamp"] = stamp
        signer = S3SigV4Auth(Credentials(m["key"], secret), "s3", server.region)
        canonical = signer.canonical_request(request)
        expected = signer.signature(signer.string_to_sign(request, canonical), request)
        if expected != m["sig"]:
            return 403, "SignatureDoesNotMatch", "the signature does not match"
        return None

    def handle_request(self):
        raw_path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record = record = {
            "method": self.command,
            "path": raw_path,
            "query": query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body_length": len(body),
        }
        failure = self.check_signature(raw_path, query, body)
        record["signed"] = failure is None
        if failure:
            self.answer(failure[0], error_xml(failure[1], failure[2]))
        else:
            self.serve(raw_path, query, body)

    def serve(self, raw_path, query, body):
        server = self.server
        path = urllib.parse.unquote(raw_path)
        bucket, _, key = path.lstrip("/").partition("/")
        bucket_dir = os.path.join(server.root, bucket)
        if not bucket or "/" in bucket or bucket.startswith(".") or not os.path.isdir(bucket_dir):
            return self.answer(404, error_xml("NoSuchBucket", "the bucket does not exist"))
        if not key:
            if self.command != "GET":
                return self.answer(405, error_xml("MethodNotAllowed", "only listing a bucket is supported"))
            params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
            if params.get("list-type") != "2":
                return self.answer(400, error_xml("InvalidArgument", "only list-type=2 is supported"))
            return self.list_bucket(bucket_dir, params.get("prefix", ""))
        parts = key.split("/")
        if any(p in ("", ".", "..") for p in parts):
            return self.answer(400, error_xml("InvalidArgument", "unsupported key"))
        file = os.path.join(bucket_dir, *parts)
        with server.data_lock:
            if self.command == "PUT":
                os.makedirs(os.path.dirname(file), exist_ok=True)
                with open(file, "wb") as f:
                    f.write(body)
                return self.answer(200)
            if self.command == "DELETE":
                if os.path.isfile(file):
                    os.remove(file)
                return self.answer(204)
            if not os.path.isfile(file):
                return self.answer(404, error_xml("NoSuchKey", "the key does not exist"))
            with open(file, "rb") as f:
                data = f.read()
        return self.answer(200, data, "application/json")

    def list_bucket(self, bucket_dir, prefix):
        keys = []
        with self.server.data_lock:
            for folder, _, files in os.walk(bucket_dir):
                for name in files:
                    key = os.path.relpath(os.path.join(folder, name), bucket_dir).replace(os.sep, "/")
                    if key.startswith(prefix):
                        keys.append(key)
        keys.sort(key=lambda k: k.encode())
        items = "".join(f"<Contents><Key>{escape(k)}</Key></Contents>" for k in keys)
        xml = (
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
            f"<Prefix>{escape(prefix)}</Prefix><KeyCount>{len(keys)}</KeyCount>{items}</ListBucketResult>"
        )
        return self.answer(200, xml.encode())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, help="folder whose sub-folders are the buckets")
    parser.add_argument("--credential", action="append", default=[], help="ACCESS_KEY:SECRET, repeatable")
    parser.add_argument("--region", default="auto")
    parser.add_argument("--unknown-key-status", type=int, default=403)
    parser.add_argument("--log", default="")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.root = args.root
    server.region = args.region
    server.unknown_key_status = args.unknown_key_status
    server.credentials = dict(c.split(":", 1) for c in args.credential)
    server.log = args.log
    server.log_lock = threading.Lock()
    server.data_lock = threading.Lock()
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
