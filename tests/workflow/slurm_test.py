"""The workflow on a real single-node Slurm cluster that this test starts itself: munged (as the
munge user), slurmctld and slurmd, configured in a scratch folder, addressed on loopback only,
without accounting, cgroups or systemd. The tables and plots through the cluster profile must be
byte for byte those of a local run, with the jobs really submitted by sbatch; and a job that
Slurm ends at its time limit must end the run with a failure, not a wait for ever.

The daemons need root. Where they cannot run, the test says why and exits with status 77, which
CTest shows as skipped: it never passes without a cluster. Every daemon is stopped by its process
id at the end, however the test ends.

usage: slurm_test.py SOURCE LEADSCAN LEADEXPORT TRENDSTRIP
"""

import ctypes
import filecmp
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
# How long a run past its one-minute time limit may take before Slurm has ended it and the run has
# failed. Slurm checks time limits every 30 s and gives a job KillWait seconds to end, so that it
# takes about two minutes; the bound is far above that, so that only a job Slurm never ends (its
# script sleeps for more than a day) fails the test, however loaded the machine.
TIMELIMITBOUND = 600


def skip(why):
    print(f"SKIPPED: the Slurm test: {why}", flush=True)
    sys.exit(SKIP)


def ownnetwork():
    """Runs this test again in a network namespace of its own, where only loopback exists, so
    that the daemons cannot be reached from elsewhere (they listen on every address they have).
    Returns where that cannot be done, to go on with loopback addresses only."""
    if os.environ.get("PHYSIOTRENDS_SLURM_NETNS"):
        return
    probe = subprocess.run(
        ["unshare", "--net", "--", "ip", "address", "add", "10.254.254.1/32", "dev", "lo"],
        capture_output=True,
        text=True,
    )
    if probe.returncode != 0:
        print(
            f"no network namespace of its own ({probe.stderr.strip()}): the daemons are"
            " addressed on loopback, but listen on every address",
            flush=True,
        )
        return
    os.environ["PHYSIOTRENDS_SLURM_NETNS"] = "1"
    # A second address on loopback: the daemons look their addresses up as only configured
    # ones count, and 127.0.0.1 does not. It leads nowhere either.
    script = 'ip link set lo up && ip address add 10.254.254.1/32 dev lo && exec "$@"'
    os.execvp(
        "unshare",
        [
            "unshare",
            "--net",
            "--",
            "sh",
            "-c",
            script,
            "sh",
            sys.executable,
            os.path.abspath(__file__),
            *sys.argv[1:],
        ],
    )


