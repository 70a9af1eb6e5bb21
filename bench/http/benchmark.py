"""Reading a whole signal from a web server against reading it from disk.

nginx on 127.0.0.1 serves a record like record 100 (format 212, 2 signals, 650,000 frames,
1.95 MB) and a generated format-16 record of at least 200 MB, through a delay proxy of the
benchmark's own that adds a 20 ms round trip. For each: leadexport's time, peak memory and the
requests nginx logged, from disk and through the proxy, against the bound

    remote time <= 1.5 x (local time + bytes at the link's measured rate + 4 round trips),

at most one request per MiB of signal file plus the header's, and peak memory at most 16 MiB
above the local read's. The link's rate is measured by one plain GET of the large file through the
proxy. Also two multi-segment records, 300 segments of 5 kB and 20 of 4 MB, whose headers and
signal files cost requests of their own: their time and requests are reported, their memory held
to the same bound. Prints the figures; exits 1 when a bound is not met.

usage: benchmark.py LEADEXPORT WORKFOLDER
"""

import asyncio
import os
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

DELAY = 0.010  # each way: a 20 ms round trip


def freeport():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def makerecords(root):
    os.makedirs(root, exist_ok=True)
    block = bytes((i * 7919 + (i >> 8) * 31) & 0xFF for i in range(1 << 20))
    hundred = os.path.join(root, "r100.dat")
    if not os.path.exists(hundred):
        frames = 650000
        with open(hundred, "wb") as out:
            out.write((block * 2)[: frames * 3])
        with open(os.path.join(root, "r100.hea"), "w") as out:
            out.write(f"r100 2 360 {frames}\nr100.dat 212 200\nr100.dat 212 200\n")
    large = os.path.join(root, "large.dat")
    frames = 52428800  # 2 signals of format 16: 209.7 MB
    if not os.path.exists(large) or os.path.getsize(large) != frames * 4:
        with open(large, "wb") as out:
            for _ in range(frames * 4 // len(block)):
                out.write(block)
        with open(os.path.join(root, "large.hea"), "w") as out:
            out.write(f"large 2 250 {frames}\nlarge.dat 16 200\nlarge.dat 16 200\n")
    for record, count, frames in (("many", 300, 2500), ("wide", 20, 2 << 20)):
        names = [f"{record}_{i:03d}" for i in range(count)]
        if os.path.exists(os.path.join(root, f"{record}.hea")):
            continue
        for name in names:
            with open(os.path.join(root, f"{name}.dat"), "wb") as out:
                out.write((block * 4)[: frames * 2])
            with open(os.path.join(root, f"{name}.hea"), "w") as out:
                out.write(f"{name} 1 250 {frames}\n{name}.dat 16 200\n")
        with open(os.path.join(root, f"{record}.hea"), "w") as out:
            out.write(f"{record}/{count} 1 250 {count * frames}\n")
            out.writelines(f"{name} {frames}\n" for name in names)


class Proxy:
    """Forwards loopback connections from port to target, each chunk delivered DELAY later, in
    order. Run in a process of its own, so that measuring the link does not share its
    interpreter."""

    def __init__(self, target, port):
        self.target = target
        self.port = port
        self.loop = asyncio.new_event_loop()

    def run(self):
        asyncio.set_event_loop(self.loop)

        async def pipe(reader, writer):
            queue = asyncio.Queue()

            async def deliver():
                while True:
                    due, data = await queue.get()
                    wait = due - self.loop.time()
                    if wait > 0:
                        await asyncio.sleep(wait)
                    if data is None:
                        writer.close()
                        return
                    writer.write(data)
                    await writer.drain()

            task = asyncio.ensure_future(deliver())
            try:
                while True:
                    data = await reader.read(1 << 18)
                    await queue.put((self.loop.time() + DELAY, data or None))
                    if not data:
                        break
            except ConnectionError:
                await queue.put((self.loop.time(), None))
            await task

        async def accept(reader, writer):
            try:
                upreader, upwriter = await asyncio.open_connection("127.0.0.1", self.target)
            except OSError:
                writer.close()
                return
            await asyncio.gather(pipe(reader, upwriter), pipe(upreader, writer),
                                 return_exceptions=True)

        async def start():
            await asyncio.start_server(accept, "127.0.0.1", self.port)

        self.loop.run_until_complete(start())
        self.loop.run_forever()


def nginx(root, scratch):
    port = freeport()
    conf = os.path.join(scratch, "nginx.conf")
    with open(conf, "w") as out:
        out.write(f"""daemon off; master_process off; worker_processes 1;
pid {scratch}/nginx.pid; error_log {scratch}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {scratch}/access.log;
  client_body_temp_path {scratch}; proxy_temp_path {scratch}; fastcgi_temp_path {scratch};
  uwsgi_temp_path {scratch}; scgi_temp_path {scratch};
  sendfile on;
  server {{ listen 127.0.0.1:{port}; location /db/ {{ alias {root}/; }} }}
}}
""")
    process = subprocess.Popen(["nginx", "-c", conf, "-p", scratch, "-e", f"{scratch}/error.log"])
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port, os.path.join(scratch, "access.log")
        except OSError:
            time.sleep(0.05)
    process.terminate()
    sys.exit("nginx did not start")


def measure(args, cwd):
    """Seconds and peak memory (KiB, the process's own VmHWM, read as it runs: a child's
    ru_maxrss would count the forking interpreter's pages) of a run whose output is thrown
    away."""
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "wfdb")}
    name = os.path.basename(args[0])[:15]
    start = time.monotonic()
    process = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.DEVNULL)
    peak = 0
    while process.poll() is None:
        try:
            with open(f"/proc/{process.pid}/status") as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
            if fields.get("Name", "").strip() == name and "VmHWM" in fields:
                peak = max(peak, int(fields["VmHWM"].split()[0]))
        except (OSError, ValueError):
            pass
        time.sleep(0.001)
    seconds = time.monotonic() - start
    if process.returncode != 0:
        sys.exit(f"{args}: status {process.returncode}")
    return seconds, peak


