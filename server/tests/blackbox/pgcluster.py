"""A throwaway PostgreSQL cluster for tests and benchmarks: initdb and pg_ctl in a temporary
folder, listening on a free loopback port only, stopped and removed at the end. When run as
root, the server runs as the `postgres` user (PostgreSQL refuses to run as root).

    with PgCluster() as pg:
        url = pg.new_database()      # a fresh, empty database: a connection URI with a password
"""
import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

USER = "gallery"
PASSWORD = "pg-S3cret!"


def _bindir():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
    if not found:
        raise RuntimeError("PostgreSQL server binaries not found (install postgresql-15: scripts/setup.sh)")
    return os.path.dirname(found[-1])


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PgCluster:
    def __init__(self, durable=False):
        self.bindir = _bindir()
        self.tmp = tempfile.mkdtemp(prefix="gallery-pg-")
        self.data = os.path.join(self.tmp, "data")
        self.port = _free_port()
        self.durable = durable  # fsync on (benchmarks); tests survive process kills without it
        self.as_postgres = os.geteuid() == 0
        self._dbs = 0

    def _run(self, args, check=True, **kw):
        cmd = [os.path.join(self.bindir, args[0])] + args[1:]
        if self.as_postgres:
            cmd = ["runuser", "-u", "postgres", "--"] + cmd
        return subprocess.run(cmd, check=check, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120, **kw)

    def start(self):
        if self.as_postgres:
            shutil.chown(self.tmp, "postgres", "postgres")
        pwfile = os.path.join(self.tmp, "pw")
        with open(pwfile, "w") as f:
            f.write(PASSWORD + "\n")
        if self.as_postgres:
            shutil.chown(pwfile, "postgres", "postgres")
        self._run(["initdb", "-D", self.data, "-U", USER, "--pwfile", pwfile, "--auth-host=scram-sha-256",
                   "--auth-local=trust", "-E", "UTF8", "--locale=C", "--no-sync"])
        os.unlink(pwfile)
        self.pg_start()
        return self

    def pg_start(self):
        opts = (f"-c listen_addresses=127.0.0.1 -c port={self.port} -c unix_socket_directories={self.tmp} "
                f"-c max_connections=200 -c fsync={'on' if self.durable else 'off'} "
                f"-c full_page_writes={'on' if self.durable else 'off'}")
        self._run(["pg_ctl", "-D", self.data, "-l", os.path.join(self.tmp, "log"), "-w", "-t", "60",
                   "-o", opts, "start"])

    def pg_stop(self, mode="fast"):
        self._run(["pg_ctl", "-D", self.data, "-m", mode, "-w", "-t", "60", "stop"], check=False)

    def processes(self):
        """The postmaster and every process it started."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            master = int(f.readline())
        found = [master]
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue  # ended meanwhile
            # "pid (name) state ppid ...": the name may hold spaces, so split after its ")".
            if int(stat.rsplit(")", 1)[1].split()[1]) == master:
                found.append(int(entry))
        return found

    def freeze(self):
        """Stops every process of the server (SIGSTOP): connections stay open, the kernel goes on
        accepting and acknowledging, and nothing answers, as with a hung host."""
        for pid in self.processes():
            os.kill(pid, signal.SIGSTOP)

    def thaw(self):
        for pid in self.processes():
            os.kill(pid, signal.SIGCONT)

    def psql(self, sql, db="postgres"):
        r = self._run(["psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-h", self.tmp, "-p",
                       str(self.port), "-U", USER, "-d", db, "-c", sql])
        return r.stdout.strip()

    def url(self, db):
        return f"postgresql://{USER}:{PASSWORD}@127.0.0.1:{self.port}/{db}"

    def new_database(self):
        self._dbs += 1
        name = f"g{self._dbs}"
        self.psql(f"CREATE DATABASE {name}")
        return self.url(name)

    def stop(self):
        try:
            self.thaw()  # a stopped process would not take the stop signal
        except (OSError, ValueError):
            pass  # not running
        self.pg_stop("immediate")
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def wait_until(predicate, timeout=5, interval=0.005):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
