"""Ctrl-C while the module waits on a web server that has stopped sending: a server of the test's
own on 127.0.0.1 stalls on a header, on the question of a signal file's size, or in the middle of
its data; the call raises KeyboardInterrupt long before the stall timeout (also where the record
could be read from a local folder after the server), and the module reads on afterwards."""

import http.server
import os
import signal
import socketserver
import subprocess
import sys
import textwrap
import threading

import pytest

FRAMES = 100000
PART = 1000  # bytes of data sent before the stall: far fewer samples than the module counts
# between two looks at Ctrl-C of its own, so that only the wait itself can answer
HANG = 300  # seconds a stall lasts at most: far beyond the test's bound


class Stalling(http.server.BaseHTTPRequestHandler):
    """GET /MODE/NAME serves NAME from root; MODE says where it stalls."""

    protocol_version = "HTTP/1.1"
    root = ""
    stalled = threading.Event()  # set once a stall has begun
    release = threading.Event()  # set at the end: ends every stall

    def log_message(self, *args):
        pass

    def stall(self):
        Stalling.stalled.set()
        Stalling.release.wait(HANG)
        self.close_connection = True

    def do_GET(self):
        _, mode, name = self.path.split("/", 2)
        asked = self.headers.get("Range", "")
        if (mode == "header" and name.endswith(".hea")) or (mode == "size" and asked == "bytes=0-0"):
            return self.stall()
        with open(os.path.join(self.root, name), "rb") as f:
            data = f.read()
        first, last = 0, len(data) - 1
        if asked:
            start, _, end = asked[len("bytes="):].partition("-")
            first, last = int(start), min(int(end) if end else last, last)
        body = data[first : last + 1]
        self.send_response(206 if asked else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        if asked:
            self.send_header("Content-Range", f"bytes {first}-{last}/{len(data)}")
        self.end_headers()
        if mode == "data" and name.endswith(".dat") and asked != "bytes=0-0":
            self.wfile.write(body[:PART])
            self.wfile.flush()
            return self.stall()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # the client that gave up hangs up


CHILD = textwrap.dedent(
    """
    import os, sys
    import physiotrends
    url, call = sys.argv[1:3]
    calls = {
        "scan": lambda: physiotrends.scan(url),
        "read": lambda: physiotrends.read(url, 0),
        "read local": lambda: physiotrends.read("local", 0),
    }
    try:
        calls[call]()
        print("returned")
    except KeyboardInterrupt:
        print("interrupted")
    # Nothing was left half-done: the module reads as before.
    print(len(physiotrends.read(os.path.abspath("local"), 0)))
    """
)


@pytest.mark.parametrize(
    "mode, call, path",
    [
        ("header", "scan", ""),
        ("size", "read", ""),
        ("data", "read", ""),
        # The server first along WFDB, then the folder that has the record.
        ("header", "read local", "{server} ."),
    ],
)
def test_ctrl_c_ends_a_wait_on_a_stalled_server(tmp_path, mode, call, path):
    with open(tmp_path / "big.hea", "w") as header:
        header.write(f"big 1 250 {FRAMES}\nbig.dat 16 200\n")
    with open(tmp_path / "big.dat", "wb") as data:
        data.write(bytes(2 * FRAMES))
    with open(tmp_path / "local.hea", "w") as header:
        header.write("local 1 250 1234\nlocal.dat 16 200\n")
    with open(tmp_path / "local.dat", "wb") as data:
        data.write(bytes(2 * 1234))
    Stalling.root = str(tmp_path)
    Stalling.stalled.clear()
    Stalling.release.clear()
    server = Server(("127.0.0.1", 0), Stalling)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    where = f"http://127.0.0.1:{server.server_address[1]}/{mode}"
    environment = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "all_proxy", "wfdb")}
    environment["PHYSIOTRENDS_STALL_TIMEOUT"] = str(HANG)
    environment["WFDB"] = path.format(server=where)
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, f"{where}/big", call],
        cwd=tmp_path,
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert Stalling.stalled.wait(120), "the server was never asked what it stalls on"
        child.send_signal(signal.SIGINT)
        # Generous: the wait ends within a second; one that ignores Ctrl-C lasts the stall timeout.
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        Stalling.release.set()
        server.shutdown()
        server.server_close()
    assert child.returncode == 0, err
    assert out == "interrupted\n1234\n", err
