"""The workflow over a database on a web server: a real nginx, started here on 127.0.0.1 with its
own configuration and a free port (stopped by its process id however the test ends), serves the
database workflow_test.py makes (plain records, a folder part, a multi-segment record with a null
segment, a missing signal file) and a folder with a RECORDS file of its own that lists a loop.
The workflow run on its URL must give the tables the same database gives from disk, and write
nothing but OUT. Over https too, with a certificate made here by openssl: trusted through
CURL_CA_BUNDLE, the same powers; otherwise one line naming the URL and the certificate's cause.

Where nginx or openssl is missing or cannot start, the test says why and exits with status 77,
which CTest shows as skipped.

usage: remote_test.py SOURCE LEADSCAN LEADEXPORT TRENDSTRIP
"""

import csv
import http.server
import os
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

import workflow_test

# The nginx starter the tests share, in tests/support.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import nginx  # noqa: E402

SKIP = 77
STALL = 1  # seconds: the stall timeout the fetches are given here


def skip(why):
    print(f"SKIPPED: the remote workflow test: {why}", flush=True)
    sys.exit(SKIP)


def served(root, certificate=None):
    """nginx on 127.0.0.1 serving root at /db/ (tests/support/nginx.py); TLS when a certificate
    and its key are given. Where it cannot start, the test is skipped."""
    try:
        return nginx.Nginx(root, certificate)
    except nginx.Unavailable as why:
        skip(str(why))


def environment():
    """No proxy, path or CA bundle of the caller's: traffic stays on loopback."""
    names = ("http_proxy", "https_proxy", "all_proxy", "wfdb", "curl_ca_bundle")
    env = {k: v for k, v in os.environ.items() if k.lower() not in names}
    env.update(PHYSIOTRENDS_CONNECT_TIMEOUT="5", PHYSIOTRENDS_STALL_TIMEOUT="10")
    return env


def workflow(db, out, cwd, **settings):
    """As make database runs it: the settings in the environment, byte for byte."""
    env = dict(environment(), PHYSIOTRENDS_DB=db, PHYSIOTRENDS_LEADSCAN=LEADSCAN,
               PHYSIOTRENDS_LEADEXPORT=LEADEXPORT, PHYSIOTRENDS_TRENDSTRIP=TRENDSTRIP, **settings)
    command = ["snakemake", "--snakefile", os.path.join(SOURCE, "workflow", "Snakefile"),
               f"--directory={out}", "--cores", "2", "--keep-going", "--scheduler", "greedy"]
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def files(top):
    """Every path under top, but Snakemake's own records (which name the inputs)."""
    found = set()
    for folder, subfolders, names in os.walk(top):
        subfolders[:] = [name for name in subfolders if name != ".snakemake"]
        found.update(os.path.relpath(os.path.join(folder, name), top) for name in names)
    return found


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}", flush=True)


def urls():
    """A name from a RECORDS file is a path under the database's URL and nothing else: no query,
    fragment, other host or undecodable byte reaches a request as it is."""
    sys.path.insert(0, os.path.join(SOURCE, "workflow"))
    import records

    for db, name, url in [
        ("http://h/db", "sub/100", "http://h/db/sub/100"),
        ("HTTPS://h:8/db//", "100", "HTTPS://h:8/db/100"),
        ("http://h/db/", "a b?c#d", "http://h/db/a%20b%3Fc%23d"),
        ("http://h/db/", "x%41:@y", "http://h/db/x%2541%3A%40y"),
        ("http://h/db/", "\udcff\u00e9", "http://h/db/%FF%C3%A9"),
    ]:
        check(records.remoteurl(db, name) == url, f"{db} {name!r}: {records.remoteurl(db, name)}")
    for text, isurl in [("http://h", True), ("HtTpS://h/", True), ("ftp://h/", False),
                        ("file:///db", False), ("http:/h", False), ("./http://h", False)]:
        check(records.isurl(text) == isurl, f"{text} taken as a URL: {not isurl}")


