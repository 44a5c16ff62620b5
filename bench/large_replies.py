#!/usr/bin/env python3
"""The backend's memory while many clients ask for large replies at once and then give up.

Usage: bench/large_replies.py <quellfin-backend> [clients] [give_up_seconds] [mode]

Starts the backend on a new database with --max-conns above the number of clients, plants the
mode's data through the SQL endpoint, notes the backend's VmRSS (the baseline), then has
`clients` (32) clients each send the mode's request, read nothing, and hang up after
`give_up_seconds` (10). For "sql" (the default) the request is SELECT CAST(zeroblob(40000000) AS
TEXT), a text of 40,000,000 control bytes whose JSON form is six times as long; every other mode
(`MODES` below) is one route asked for a reply made large by rows the SQL endpoint planted, a
few hundred MB of reply each. It samples the backend's VmHWM, VmRSS and CPU time every 0.25 s
until its CPU has been idle for 2 s after the last client left (or 300 s have passed), then
prints the baseline, the peak, the peak above the baseline, the budgets it should stay within
(1 GiB of replies, 1 GiB of SQLite memory), how long after the clients left the backend went on
working, and how many clients got a reply head, by status. `all` runs every mode in turn, each
on a backend of its own.
"""
import os
import re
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


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


def post(path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {len(body)}\r\n\r\n"
            f"{body}").encode()


def rows(count, insert):
    """`insert` ... SELECT ... FROM k, for i from 1 to `count`."""
    return (f"WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {count}) "
            f"{insert} FROM k")


# 4,000,000 hexadecimal digits.
PAD = "hex(zeroblob(2000000))"

def graph(count):
    """A root entity (id 1) and `count` entities it points to, each with 4 MB of metadata."""
    return [
        "INSERT INTO graph_entity (entity_id, entity_type, name) VALUES (1, 'T', 'root')",
        rows(count, "INSERT INTO graph_entity (entity_id, entity_type, name, metadata_json) "
                    f"SELECT i + 1, 'T', 'e' || i, json_object('pad', {PAD})"),
        "INSERT INTO graph_relation (relation_type, source_id, target_id) SELECT 'r', 1, "
        "entity_id FROM graph_entity WHERE entity_id > 1",
    ]


# Each mode: what the SQL endpoint plants first, the request the clients send, and its text.
MODES = {
    "sql": ([], None, QUERY),
    # A JSON string of 67,000,002 bytes.
    "artifact": (["INSERT INTO loomcore_answer_artifacts (artifact_id, slug, workspace_id, "
                  "artifact_kind, public_label, lifecycle, state, payload_json) VALUES ('big', "
                  "'big', 'default', 'answer_snapshot', 'Big', 'active', 's', "
                  "'\"' || hex(zeroblob(33500000)) || '\"')"],
                 "/api/loomcore/quellfin/artifact/big", None),
    # 25 tables named by 4,000,002 bytes each: a TOON document of 200 MB.
    "export": ([rows(25, "INSERT INTO table_semantics (workspace_id, table_name) SELECT "
                         f"'default', 't' || i || {PAD}")],
               "/api/loomcore/workspace-export?workspace_id=default", None),
    # 25 declared ontology nodes of 4,000,002 bytes, none in the graph: 25 gaps, each carrying
    # the node twice (id and label), a TOON document of 200 MB.
    "coverage": ([rows(25, "INSERT INTO agent_facts (id, schema_id, content) SELECT 'n' || i, "
                           f"'loomcore:ontology', 'n' || i || {PAD}")],
                 "/api/loomcore/coverage?workspace_id=default", None),
    "traverse": (graph(40), "/api/loomcore/traverse?start=root&depth=1", None),
    # The subgraph's events carry each entity's metadata several times over.
    "subgraph": (graph(10), "/api/loomcore/graph/subgraph?seed_ids=1&hops=1&format=json", None),
    "pattern": (graph(40), "/api/loomcore/graph/pattern-query",
                '{"query":"WORKSPACE default\\nMATCH (n:T)\\nPROJECT n.name, n.metadata\\n'
                'LIMIT 1000"}'),
    "graph-search": (graph(40), "/api/loomcore/quellfin/graph-search?workspace_id=default&limit=100",
                     None),
    # A chain of 11 entities named by 10,000,002 bytes each: a path of 10 segments.
    "path": ([rows(11, "INSERT INTO graph_entity (entity_id, entity_type, name) SELECT i, 'T', "
                       "'e' || i || hex(zeroblob(5000000))"),
              "INSERT INTO graph_relation (relation_type, source_id, target_id) SELECT 'r', "
              "entity_id, entity_id + 1 FROM graph_entity WHERE entity_id < 11"],
             "/api/loomcore/graph-path?source=1&target=11&max_depth=10", None),
    # 40 ProjectionResult entities of one projection id, each with 4 MB of metadata.
    "projection-get": ([rows(40, "INSERT INTO graph_entity (entity_type, name, metadata_json) "
                                 "SELECT 'ProjectionResult', 'p' || i, json_object("
                                 f"'projection_id', 'q', 'pad', {PAD})")],
                       "/api/loomcore/quellfin/projection-get?workspace_id=default&"
                       "projection_id=q", None),
    # 40 memory projections of one user, each of 4 MB of content.
    "pack": (["INSERT INTO memory_items (id, user_id, source_type, content) VALUES ('item', 'u', "
              "'chat', 'c')",
              rows(40, "INSERT INTO memory_projections (id, item_id, user_id, projection_type, "
                       f"content) SELECT 'm' || i, 'item', 'u', 'NOTE', 'x' || {PAD}")],
             "/api/loomcore/pack?user_id=u&query=&limit=500", None),
    # 25 projections of one agent, each of 4 MB of content, which the reply carries twice.
    "pack-projections": ([rows(25, "INSERT INTO projections (id, agent_id, proj_type, content) "
                                   f"SELECT 'p' || i, 'a', 'NOTE', 'x' || {PAD}")],
                         "/api/loomcore/quellfin/pack-projections?agent_id=a&limit=500", None),
    "relevance": ([rows(40, "INSERT INTO projections (id, agent_id, proj_type, content) SELECT "
                            f"'p' || i, 'a', 'NOTE', 'x' || {PAD}")],
                  "/api/loomcore/quellfin/projections/relevance?agent_id=a&entity_name=x&"
                  "limit=500", None),
    # 40 runs of a workspace, each with a summary of 4 MB.
    "runs": ([rows(40, "INSERT INTO quality_convergence_run (run_id, workspace_id, "
                       "input_fingerprint, summary_json) SELECT 'r' || i, 'default', 'f', "
                       f"json_object('pad', {PAD})")],
             "/api/loomcore/quality/convergence/runs?workspace_id=default&limit=40", None),
    # A stored report of 67,000,002 bytes.
    "run": (["INSERT INTO quality_convergence_run (run_id, workspace_id, input_fingerprint, "
             "report_json) VALUES ('big', 'default', 'f', '\"' || hex(zeroblob(33500000)) || "
             "'\"')"],
            "/api/loomcore/quality/convergence/run?run_id=big", None),
    # 40 facts about entity 1, each of 4 MB of content.
    "entity": (["INSERT INTO graph_entity (entity_id, entity_type, name) VALUES (1, 'T', 'e')",
                rows(40, "INSERT INTO agent_facts (id, schema_id, content, facets_json) SELECT "
                         f"'f' || i, 's', 'x' || {PAD}, '{{\"entity_id\":\"1\"}}'")],
               "/api/loomcore/graph/entity?entity_id=1", None),
}