def main():
    if sys.argv[1] == "--proxy":
        Proxy(int(sys.argv[2]), int(sys.argv[3])).run()
        return
    global LEADEXPORT, WORK
    LEADEXPORT, WORK = sys.argv[1:3]
    if not shutil.which("nginx"):
        sys.exit("nginx is not installed (apt-get install nginx-light)")
    root = os.path.join(WORK, "db")
    scratch = os.path.join(WORK, "server")
    os.makedirs(scratch, exist_ok=True)
    makerecords(root)
    server, port, log = nginx(root, scratch)
    ok = True
    proxyport = freeport()
    proxy = subprocess.Popen([sys.executable, __file__, "--proxy", str(port), str(proxyport)])
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", proxyport), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        base = f"http://127.0.0.1:{proxyport}/db"
        # The link: one plain GET of the large file through the proxy.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        start = time.monotonic()
        with opener.open(f"{base}/large.dat") as reply:
            while reply.read(1 << 20):
                pass
        took = time.monotonic() - start
        rate = os.path.getsize(os.path.join(root, "large.dat")) / max(took - 2 * DELAY, 1e-6)
        print(f"link: 20 ms round trip, {rate / 1e6:.0f} MB/s measured")
        for record in ("r100", "large", "many", "wide"):
            segmented = record in ("many", "wide")
            size = sum(os.path.getsize(os.path.join(root, name)) for name in os.listdir(root)
                       if name.startswith(f"{record}") and name.endswith(".dat"))
            runs = [measure([LEADEXPORT, record, "0"], root) for _ in range(3)]
            local = min(seconds for seconds, _ in runs)
            localmemory = max(memory for _, memory in runs)
            open(log, "w").close()
            server.send_signal(10)
            time.sleep(0.2)
            remote, remotememory = measure([LEADEXPORT, f"{base}/{record}", "0"], WORK)
            time.sleep(0.2)
            with open(log) as lines:
                requests = sum(1 for line in lines if f"/db/{record}" in line)
            bound = 1.5 * (local + size / rate + 4 * 2 * DELAY)
            allowed = -(-size // (1 << 20)) + 1
            if segmented:
                print(f"{record}: {size / 1e6:.1f} MB; local {local:.3f} s, {localmemory} KiB; remote"
                      f" {remote:.3f} s, {remotememory} KiB (+{remotememory - localmemory} KiB),"
                      f" {requests} requests")
            else:
                print(f"{record}: {size / 1e6:.1f} MB; local {local:.3f} s, {localmemory} KiB; remote"
                      f" {remote:.3f} s (bound {bound:.3f} s), {remotememory} KiB"
                      f" (+{remotememory - localmemory} KiB), {requests} requests (at most {allowed})")
                ok = ok and remote <= bound and requests <= allowed
            ok = ok and remotememory - localmemory <= 16 * 1024
    finally:
        proxy.terminate()
        proxy.wait()
        server.terminate()
        server.wait()
    if not ok:
        print("a bound was not met")
        sys.exit(1)


main()