class Faulty(http.server.BaseHTTPRequestHandler):
    """What nginx will not do for the fetches: foreign redirects, loops, failures, stalls."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/ftp/RECORDS":
            self.send_response(302)
            self.send_header("Location", "ftp://127.0.0.1/RECORDS")
        elif self.path == "/loop/RECORDS":
            self.send_response(302)
            self.send_header("Location", "/loop/RECORDS")
        elif self.path == "/big/RECORDS":
            body = b"r\n" * (8 << 20) + b"x"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        elif self.path == "/stall/RECORDS":
            time.sleep(STALL + 2)
            self.send_response(200)
        else:
            self.send_response(500)
        self.send_header("Content-Length", "0")
        self.end_headers()


def fetches():
    """Each failure of a fetch ends, with one line naming the URL and the cause."""
    sys.path.insert(0, os.path.join(SOURCE, "workflow"))
    import records

    os.environ["PHYSIOTRENDS_CONNECT_TIMEOUT"] = os.environ["PHYSIOTRENDS_STALL_TIMEOUT"] = str(STALL)
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Faulty)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}"
    try:
        for folder, why in [
            ("ftp", "302 redirect to ftp: not followed"),
            ("loop", "more than 5 redirects, or a redirect loop"),
            ("big", "longer than a header may be (16777216 bytes)"),
            ("stall", "timed out"),
            ("fail", "500 Internal Server Error"),
        ]:
            try:
                records.listrecords(f"{url}/{folder}/")
                check(False, f"{folder}: no failure")
            except records.Unreadable as failure:
                check(str(failure).startswith(f"{url}/{folder}/RECORDS: ") and why in str(failure)
                      and "\n" not in str(failure), f"{folder}: {failure}")
    finally:
        server.shutdown()
        server.server_close()


def tls(scratch, db, url, powers, cwd):
    """The database over https: trusted through CURL_CA_BUNDLE, the same powers as from disk;
    otherwise the run fails in one line naming the URL and the certificate's cause, from the
    workflow's own fetch of RECORDS and, record by record, from the programs."""
    try:
        certificate, key = nginx.selfsigned(scratch)
    except nginx.Unavailable as why:
        skipped.append(f"TLS: {why}")
        return
    server = served(db, (certificate, key))
    try:
        secure = f"https://127.0.0.1:{server.port}/db/"
        # The database, the bundle (None: none), and the start of the line that says why the run
        # fails (None: it does not fail, and gives the local powers).
        for where, bundle, why in [
            (secure, certificate, None),
            (secure, None, f"{secure}RECORDS: certificate: self"),
            (secure, key, f"{secure}RECORDS: certificate: error setting certificate file: {key}: "),
            # A bundle is for https alone: plain http does without it, as in the programs.
            (url, key, None),
        ]:
            out = os.path.join(scratch, "tls")
            shutil.rmtree(out, ignore_errors=True)
            settings = {"CURL_CA_BUNDLE": bundle} if bundle else {}
            done = workflow(where, out, cwd, **settings)
            what = f"{where} with CURL_CA_BUNDLE={bundle}: status {done.returncode}: {done.stderr}"
            check("Traceback" not in done.stderr, what)
            if why is None:
                check(done.returncode == 0, what)
                with open(os.path.join(out, "powers.csv"), "rb") as table:
                    check(table.read() == powers, f"{what}: powers.csv differs from the local one")
            else:
                check(done.returncode != 0, what)
                said = [line for line in done.stderr.splitlines() if line.startswith(why)]
                check(len(said) == 1, what)

        # A record's job, as the workflow runs it, where the server's certificate is not trusted:
        # its row says why in the programs' words.
        row = os.path.join(scratch, "row.csv")
        done = subprocess.run(
            [sys.executable, os.path.join(SOURCE, "workflow", "analyse.py"), "--no-leads", secure,
             b"example".hex(), "10", LEADSCAN, LEADEXPORT, TRENDSTRIP,
             os.path.join(scratch, "powers.csv"), row, os.path.join(scratch, "times")],
            cwd=cwd, env=environment(), capture_output=True, text=True, timeout=600,
        )
        check(done.returncode == 0, f"a record's job: status {done.returncode}: {done.stderr}")
        with open(row, newline="") as table:
            fields = next(csv.reader(table))
        check(fields[:2] == ["example", "unreadable"]
              and f"{secure}example.hea: certificate: self" in fields[2],
              f"a record's job without the certificate: {fields}")
    finally:
        server.stop()


skipped = []