TICKS = os.sysconf("SC_CLK_TCK")
# A backend whose memory passes this is killed, so that one without bounds does not take the
# machine it shares; the run then reports it.
KILL_ABOVE_MIB = 6144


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
                status = head[9:12].decode()
                if status in ("500", "400"):
                    # An error reply is short and ends the connection: its error name is kept.
                    while len(head) < 4096 and (more := sock.recv(4096)):
                        head += more
                    named = re.search(rb'"(?:error|kind)":"(\w+)"', head)
                    status += " " + named.group(1).decode() if named else ""
                answered.append(status)
        except OSError:
            pass
        # Gives up: closing with unread bytes resets the connection.


def plant(port, sql):
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.sendall(request(sql).replace(b"HTTP/1.1\r\n", b"HTTP/1.1\r\nConnection: close\r\n", 1))
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    if not reply.startswith(b"HTTP/1.1 200"):
        raise SystemExit(f"planting the data failed: {reply[:300]!r}")


def run(binary, clients, give_up, mode):
    setup, path, body = MODES[mode]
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
        for sql in setup:
            plant(port, sql)
        if path is None:
            message = request(body)
            asked = body
        elif body is None:
            message = get(path)
            asked = "GET " + path
        else:
            message = post(path, body)
            asked = "POST " + path
        baseline = memory(backend.pid)["VmRSS"]
        answered = []
        threads = [threading.Thread(target=client, args=(port, give_up, message, answered))
                   for _ in range(clients)]
        start = time.time()
        for thread in threads:
            thread.start()
        last_busy = time.time()
        left_at = None
        killed = False
        cpu = cpu_seconds(backend.pid)
        while time.time() - start < 300:
            time.sleep(0.25)
            now = time.time()
            if memory(backend.pid)["VmRSS"] > KILL_ABOVE_MIB:
                backend.kill()
                backend.wait()
                killed = True
                break
            if left_at is None and not any(thread.is_alive() for thread in threads):
                left_at = now
            used = cpu_seconds(backend.pid)
            if used - cpu > 0.02:
                last_busy = now
            cpu = used
            if left_at is not None and now - last_busy >= 2:
                break
        print(f"{mode}: clients {clients}, each {asked}, giving up after {give_up:.0f} s")
        if killed:
            print(f"baseline VmRSS {baseline} MiB; killed once its VmRSS passed "
                  f"{KILL_ABOVE_MIB} MiB")
            for thread in threads:
                thread.join()
            return
        peak = memory(backend.pid)["VmHWM"]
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
        sys.stdout.flush()
    finally:
        backend.kill()
        backend.wait()
        shutil.rmtree(workdir)


def main():
    binary = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    give_up = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    mode = sys.argv[4] if len(sys.argv) > 4 else "sql"
    if mode != "all" and mode not in MODES:
        raise SystemExit("the mode is all or one of " + ", ".join(MODES))
    for each in MODES if mode == "all" else [mode]:
        run(binary, clients, give_up, each)


if __name__ == "__main__":
    main()
