#!/usr/bin/env python3
"""The backend's memory while many clients ask for large replies at once and then give up.

Usage: bench/large_replies.py <quellfin-backend> [clients] [give_up_seconds] [sql|artifact]

Starts the backend on a new database with --max-conns above the number of clients, notes its
VmRSS once it listens (the baseline), then has `clients` (32) clients each ask for a large reply,
read nothing, and hang up after `give_up_seconds` (10). The request is, for "sql" (the default),
SELECT CAST(zeroblob(40000000) AS TEXT), a text of 40,000,000 control bytes whose JSON form is
six times as long; for "artifact", GET /api/loomcore/quellfin/artifact/big, an answer artifact
whose payload of 67,000,002 bytes one request through the SQL endpoint stores before the baseline
is taken. It samples the backend's VmHWM, VmRSS and CPU time every 0.25 s until its CPU has been
idle for 2 s after the last client left (or 300 s have passed), then prints the baseline, the
peak, the peak above the baseline, the budgets it should stay within (1 GiB of replies, 1 GiB of
SQLite memory), how long after the clients left the backend went on working, and how many
clients got a reply head, by status.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The same /proc reading and request as the slow readers' script beside this one.
from slow_readers import memory, request

QUERY = "SELECT CAST(zeroblob(40000000) AS TEXT)"
# A JSON string of 67,000,002 bytes.
STORE_ARTIFACT = ("INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, "
                  "artifact_kind, public_label, lifecycle, state, payload_json) VALUES ('big', "
                  "'big', 'default', 'answer_snapshot', 'Big', 'active', 's', "
                  "'\"' || hex(zeroblob(33500000)) || '\"')")
ARTIFACT_REQUEST = (b"GET /api/loomcore/quellfin/artifact/big HTTP/1.1\r\n"
                    b"Host: 127.0.0.1\r\n\r\n")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def client(port, give_up, message, answered):
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(message)
        sock.settimeout(give_up)
        try:
            head = sock.recv(16)
            if head.startswith(b"HTTP/1.1"):
                answered.append(head[9:12].decode())
        except OSError:
            pass
        # Gives up: closing with unread bytes resets the connection.


def store_artifact(port):
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(request(STORE_ARTIFACT).replace(b"HTTP/1.1\r\n",
                                                     b"HTTP/1.1\r\nConnection: close\r\n", 1))
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    if not reply.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"storing the artifact failed: {reply[:300]!r}")


def main():
    binary = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    give_up = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    mode = sys.argv[4] if len(sys.argv) > 4 else "sql"
    if mode not in ("sql", "artifact"):
        raise SystemExit("the mode is sql or artifact")
    workdir = tempfile.mkdtemp(prefix="large-replies-")
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    log_path = os.path.join(workdir, "backend.log")
    log = open(log_path, "w")
    backend = subprocess.Popen([binary, "--db", os.path.join(workdir, "q.sqlite"), "--addr",
                                f"127.0.0.1:{port}", "--max-conns", str(clients + 8)], stderr=log)
    try:
        for _ in range(300):
            with open(log_path) as text:
                if "listening on" in text.read():
                    break
            time.sleep(0.1)
        if mode == "artifact":
            store_artifact(port)
            message = ARTIFACT_REQUEST
            asked = "GET /api/loomcore/quellfin/artifact/big (67,000,002 bytes of payload)"
        else:
            message = request(QUERY)
            asked = QUERY
        baseline = memory(backend.pid)["VmRSS"]
        answered = []
        threads = [threading.Thread(target=client, args=(port, give_up, message, answered))
                   for _ in range(clients)]
        start = time.time()
        for thread in threads:
            thread.start()
        last_busy = time.time()
        left_at = None
        cpu = cpu_seconds(backend.pid)
        while time.time() - start < 300:
            time.sleep(0.25)
            now = time.time()
            if left_at is None and not any(thread.is_alive() for thread in threads):
                left_at = now
            used = cpu_seconds(backend.pid)
            if used - cpu > 0.02:
                last_busy = now
            cpu = used
            if left_at is not None and now - last_busy >= 2:
                break
        peak = memory(backend.pid)["VmHWM"]
        print(f"clients {clients}, each {asked}, giving up after {give_up:.0f} s")
        print(f"baseline VmRSS {baseline} MiB, peak VmHWM {peak} MiB, "
              f"above the baseline {peak - baseline} MiB (budgets: 1024 MiB of replies and "
              f"1024 MiB of SQLite memory)")
        if left_at is not None:
            statuses = ", ".join(f"{answered.count(status)} x {status}"
                                 for status in sorted(set(answered)))
            print(f"backend busy until {max(0.0, last_busy - left_at):.1f} s after the last "
                  f"client left; {len(answered)} of {clients} clients got a reply head"
                  f"{' (' + statuses + ')' if statuses else ''}")
        else:
            print("clients still connected after 300 s")
    finally:
        backend.kill()
        backend.wait()
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
