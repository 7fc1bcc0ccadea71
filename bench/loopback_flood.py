#!/usr/bin/env python3
"""Peak memory of `zephlin --loopback` under a flood of request bodies from a process
without the token: CONNECTIONS connections, each sending the head of a request that the
host does not admit and then a body of SIZE − 1 bytes, holding back the last byte.

    bench/loopback_flood.py build/release/bin/zephlin [connections] [MiB] [kind]

kind: "open" (GET /?open=<anything>, the default), "page" (GET / with a cookie), "post"
(POST / with a cookie) or "head" (no body: request heads of 60 KiB each). Prints the
program's resident memory before and at its peak (VmHWM), in MiB.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    exe = sys.argv[1]
    connections = int(sys.argv[2]) if len(sys.argv) > 2 else 64
    size = (int(sys.argv[3]) if len(sys.argv) > 3 else 64) << 20
    kind = sys.argv[4] if len(sys.argv) > 4 else "open"
    home = tempfile.mkdtemp(prefix="zl-flood-")
    info = os.path.join(home, "info.json")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
               XDG_CONFIG_HOME=f"{home}/config", XDG_RUNTIME_DIR=f"{home}/runtime", ZL_RESOURCE_DIR=f"{home}/res",
               ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=4")
    os.makedirs(f"{home}/runtime", mode=0o700)
    child = subprocess.Popen([exe, "--loopback", f"--loopback-info={info}"], env=env, stdout=subprocess.DEVNULL)
    try:
        while not (os.path.exists(info) and open(info).read().endswith("\n")):
            time.sleep(0.05)
        port = json.load(open(info))["port"]
        time.sleep(1.0)
        before = status(child.pid, "VmRSS")
        host = f"Host: 127.0.0.1:{port}\r\n"
        # The page's cookie, which every server of this address receives: open the page once.
        opener = socket.create_connection(("127.0.0.1", port))
        target = json.load(open(info))["url"].split(str(port), 1)[1]
        opener.sendall(f"GET {target} HTTP/1.1\r\n{host}Connection: close\r\n\r\n".encode())
        answer = b""
        while chunk := opener.recv(65536):
            answer += chunk
        opener.close()
        cookie = "Cookie: " + answer.decode("latin-1").split("Set-Cookie: ", 1)[1].split(";", 1)[0] + "\r\n"
        heads = {
            "open": f"GET /?open=x HTTP/1.1\r\n{host}Content-Length: {size}\r\n\r\n",
            "page": f"GET / HTTP/1.1\r\n{host}{cookie}Content-Length: {size}\r\n\r\n",
            "post": f"POST / HTTP/1.1\r\n{host}{cookie}Content-Length: {size}\r\n\r\n",
            "head": f"GET / HTTP/1.1\r\n{host}" + "".join(f"X-Pad-{i}: {'p' * 1000}\r\n" for i in range(60)),
        }
        held = []
        block = b"x" * (1 << 20)

        def flood():
            s = socket.create_connection(("127.0.0.1", port))
            held.append(s)
            try:
                s.sendall(heads[kind].encode())
                if kind == "head":
                    return
                left = size - 1
                while left > 0:
                    n = min(left, len(block))
                    s.sendall(block[:n])
                    left -= n
            except OSError:
                pass  # the host closed it

        threads = [threading.Thread(target=flood) for _ in range(connections)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        time.sleep(0.5)
        now = status(child.pid, "VmRSS")
        peak = status(child.pid, "VmHWM")
        print(f"{kind}: {connections} x {size >> 20} MiB: resident before {before:.0f} MiB, "
              f"after {now:.0f} MiB, peak {peak:.0f} MiB, alive {child.poll() is None}")
        for s in held:
            s.close()
    finally:
        child.kill()
        child.wait()
        subprocess.run(["rm", "-rf", home])


if __name__ == "__main__":
    main()
