#!/usr/bin/env python3
"""The backend's memory under three slow readers of a large SQL reply.

Usage: bench/slow_readers.py <quellfin-backend> [seconds]

Makes a database with a table of 100 blobs of 1,000,000 bytes (about 200 MB of reply as hex),
starts the backend on it with --max-conns 4, and has three clients ask for the whole table at
once and then take 4 KiB of their reply every 8 s. A fourth client asks for SELECT 1 every 2 s.
Every 5 s it prints the backend's VmHWM and VmRSS (from /proc/<pid>/status), what each slow
reader has read and whether the backend has ended its connection; at the end the peak.
"""
import json
import os
import shutil
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

TCP_ESTABLISHED = 1


def memory(pid):
    out = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(("VmHWM:", "VmRSS:")):
                name, value = line.split(":")
                out[name] = int(value.split()[0]) // 1024
    return out


def request(sql):
    body = json.dumps({"sql": sql})
    return (f"POST /api/loomcore/sql HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Content-Length: {len(body)}\r\n\r\n{body}").encode()


def established(sock):
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    return struct.unpack("B", info[:1])[0] == TCP_ESTABLISHED


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 90
    workdir = tempfile.mkdtemp(prefix="slow-readers-")
    db_path = os.path.join(workdir, "slow.sqlite")
    db = sqlite3.connect(db_path)
    db.execute("CREATE TABLE big(b BLOB)")
    db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
               "INSERT INTO big SELECT zeroblob(1000000) FROM n")
    db.commit()
    db.close()

    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    log = open(os.path.join(workdir, "backend.log"), "w")
    backend = subprocess.Popen([binary, "--db", db_path, "--addr", f"127.0.0.1:{port}",
                                "--max-conns", "4"], stderr=log)
    try:
        # Waits for the log line rather than connecting: a probe would hold a slot for a while.
        log_path = os.path.join(workdir, "backend.log")
        for _ in range(300):
            with open(log_path) as text:
                if "listening on" in text.read():
                    break
            time.sleep(0.1)

        readers = []
        for _ in range(3):
            sock = socket.create_connection(("127.0.0.1", port))
            sock.sendall(request("SELECT b FROM big"))
            readers.append({"sock": sock, "read": 0, "first": None, "last": 0.0, "ended": None})
        start = time.time()
        next_legit, next_report, legit_ok, legit_all = start, start + 5, 0, 0
        while time.time() - start < seconds:
            now = time.time()
            for r in readers:
                if r["ended"] is None and not established(r["sock"]):
                    r["ended"] = now - start
                if r["ended"] is None and now - r["last"] >= 8:
                    try:
                        data = r["sock"].recv(4096, socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        data = b""
                    except OSError:
                        data = b""
                    if data:
                        r["read"] += len(data)
                        r["last"] = now
                        if r["first"] is None:
                            r["first"] = now - start
            if now >= next_legit:
                legit_all += 1
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                        c.sendall(request("SELECT 1"))
                        legit_ok += c.recv(64).startswith(b"HTTP/1.1 200")
                except OSError:
                    pass
                next_legit = now + 2
            if now >= next_report:
                m = memory(backend.pid)
                state = ", ".join(
                    f"read {r['read']}" + (f" ended at {r['ended']:.0f}s" if r["ended"] else "")
                    for r in readers)
                print(f"t={now - start:5.1f}s VmHWM {m['VmHWM']} MiB VmRSS {m['VmRSS']} MiB; "
                      f"{state}; SELECT 1 answered {legit_ok}/{legit_all}", flush=True)
                next_report = now + 5
            time.sleep(0.25)
        m = memory(backend.pid)
        print(f"peak VmHWM {m['VmHWM']} MiB")
    finally:
        backend.kill()
        backend.wait()
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
