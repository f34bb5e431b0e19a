#!/usr/bin/env python3
"""The hostile shapes of scripts/hostile, against a running service.

Measures the service's resident memory (VmRSS of /proc/PID/status) while
clients hold it busy in the worst ways the front knows of, and prints each
figure next to its bound. Standard library only. Exits 1 when a figure is
past its bound or an answer is not the one expected.
"""

import argparse
import socket
import subprocess
import sys
import threading
import time

KIB = 1024
MIB = 1024 * 1024


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("the service is gone")


def read_answer(sock):
    """Status and body of one answer framed by Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return 0, b""
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, body


def exchange(port, request):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    return s, read_answer(s)[0]


class Report:
    def __init__(self):
        self.failed = False

    def figure(self, what, value, bound, unit):
        ok = value <= bound
        self.failed |= not ok
        print(f"{'ok  ' if ok else 'PAST'} {what}: {value:,.1f} {unit} (bound {bound:,.1f})")

    def check(self, what, ok):
        self.failed |= not ok
        print(f"{'ok  ' if ok else 'FAIL'} {what}")


def idle_connections(args, report):
    """KiB each idle kept-alive connection keeps after its last answer,
    measured at the margin: what a second hundred adds after the first."""
    redirect = b"GET //r?" + b"&" * 1040000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"
    shapes = [
        ("/health", b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", 200),
        ("a list of 200 rows",
         b"GET /api/reports/cases/list?partner_company_id=1&limit=200 HTTP/1.1\r\n"
         b"Host: x\r\n\r\n", 200),
        ("a 6 MB redirect", redirect, 301),
    ]
    held = []
    for name, request, status in shapes:
        resident = []
        answered = True
        for _ in range(2):
            for _ in range(100):
                s, got = exchange(args.port, request)
                answered &= got == status
                held.append(s)
            resident.append(rss_kib(args.pid))
        report.check(f"200 clients asking for {name} answered {status}", answered)
        report.figure(f"idle connection after {name}", (resident[1] - resident[0]) / 100, 16,
                      "KiB")
    for s in held:
        s.close()


def waiting_requests(args, report):
    """MiB each list with a 1 MB keyword holds while the database is held
    still: 25 running on every pooled connection, 35 more queued."""
    keyword = b"k" * 1000000
    request = (b"GET /api/reports/cases/list?partner_company_id=1&keyword=" + keyword +
               b" HTTP/1.1\r\nHost: x\r\n\r\n")
    lock = subprocess.Popen(args.lock_cmd + " --unbuffered", shell=True, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    lock.stdin.write("LOCK TABLES service_cases WRITE; SELECT 'locked';\n")
    lock.stdin.flush()
    lock.stdout.readline()  # the column name
    lock.stdout.readline()  # "locked"
    base = rss_kib(args.pid)
    clients = []

    def send(n):
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", args.port))
            s.sendall(request)
            clients.append(s)

    send(25)
    time.sleep(2)  # the 25 reach the database and wait on its lock
    running = rss_kib(args.pid)
    send(35)
    time.sleep(2)
    waiting = rss_kib(args.pid)
    lock.stdin.write("UNLOCK TABLES;\n")
    lock.stdin.close()
    lock.wait()
    statuses = [read_answer(s)[0] for s in clients]
    for s in clients:
        s.close()
    report.check("60 lists with a 1 MB keyword answered 200", statuses == [200] * 60)
    report.figure("running request with a 1 MB keyword", (running - base) / 25 / KIB, 8, "MiB")
    report.figure("waiting request with a 1 MB keyword", (waiting - running) / 35 / KIB, 2.5,
                  "MiB")
    time.sleep(1)
    report.figure("resident memory after them, above before", (rss_kib(args.pid) - base) / KIB,
                  32, "MiB")


def unfinished_heads(args, report):
    """Resident memory while 3 × budget of heads that never finish arrive:
    the oldest are shed, and a new client is still served."""
    base = rss_kib(args.pid)
    per_head = 1000 * 1000
    heads = args.budget_mib * 3
    conns = []
    chunk = b"GET /health HTTP/1.1\r\nX-Long: " + b"a" * (per_head - 32)
    peak = base
    for _ in range(heads):
        s = socket.create_connection(("127.0.0.1", args.port))
        s.settimeout(2)
        try:
            s.sendall(chunk)
        except OSError:
            pass  # shed while it was sending
        conns.append(s)
        peak = max(peak, rss_kib(args.pid))
    s, got = exchange(args.port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    s.close()
    report.check("/health answered 200 beside the crowd of heads", got == 200)
    report.figure(f"resident memory with {heads} unfinished 1 MB heads, above before",
                  (peak - base) / KIB, args.budget_mib + heads * 16 / KIB + 8, "MiB")
    for s in conns:
        s.close()


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True)
    p.add_argument("--budget-mib", type=int, required=True)
    p.add_argument("--lock-cmd", required=True)
    args = p.parse_args()

    deadline = time.time() + 30
    while True:
        try:
            s, got = exchange(args.port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            s.close()
            if got == 200:
                break
        except OSError:
            pass
        if time.time() > deadline:
            sys.exit("the service did not start")
        time.sleep(0.1)

    report = Report()
    print(f"service pid {args.pid}, budget {args.budget_mib} MiB, "
          f"resident {rss_kib(args.pid) / KIB:.1f} MiB at start")
    idle_connections(args, report)
    waiting_requests(args, report)
    unfinished_heads(args, report)
    sys.exit(1 if report.failed else 0)


if __name__ == "__main__":
    main()
