"""A real nginx for the tests that read from a web server, on loopback alone.

Nginx(root) starts one on 127.0.0.1 with a free port and a configuration of its own in a scratch
folder of its own, serving root at /db/ and the same at /plain/ without Range (a server that
sends the whole file with status 200); over TLS when a certificate and its key are given
(selfsigned makes them). It is stopped by its process id however the test ends (stop, or the end
of a with block), and raises Unavailable, with the reason, where it cannot start: the test reports
itself skipped with that reason.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


class Unavailable(Exception):
    """Why nginx (or a certificate for it) cannot be had here, in one line."""


def freeport():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def quoted(path):
    """A path as nginx's configuration reads it whatever it holds (a space, a `;`)."""
    return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'


def selfsigned(folder):
    """A certificate for 127.0.0.1 and its key, made now by openssl into folder, as (certificate,
    key); Unavailable where openssl is missing or fails."""
    if not shutil.which("openssl"):
        raise Unavailable("openssl is not installed (apt-get install openssl)")
    key, certificate = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    made = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
         certificate, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
         "subjectAltName=IP:127.0.0.1"],
        capture_output=True,
    )
    if made.returncode != 0:
        why = made.stderr.decode(errors="replace").strip().splitlines()
        raise Unavailable(f"openssl could not make a certificate: {why[-1] if why else made.returncode}")
    return certificate, key


class Nginx:
    """nginx serving root at /db/ and /plain/ (no Range) on 127.0.0.1:port; TLS with
    certificate = (certificate, key)."""

    def __init__(self, root, certificate=None):
        if not shutil.which("nginx"):
            raise Unavailable("nginx is not installed (apt-get install nginx-light)")
        self.process = None
        self.scratch = tempfile.mkdtemp(prefix="nginx-")
        try:
            self.start(root, certificate)
        except BaseException:
            self.stop()
            raise

    def start(self, root, certificate):
        self.port = freeport()
        scheme = "https" if certificate else "http"
        self.url = f"{scheme}://127.0.0.1:{self.port}"
        self.log = os.path.join(self.scratch, "access.log")
        errors = os.path.join(self.scratch, "error.log")
        temp = quoted(os.path.join(self.scratch, "temp"))
        tls = ""
        if certificate:
            tls = f"ssl_certificate {quoted(certificate[0])}; ssl_certificate_key {quoted(certificate[1])};"
        conf = os.path.join(self.scratch, "nginx.conf")
        with open(conf, "w") as out:
            out.write(f"""daemon off; master_process off; worker_processes 1;
pid {quoted(os.path.join(self.scratch, "nginx.pid"))};
error_log {quoted(errors)};
events {{ worker_connections 64; }}
http {{
  access_log {quoted(self.log)};
  client_body_temp_path {temp}; proxy_temp_path {temp};
  fastcgi_temp_path {temp}; uwsgi_temp_path {temp}; scgi_temp_path {temp};
  types {{ text/html html; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port}{' ssl' if certificate else ''};
    {tls}
    location /db/ {{ alias {quoted(os.path.join(root, ""))}; }}
    location /plain/ {{ alias {quoted(os.path.join(root, ""))}; max_ranges 0; }}
  }}
}}
""")
        os.mkdir(os.path.join(self.scratch, "temp"))
        self.process = subprocess.Popen(
            ["nginx", "-c", conf, "-p", self.scratch, "-e", errors],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                why = self.process.stderr.read().decode(errors="replace").strip()
                raise Unavailable(
                    f"nginx did not start: {why.splitlines()[-1] if why else 'no reason given'}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise Unavailable("nginx did not listen within 10 s")

    def requests(self):
        """The paths asked for so far, in order, and forgets them."""
        with open(self.log) as log:
            lines = log.read().splitlines()
        open(self.log, "w").close()
        self.process.send_signal(signal.SIGUSR1)  # reopen the log
        time.sleep(0.1)
        return [line.split('"')[1].split()[1] for line in lines if '"' in line]

    def stop(self):
        """Ends nginx by its process id (killed where it does not end within 10 s) and removes
        its scratch folder. Stopping twice does nothing more."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process is not None:
            self.process.stderr.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.stop()
