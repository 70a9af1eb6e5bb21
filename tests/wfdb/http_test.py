"""Records read from web servers on loopback, with the programs of this build.

nginx: a real nginx (started here on 127.0.0.1 with its own configuration and a free port, stopped
by its process id however the test ends) serves the fixtures httpfixtures writes; every record and
signal read through a URL, as a record name and through WFDB, must give the bytes a local read
gives, and where the local read fails (a signal file cut short, a missing one), the same status.
Also: a location that ignores Range, each header fetched once and at most one request per MiB of
signal file, and TLS with a certificate made here by openssl, trusted through
CURL_CA_BUNDLE and refused without it.

faults: a server of the test's own for what nginx will not do (stalls, resets, short and long
bodies, a server busy for a moment (503), a file shorter than its header states, a size that
changes between replies, HTML, error statuses, redirect loops and foreign schemes, a refused
connection; it also serves as a proxy): each case ends with its documented status and one line
naming the URL and the cause. Reading starts where the reader first asks (a segment's part of a
shared file, a start far into a file).

Where nginx or openssl is missing or cannot start, the test says why and exits with status 77,
which CTest shows as skipped.

usage: http_test.py nginx|faults HTTPFIXTURES LEADEXPORT LEADSCAN
"""

import http.server
import os
import shutil
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import urllib.parse

# The nginx starter the tests share, in tests/support.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import nginx  # noqa: E402

SKIP = 77
STALL = 1  # seconds: the stall timeout the programs are given here
HANG = 60  # a run still going after this long is taken as hung

MODE, FIXTURES, LEADEXPORT, LEADSCAN = sys.argv[1:5]
failures = []


def skip(why):
    print(f"SKIPPED: the {MODE} test: {why}", flush=True)
    sys.exit(SKIP)


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)


def freeport():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def environment(**settings):
    env = {
        k: v
        for k, v in os.environ.items()
        if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "wfdb", "curl_ca_bundle")
    }
    env["PHYSIOTRENDS_STALL_TIMEOUT"] = str(STALL)
    env["PHYSIOTRENDS_CONNECT_TIMEOUT"] = "2"
    env.update(settings)
    return env


def run(args, cwd, **settings):
    try:
        return subprocess.run(
            args, cwd=cwd, env=environment(**settings), capture_output=True, timeout=HANG
        )
    except subprocess.TimeoutExpired:
        check(False, f"{args} still running after {HANG} s")
        return subprocess.CompletedProcess(args, -1, b"", b"")


def export(record, signal, cwd, *options, **settings):
    return run([LEADEXPORT, *options, record, str(signal)], cwd, **settings)


# The records and their signals, as httpfixtures writes them.
RECORDS = [
    ("big", 2),
    ("r212", 2),
    ("rflac", 2),
    ("rxn", 2),
    ("sub/rsub", 1),
    ("multi", 2),
    ("redf.edf", 2),
    ("odd dir #?%/rodd", 1),
]


def served(root, certificate=None):
    """nginx on 127.0.0.1 (tests/support/nginx.py): /db/ serves root, /plain/ the same without
    Range; TLS when a certificate is given. Where it cannot start, the test is skipped."""
    try:
        return nginx.Nginx(root, certificate)
    except nginx.Unavailable as why:
        skip(str(why))