def main():
    urls()
    fetches()
    with tempfile.TemporaryDirectory(prefix="workflow-remote-") as scratch:
        db = os.path.join(scratch, "db")
        os.mkdir(db)
        workflow_test.makedatabase(db)
        # A folder with a RECORDS file of its own, listing one record and (a loop) itself.
        nest = os.path.join(db, "nest")
        os.mkdir(nest)
        workflow_test.writesegment(
            nest, "deep", [(workflow_test.adc(0, n),) for n in range(2500)], [workflow_test.ECG]
        )
        with open(os.path.join(nest, "RECORDS"), "w") as listing:
            listing.write("deep\n../nest/\n")
        with open(os.path.join(db, "RECORDS"), "a") as listing:
            listing.write("nest/\n")
        before = files(db)

        server = served(db)
        try:
            url = f"http://127.0.0.1:{server.port}/db/"
            cwd = os.path.join(scratch, "cwd")
            os.mkdir(cwd)
            local = os.path.join(scratch, "local")
            done = workflow(db, local, cwd)
            check(done.returncode == 0, f"local run: status {done.returncode}: {done.stderr}")
            remotes = {}
            # The scheme in any case, with and without the trailing /.
            upper = url.replace("http", "HTTP").rstrip("/")
            for name, where in (("remote", url), ("upper", upper)):
                remotes[name] = os.path.join(scratch, name)
                done = workflow(where, remotes[name], cwd)
                check(done.returncode == 0, f"{where}: status {done.returncode}: {done.stderr}")
                check(
                    "nest/RECORDS: ../nest/ leads back to a folder it is in (a loop): left out"
                    in done.stderr,
                    f"{where}: the loop in nest/RECORDS is not told: {done.stderr}",
                )

            with open(os.path.join(local, "powers.csv"), "rb") as table:
                powers = table.read()
            with open(os.path.join(local, "records.csv"), "rb") as table:
                records = table.read().decode()
            check(b"\nnest/deep," in powers, "the nested record has no powers")
            check(b"\nsub/multi," in powers, "the multi-segment record has no powers")
            for name, out in remotes.items():
                with open(os.path.join(out, "powers.csv"), "rb") as table:
                    check(table.read() == powers, f"{name}: powers.csv differs from the local one")
                # The record whose signal file is missing has the same status, its message naming
                # the URL and the 404.
                with open(os.path.join(out, "records.csv"), "rb") as table:
                    remote = table.read().decode().splitlines()
                expected = records.splitlines()
                missing = [line for line in remote if line.startswith("missing,")]
                check(
                    [line for line in remote if not line.startswith("missing,")]
                    == [line for line in expected if not line.startswith("missing,")],
                    f"{name}: records.csv:\n{remote}\nnot\n{expected}",
                )
                check(
                    len(missing) == 1 and missing[0].startswith("missing,unreadable,")
                    and "missing,unreadable," in records
                    and f"127.0.0.1:{server.port}/db/missing.dat: 404 Not Found" in missing[0],
                    f"{name}: the record without its signal file: {missing}",
                )
                check(files(out) == files(local), f"{name}: {files(out) ^ files(local)} in OUT")

            # Nothing written anywhere but OUT: not in the database, not where it ran.
            check(files(db) == before, f"written in the database: {files(db) - before}")
            check(os.listdir(cwd) == [], f"written where the workflow ran: {os.listdir(cwd)}")

            # Run again on an unchanged server: no record is analysed again.
            done = workflow(url, remotes["remote"], cwd)
            check(
                done.returncode == 0 and "Nothing to be done" in done.stdout + done.stderr,
                "a rerun analysed again: "
                + "; ".join(line for line in done.stderr.splitlines() if "reason" in line),
            )

            # Only http and https are URLs: other text names a folder, and there is none.
            for text in (f"ftp://127.0.0.1:{server.port}/db/", "file:///", f"http:/{url[7:]}"):
                done = workflow(text, os.path.join(scratch, "other"), cwd)
                check(
                    done.returncode != 0 and "not a folder" in done.stderr,
                    f"{text}: status {done.returncode}: {done.stderr}",
                )
            # A server without RECORDS: said in one message naming its URL.
            done = workflow(url + "sub/", os.path.join(scratch, "bare"), cwd)
            check(
                done.returncode != 0 and f"{url}sub/RECORDS: 404 Not Found" in done.stderr,
                f"no RECORDS: status {done.returncode}: {done.stderr}",
            )

            tls(scratch, db, url, powers, cwd)
        finally:
            server.stop()
    if failures:
        sys.exit(f"{len(failures)} failures")
    if skipped:
        skip("; ".join(skipped))
    print("remote workflow: OK")


if __name__ == "__main__":
    SOURCE, LEADSCAN, LEADEXPORT, TRENDSTRIP = (os.path.abspath(path) for path in sys.argv[1:5])
    workflow_test.SOURCE = SOURCE
    main()