def dieswithparent():
    """In a daemon before it starts: ended by the system if this test dies first (killed at its
    time-out, say), so that no daemon outlives it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def freeport():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Cluster:
    """The three daemons, in the foreground as children of this process so that their ids are
    known; configuration, state and logs in folder."""

    def __init__(self, folder):
        self.folder = folder
        self.daemons = []
        self.environment = dict(os.environ, SLURM_CONF=os.path.join(folder, "slurm.conf"))

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def start(self):
        munge = pwd.getpwnam("munge")
        mungedir = self.path("munge")
        os.mkdir(mungedir, 0o700)
        with open(os.path.join(mungedir, "munge.key"), "wb") as key:
            key.write(os.urandom(1024))
        os.chmod(os.path.join(mungedir, "munge.key"), 0o600)
        for name in (mungedir, os.path.join(mungedir, "munge.key")):
            os.chown(name, munge.pw_uid, munge.pw_gid)
        socketpath = os.path.join(mungedir, "munge.socket")
        # munged refuses to run as root; as the munge user it does.
        self.launch(
            "munged",
            [
                "munged",
                "--foreground",
                "--force",
                f"--socket={socketpath}",
                f"--key-file={mungedir}/munge.key",
                f"--pid-file={mungedir}/munged.pid",
                f"--log-file={mungedir}/munged.log",
                f"--seed-file={mungedir}/munged.seed",
            ],
            user=munge,
        )
        self.waitfor(lambda: os.path.exists(socketpath), 60, "munged did not open its socket")

        node = subprocess.run(["slurmd", "-C"], capture_output=True, text=True)
        nodeline = node.stdout.splitlines()[0] if node.returncode == 0 and node.stdout else ""
        if not nodeline.startswith("NodeName="):
            skip(f"slurmd -C gave no node line: {node.stderr.strip()}")
        self.node = nodeline.split()[0].split("=", 1)[1]
        nodeline = " ".join(field for field in nodeline.split() if not field.startswith("UpTime"))
        for name in ("state", "spool"):
            os.mkdir(self.path(name))
        with open(self.path("slurm.conf"), "w") as conf:
            conf.write(
                f"ClusterName=physiotrends-test\n"
                f"SlurmctldHost={self.node}(127.0.0.1)\n"
                f"SlurmctldPort={freeport()}\nSlurmdPort={freeport()}\n"
                "SlurmUser=root\nSlurmdUser=root\n"
                f"AuthType=auth/munge\nAuthInfo=socket={socketpath}\nCredType=cred/munge\n"
                f"StateSaveLocation={self.path('state')}\nSlurmdSpoolDir={self.path('spool')}\n"
                f"SlurmctldPidFile={self.path('slurmctld.pid')}\n"
                f"SlurmdPidFile={self.path('slurmd.pid')}\n"
                f"SlurmctldLogFile={self.path('slurmctld.log')}\n"
                f"SlurmdLogFile={self.path('slurmd.log')}\n"
                "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
                "JobAcctGatherType=jobacct_gather/none\n"
                "AccountingStorageType=accounting_storage/none\n"
                "SchedulerType=sched/backfill\nSelectType=select/cons_tres\n"
                "SelectTypeParameters=CR_Core\nMpiDefault=none\nSwitchType=switch/none\n"
                "ReturnToService=2\nKillWait=5\nOverTimeLimit=0\nMinJobAge=300\n"
                f"{nodeline} NodeAddr=127.0.0.1 State=UNKNOWN\n"
                f"PartitionName=test Nodes={self.node} Default=YES MaxTime=INFINITE State=UP\n"
            )
        self.launch("slurmctld", ["slurmctld", "-D", "-i"])
        self.launch("slurmd", ["slurmd", "-D", "-N", self.node])
        self.waitfor(self.idle, 120, "the node did not come up")

    def launch(self, name, command, user=None):
        log = open(self.path(f"{name}.out"), "wb")
        options = {}
        if user is not None:
            options = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
        try:
            daemon = subprocess.Popen(
                command,
                stdout=log,
                stderr=subprocess.STDOUT,
                env=self.environment,
                cwd=self.folder,
                preexec_fn=dieswithparent,
                **options,
            )
        except OSError as error:
            skip(f"{name} cannot start: {error}")
        self.daemons.append((name, daemon))

    def waitfor(self, ready, seconds, why):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for name, daemon in self.daemons:
                if daemon.poll() is not None:
                    skip(f"{name} ended with status {daemon.returncode}: {self.tail(name)}")
            if ready():
                return
            time.sleep(0.2)
        skip(f"{why} within {seconds} s: {self.tail('slurmctld')} {self.tail('slurmd')}")

    def tail(self, name):
        for path in (
            self.path(f"{name}.log"),
            self.path(f"{name}.out"),
            self.path("munge", f"{name}.log"),
        ):
            if os.path.exists(path):
                with open(path, errors="replace") as log:
                    return " | ".join(log.read().strip().splitlines()[-3:])
        return ""

    def idle(self):
        state = subprocess.run(
            ["sinfo", "--noheader", "--format=%T"],
            capture_output=True,
            text=True,
            env=self.environment,
        )
        return state.returncode == 0 and state.stdout.strip() in ("idle", "mixed")

    def stop(self):
        """Every job cancelled (its processes would outlive slurmd), then each daemon stopped
        by its id: SIGTERM, and SIGKILL after 15 s."""
        if any(name == "slurmctld" for name, _ in self.daemons):
            subprocess.run(
                ["scancel", "--full", "--cluster=physiotrends-test", "--user=root"],
                capture_output=True,
                env=self.environment,
            )
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                queue = subprocess.run(
                    ["squeue", "--noheader"], capture_output=True, text=True, env=self.environment
                )
                if queue.returncode != 0 or not queue.stdout.strip():
                    break
                time.sleep(0.5)
        for name, daemon in reversed(self.daemons):
            if daemon.poll() is None:
                daemon.send_signal(signal.SIGTERM)
                try:
                    daemon.wait(15)
                except subprocess.TimeoutExpired:
                    daemon.kill()
                    daemon.wait()


def snakemake(out, *options):
    snakefile = os.path.join(SOURCE, "workflow", "Snakefile")
    return ["snakemake", "--snakefile", snakefile, f"--directory={out}", *options]


def settings(environment, programs, db):
    """The settings in the environment, as make database hands them over: on Slurm they must
    reach the jobs, which read the workflow again on the node."""
    settings = {f"PHYSIOTRENDS_{name.upper()}": path for name, path in programs.items()}
    return dict(environment, PHYSIOTRENDS_DB=db, PHYSIOTRENDS_SECONDS="10", **settings)


def check(condition, what):
    if not condition:
        print(f"FAILED: {what}", flush=True)
        sys.exit(1)


def main():
    if os.geteuid() != 0:
        skip("starting munged, slurmctld and slurmd needs root (run the tests as root)")
    for program in ("munged", "slurmctld", "slurmd", "sbatch", "scontrol", "snakemake"):
        if shutil.which(program) is None:
            skip(
                f"{program} is not installed (apt-get install slurmctld slurmd slurm-client munge)"
            )
    try:
        pwd.getpwnam("munge")
    except KeyError:
        skip("there is no munge user (apt-get install munge)")

    ownnetwork()
    # A test stopped by a signal still stops its cluster.
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, lambda number, frame: sys.exit(128 + number))

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import workflow_test

    workflow_test.SOURCE = SOURCE
    scratch = tempfile.mkdtemp(prefix="slurm-test-")
    os.chmod(scratch, 0o755)  # the munge user reaches its folder through it
    cluster = Cluster(scratch)
    try:
        began = time.monotonic()
        cluster.start()
        print(f"cluster up on node {cluster.node} in {time.monotonic() - began:.1f} s", flush=True)

        db = os.path.join(scratch, "db")
        os.mkdir(db)
        workflow_test.makedatabase(db)
        profile = os.path.join(SOURCE, "workflow", "slurm")
        local, onslurm = os.path.join(scratch, "local"), os.path.join(scratch, "onslurm")
        environment = dict(cluster.environment, CI="true")  # Snakemake polls every second

        done = subprocess.run(
            snakemake(local, "--cores", "2", "--keep-going"),
            capture_output=True,
            text=True,
            env=settings(os.environ, PROGRAMS, db),
        )
        check(done.returncode == 0, f"the local run: {done.stderr[-2000:]}")
        began = time.monotonic()
        done = subprocess.run(
            snakemake(onslurm, "--profile", profile),
            capture_output=True,
            text=True,
            env=settings(environment, PROGRAMS, db),
            timeout=900,
        )
        check(done.returncode == 0, f"the run on Slurm: {done.stderr[-3000:]}")
        print(f"the run on Slurm took {time.monotonic() - began:.1f} s", flush=True)
        for name in ("powers.csv", "records.csv", "plots/example.png", "plots/sub/multi.png"):
            if name.endswith(".png") and shutil.which("gnuplot") is None:
                continue
            check(
                filecmp.cmp(os.path.join(local, name), os.path.join(onslurm, name), shallow=False),
                f"{name} differs between the local run and Slurm",
            )
        logs = os.listdir(os.path.join(onslurm, "slurm-logs"))
        check(
            logs and all(name.endswith(".log") for name in logs),
            f"no sbatch job logs in slurm-logs: {logs}",
        )

        # A record that takes longer than its time limit of one minute: Slurm ends the job, and
        # the profile's status command must end the run with a failure. One record alone (a group
        # of several asks for the sum of their limits).
        lone = os.path.join(scratch, "lone")
        os.mkdir(lone)
        for name in ("example.hea", "example.dat"):
            shutil.copy(os.path.join(db, name), lone)
        slow = os.path.join(scratch, "slow-trendstrip")
        with open(slow, "w") as script:
            script.write("#!/bin/sh\nexec sleep 100000\n")
        os.chmod(slow, 0o755)
        began = time.monotonic()
        try:
            done = subprocess.run(
                snakemake(
                    os.path.join(scratch, "late"),
                    "--profile",
                    profile,
                    "--default-resources",
                    "mem_mb=1000",
                    "runtime=1",
                ),
                capture_output=True,
                text=True,
                env=settings(environment, dict(PROGRAMS, trendstrip=slow), lone),
                timeout=TIMELIMITBOUND,
            )
        except subprocess.TimeoutExpired:
            check(False, f"a job past its time limit was still awaited after {TIMELIMITBOUND} s")
        took = time.monotonic() - began
        check(done.returncode != 0, "a run whose job passed its time limit ended with status 0")
        print(f"a job past its one-minute time limit failed the run after {took:.0f} s", flush=True)
    finally:
        cluster.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    print("passed", flush=True)


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv[1])
    PROGRAMS = dict(
        zip(
            ("leadscan", "leadexport", "trendstrip"),
            (os.path.abspath(path) for path in sys.argv[2:5]),
        )
    )
    main()