def nginxtest(scratch, root):
    if not shutil.which("nginx"):
        skip("nginx is not installed (apt-get install nginx-light)")
    empty = os.path.join(scratch, "empty")
    os.makedirs(empty)
    servers = []
    try:
        server = served(root)
        servers.append(server)
        base = f"http://127.0.0.1:{server.port}"
        for record, signals in RECORDS:
            for signal in range(signals):
                for options in ([], ["--describe"]):
                    local = export(record, signal, root, *options)
                    check(local.returncode == 0, f"{record} {signal}: local read failed: {local.stderr}")
                    ways = [
                        # A URL is typed encoded; a name along WFDB is encoded by the reader.
                        (f"{base}/db/{urllib.parse.quote(record)}", {}),
                        (record, {"WFDB": f"{base}/db"}),
                        # A ':' of the path after a URL with a port; a local folder first.
                        (record, {"WFDB": f"{empty}:{base}/db/:{empty}"}),
                        (record, {"WFDB": f"{base}/plain"}),
                        # A server that lacks the record first (404), then the one with it.
                        (record, {"WFDB": f"{base}/db/sub {base}/db"}),
                    ]
                    for name, settings in ways:
                        remote = export(name, signal, empty, *options, **settings)
                        what = f"{name} {signal} {options} {settings}"
                        check(remote.returncode == 0, f"{what}: status {remote.returncode}: {remote.stderr}")
                        check(remote.stdout == local.stdout, f"{what}: output differs from the local read")
        # A start far into the file: the reader moves there without reading what lies before.
        for options in (["--from", "600000", "--count", "5000"], ["--from", "3", "--count", "2"]):
            local = export("big", 1, root, *options)
            remote = export(f"{base}/db/big", 1, empty, *options)
            check(remote.returncode == 0 and remote.stdout == local.stdout and local.stdout,
                  f"big {options}: {remote.stderr}")
        # Annotations come from a server as from disk: an annotator's file beside the header (a
        # 404 where there is none), and an EDF+ file's own lists.
        with open(os.path.join(root, "big.atr"), "wb") as annotations:
            annotations.write(struct.pack("<4H", 1 << 10 | 100, 5 << 10 | 200, 1 << 10 | 400, 0))
        for record, annotator in (("big", "atr"), ("redf.edf", "edf")):
            local = run([LEADEXPORT, "--annotations", annotator, record], root)
            check(local.returncode == 0 and local.stdout.count(b"\n") >= 1,
                  f"{record} {annotator}: local read failed: {local.stderr}")
            remote = run([LEADEXPORT, "--annotations", annotator, f"{base}/db/{record}"], empty)
            check(remote.returncode == 0 and remote.stdout == local.stdout,
                  f"{record} {annotator}: status {remote.returncode}: {remote.stderr}")
        missing = run([LEADEXPORT, "--annotations", "qrs", f"{base}/db/big"], empty)
        check(missing.returncode == 2 and f"{base}/db/big.qrs: 404 Not Found".encode() in missing.stderr,
              f"a missing annotator: status {missing.returncode}: {missing.stderr}")
        # What a local read finds wrong a remote one finds at open too, with the same samples and
        # status: a signal file shorter than the header states (the other signal's file too), and
        # a missing one, which the message names by its URL.
        for record, signal in (("two", 0), ("two", 1), ("nodat", 0)):
            local = export(record, signal, root)
            url = f"{base}/db/{record}"
            remote = export(url, signal, empty)
            what = f"{record} {signal}: status {remote.returncode}, {remote.stderr}"
            check(local.returncode in (3, 4) and remote.returncode == local.returncode, what)
            check(remote.stdout == local.stdout, f"{what}: output differs from the local read")
            if record == "two":
                check(remote.stderr == local.stderr.replace(b"record two", f"record {url}".encode()), what)
            else:
                check(f"{url}.dat: 404 Not Found".encode() in remote.stderr, what)
            local = run([LEADSCAN, record, os.path.join(scratch, "scan-")], root)
            remote = run([LEADSCAN, url, os.path.join(scratch, "scan-")], empty)
            check(remote.returncode == local.returncode and remote.stdout.replace(url.encode(), record.encode())
                  == local.stdout, f"leadscan {record}: status {remote.returncode}, {remote.stderr}")
        server.requests()

        # Each header once, and no more requests than one per MiB of signal file.
        result = export(f"{base}/db/big", 0, empty)
        asked = server.requests()
        size = os.path.getsize(os.path.join(root, "big.dat"))
        check(asked.count("/db/big.hea") == 1, f"big.hea asked for {asked.count('/db/big.hea')} times")
        ranges = asked.count("/db/big.dat")
        check(1 <= ranges <= -(-size // (1 << 20)), f"{ranges} requests for {size} bytes")
        multi = export(f"{base}/db/multi", 1, empty)
        asked = server.requests()
        for header in ("multi.hea", "multi_layout.hea", "seg1.hea", "seg2.hea"):
            check(asked.count(f"/db/{header}") == 1, f"{header} asked for {asked.count(f'/db/{header}')} times: {asked}")
        check(result.returncode == 0 and multi.returncode == 0, "reads for the request counts failed")

        # leadscan writes the same channel file from a server.
        local = run([LEADSCAN, "big", os.path.join(scratch, "local-")], root)
        remote = run([LEADSCAN, f"{base}/db/big", os.path.join(scratch, "remote-")], empty)
        check(local.returncode == 0 and remote.returncode == 0, f"leadscan: {remote.stderr}")
        # The report names the record as it was asked for.
        check(local.stdout == remote.stdout.replace(f"{base}/db/big".encode(), b"big"),
              "leadscan: the report differs")
        with open(os.path.join(scratch, "local-channelsinform.txt"), "rb") as a, open(
            os.path.join(scratch, "remote-channelsinform.txt"), "rb"
        ) as b:
            check(a.read() == b.read(), "leadscan: the channel file differs")

        # TLS with a certificate made here: trusted through CURL_CA_BUNDLE, refused without.
        try:
            certificate, key = nginx.selfsigned(scratch)
        except nginx.Unavailable as why:
            skip(str(why))
        secure = served(root, (certificate, key))
        servers.append(secure)
        url = f"https://127.0.0.1:{secure.port}/db/rflac"
        local = export("rflac", 1, root)
        trusted = export(url, 1, empty, CURL_CA_BUNDLE=certificate)
        check(trusted.returncode == 0 and trusted.stdout == local.stdout, f"TLS: {trusted.stderr}")
        refused = export(url, 1, empty)
        message = refused.stderr.decode(errors="replace")
        check(refused.returncode == 2, f"TLS without the certificate: status {refused.returncode}")
        check(message.count("\n") == 1 and f"{url}.hea: certificate: " in message and "self" in message,
              f"TLS without the certificate: {message!r}")
    finally:
        for server in servers:
            server.stop()


# The fault server: GET /MODE/NAME serves NAME from the fixtures, faulty as MODE says.
CUT = 3 << 19  # 1.5 MiB: where the mid-file faults strike, within big.dat's first range
release = threading.Event()  # set at the end: ends every stall
struck = set()  # the files a fault that strikes once has struck
requested = []  # (file, Range) of every request, in order
proxied = []  # the URLs asked for through the server as a proxy
ahead = threading.Condition()  # guards aheadseen
aheadseen = set()  # the files asked for in mode ahead (their size aside)
aheadmissed = []  # the files whose reply waited in vain for the others to be asked for


class Faulty(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = ""

    def log_message(self, *args):
        pass

    def send(self, status, headers, body=b""):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def reset(self):
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def do_GET(self):
        if self.path.startswith("http://"):
            # Asked as a proxy is: the URL whole. Served as its origin would serve it.
            proxied.append(self.path)
            self.path = "/" + self.path.split("/", 3)[3]
        _, mode, name = self.path.split("/", 2)
        requested.append((name, self.headers.get("Range")))
        path = os.path.join(self.root, name)
        isdata = not name.endswith(".hea")
        if mode == "hea-stall" and not isdata:
            release.wait(HANG)
            return self.reset()
        if mode == "busy-once" and isdata and (mode, name) not in struck:
            struck.add((mode, name))
            return self.send(503, [("Content-Length", "5"), ("Content-Type", "text/html")], b"busy\n")
        if mode in ("404", "403", "500", "503", "hea-404", "hea-403"):
            if isdata or mode.startswith("hea-"):
                code = int(mode[-3:])
                return self.send(code, [("Content-Length", "5"), ("Content-Type", "text/plain")], b"oops\n")
        if mode == "loop":
            return self.send(302, [("Location", self.path), ("Content-Length", "0")])
        if mode in ("file", "ftp") and isdata:
            where = f"file://{path}" if mode == "file" else f"ftp://127.0.0.1/{name}"
            return self.send(302, [("Location", where), ("Content-Length", "0")])
        if mode == "moved":
            return self.send(301, [("Location", f"/ok/{name}"), ("Content-Length", "0")])
        if not os.path.isfile(path):
            return self.send(404, [("Content-Length", "0")])
        with open(path, "rb") as f:
            data = f.read()
        if mode == "truncated" and isdata:
            data = data[:CUT]  # shorter than the header states, and served as all there is
        if mode == "grows" and isdata and self.headers.get("Range") == "bytes=0-0":
            data += bytes(4000)  # the size first stated is not the size read
        if mode == "html" and isdata:
            page = b"<html><body>Moved elsewhere</body></html>"
            return self.send(200, [("Content-Type", "text/html"), ("Content-Length", str(len(page)))], page)
        start, end = 0, len(data) - 1
        ranged = False
        asked = self.headers.get("Range")
        if asked and mode != "norange":
            first, _, last = asked[len("bytes="):].partition("-")
            start, end, ranged = int(first), min(int(last) if last else len(data) - 1, len(data) - 1), True
        if mode == "ahead" and self.headers.get("Range") != "bytes=0-0":
            # A segment's header or data is held back until the later segments' are asked for
            # too: only a reader that asks for them ahead, several at once, gets it. (The first
            # segment's header is read alone, for the record's signals.)
            held = {"t1.dat": ["t2.dat", "t3.dat"], "t2.hea": ["t3.hea"]}
            with ahead:
                aheadseen.add(name)
                ahead.notify_all()
                others = held.get(name, [])
                if not ahead.wait_for(lambda: all(o in aheadseen for o in others), HANG / 2):
                    aheadmissed.append(name)
        if not isdata or mode in ("ok", "norange", "moved", "truncated", "grows", "busy-once", "ahead"):
            return self.reply(data, start, end, ranged)
        if mode == "stall-before" or (mode == "stall-between" and start > 0):
            release.wait(HANG)
            return self.reset()
        if mode in ("stall-once", "reset-once") and start <= CUT <= end and (mode, name) not in struck:
            # The first reply that brings the byte at CUT breaks there; the resumed one does not.
            struck.add((mode, name))
            return self.reply(data, start, end, ranged, cut=CUT, then=mode.split("-")[0])
        if mode in ("stall-mid", "reset-mid", "short") and start <= CUT <= end:
            return self.reply(data, start, end, ranged, cut=CUT, then=mode.split("-")[0])
        if mode == "long-length":
            return self.reply(data, start, end, ranged, extralength=100)
        if mode == "long-body":
            return self.reply(data, start, end, ranged, extrabody=100)
        return self.reply(data, start, end, ranged)

    def reply(self, data, start, end, ranged, cut=None, then=None, extralength=0, extrabody=0):
        body = data[start : end + 1]
        headers = [("Content-Type", "application/octet-stream"),
                   ("Content-Length", str(len(body) + extralength))]
        if ranged:
            headers.append(("Content-Range", f"bytes {start}-{end}/{len(data)}"))
        self.send_response(206 if ranged else 200)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if cut is None:
            self.wfile.write(body + b"x" * extrabody)
            if extrabody:
                self.close_connection = True
            return
        self.wfile.write(body[: cut - start])
        self.wfile.flush()
        if then == "stall":
            release.wait(HANG)
            self.reset()
        elif then == "reset":
            self.reset()
        else:
            self.close_connection = True


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up on a stall or a reset is what the cases make


def faultstest(scratch, root):
    Faulty.root = root
    server = Server(("127.0.0.1", 0), Faulty)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    empty = os.path.join(scratch, "empty")
    os.makedirs(empty)
    local = export("big", 0, root).stdout
    lines = local.splitlines(keepends=True)
    before = b"".join(lines[: CUT // 4])  # the samples of signal 0 in the bytes before the cut
    base = f"http://127.0.0.1:{port}"
    nothing = freeport()
    # mode, status, the output expected (None: none checked), the cause the message names
    cases = [
        ("ok", 0, local, None),
        ("norange", 0, local, None),
        ("moved", 0, local, None),
        ("stall-once", 0, local, None),
        ("reset-once", 0, local, None),
        ("long-body", 0, local, None),
        ("busy-once", 0, local, None),
        ("stall-before", 3, b"", f"big.dat: no data for {STALL} s"),
        ("stall-mid", 4, before, f"big.dat: no data for {STALL} s"),
        ("stall-between", 4, b"".join(lines[: (2 << 20) // 4]), f"big.dat: no data for {STALL} s"),
        ("reset-mid", 4, before, "big.dat: Recv failure: Connection reset by peer"),
        ("short", 4, before, "big.dat: transfer closed with"),
        ("long-length", 3, b"", "big.dat: a reply of"),
        ("truncated", 4, before, "signal file big.dat: holds 393216 of the 700000 frames stated"),
        ("grows", 4, b"", "big.dat: the file's size changed on the server from 2804000 to 2800000 bytes"),
        ("html", 3, b"", "big.dat: an HTML page (text/html)"),
        ("404", 3, b"", "big.dat: 404 Not Found"),
        ("403", 3, b"", "big.dat: 403 Forbidden"),
        ("500", 3, b"", "big.dat: 500 Internal Server Error"),
        ("503", 3, b"", "big.dat: 503 Service Unavailable"),
        ("hea-404", 2, b"", "big.hea: 404 Not Found"),
        ("hea-403", 2, b"", "big.hea: 403 Forbidden"),
        ("hea-stall", 2, b"", f"big.hea: no data for {STALL} s"),
        ("loop", 2, b"", "big.hea: more than 5 redirects"),
        ("file", 3, b"", "big.dat: only http and https are followed"),
        ("ftp", 3, b"", "big.dat: only http and https are followed"),
    ]
    try:
        for mode, status, output, cause in cases:
            struck.clear()
            url = f"{base}/{mode}/big"
            result = export(url, 0, empty)
            message = result.stderr.decode(errors="replace")
            what = f"{mode}: status {result.returncode}, message {message!r}"
            check(result.returncode == status, what)
            if output is not None:
                check(result.stdout == output, f"{mode}: {len(result.stdout.splitlines())} lines out")
            if cause is None:
                check(message == "", what)
            else:
                # A file that is whole but short is told as on disk; a server's fault names its URL.
                named = cause if cause.startswith("signal file ") else f"{base}/{mode}/{cause}"
                check(message.startswith(f"leadexport: record {url}: ") and message.count("\n") == 1
                      and named in message, what)
        # Reading starts where the reader first asks: at each segment's part of a shared file, and
        # far into a file, never from its first byte (the size asked for first aside).
        for record, signal, options, name, first in (
            ("shared", 0, [], "shared.dat", [0, 2000, 4000]),
            ("big", 1, ["--from", "600000", "--count", "5000"], "big.dat", [2400000]),
        ):
            requested.clear()
            result = export(f"{base}/ok/{record}", signal, empty, *options)
            check(result.returncode == 0 and result.stdout == export(record, signal, root, *options).stdout,
                  f"{record}: status {result.returncode}, {result.stderr}")
            # In any order: the segments after the one read are fetched ahead, several at once.
            starts = sorted(int(r[len("bytes="):].split("-")[0]) for n, r in requested
                            if n == name and r != "bytes=0-0")
            check(starts == first, f"{record}: ranges from {starts}, not {first}")
        # The segments of a record are asked for ahead, several at once: their headers when it
        # is opened, their data while the one before is read.
        result = export(f"{base}/ahead/trio", 0, empty, PHYSIOTRENDS_STALL_TIMEOUT=str(HANG))
        check(result.returncode == 0 and result.stdout == export("trio", 0, root).stdout,
              f"ahead: status {result.returncode}, {result.stderr}")
        check(aheadmissed == [], f"ahead: {aheadmissed} waited for the others in vain")
        # A proxy from the environment, as for curl: the server, asked as one, serves a loopback
        # address where nothing listens, so the read works only through it.
        elsewhere = f"http://127.0.0.2:{nothing}/ok/big"
        for variable in ("http_proxy", "all_proxy"):
            proxied.clear()
            result = export(elsewhere, 0, empty, **{variable: base})
            check(result.returncode == 0 and result.stdout == local, f"{variable}: {result.stderr}")
            check(f"{elsewhere}.dat" in proxied, f"{variable}: {proxied}")
        # Nothing listens: the connection is refused, and the message says where.
        url = f"http://127.0.0.1:{nothing}/db/big"
        result = export(url, 0, empty)
        message = result.stderr.decode(errors="replace")
        check(result.returncode == 2 and f"{url}.hea: " in message and message.count("\n") == 1,
              f"refused: status {result.returncode}, message {message!r}")
    finally:
        release.set()
        server.shutdown()
        server.server_close()


def main():
    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "db")
        subprocess.run([FIXTURES, root], check=True)
        (nginxtest if MODE == "nginx" else faultstest)(scratch, root)
    if failures:
        print(f"{len(failures)} checks failed", flush=True)
        sys.exit(1)
    print("all checks passed")


main()
