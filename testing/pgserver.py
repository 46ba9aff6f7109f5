#!/usr/bin/env python3
"""A throw-away PostgreSQL 15 server for tests and benchmarks.

initdb into a fresh directory under /tmp, then pg_ctl start with the Unix
socket in that directory and no TCP listener at all. initdb refuses to run as
root, so under root the server runs as the "postgres" user (or "nobody") and
the directory is made theirs. Clients connect as the superuser "qorva" with
trust authentication, which only the socket's directory permissions reach.

From Python:   with PostgresServer() as pg: url = pg.create_database("t1")
From elsewhere: pgserver.py start   -> prints the directory, then the URL of
                                       the "postgres" database
                pgserver.py stop DIR
Exit status 77 means the machine lacks PostgreSQL 15 (the caller skips).
"""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile

BIN = os.environ.get("QORVA_PG_BIN", "/usr/lib/postgresql/15/bin")
SUPERUSER = "qorva"


class Missing(Exception):
    """What the machine lacks to run the server."""


def _server_user():
    if os.geteuid() != 0:
        return None
    for name in ("postgres", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    raise Missing("no unprivileged user to run PostgreSQL as")


class PostgresServer:
    def __init__(self, settings=None, directory=None, tcp_port=None):
        # Test servers trade durability for speed; a benchmark passes {} to
        # keep the defaults.
        self.settings = {"fsync": "off", "synchronous_commit": "off",
                         "full_page_writes": "off"} if settings is None else settings
        # A TCP port on 127.0.0.1 to listen on besides the socket (None: the
        # socket only). The socket's name then carries that port too.
        self.tcp_port = tcp_port
        self.dir = directory
        self.started = False

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    def _run(self, args, **kw):
        user = _server_user()
        if user is not None:
            args = ["runuser", "-u", user.pw_name, "--"] + args
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PG", "LC_", "SSL_CERT_"))}
        env["LANG"] = "C"
        return subprocess.run(args, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120, **kw)

    def start(self):
        if not os.access(os.path.join(BIN, "initdb"), os.X_OK):
            raise Missing(f"PostgreSQL 15 is not installed ({BIN}/initdb)")
        self.dir = tempfile.mkdtemp(prefix="qorva-pg-", dir="/tmp")
        # Open to every account: a collector started as root serves as an
        # unprivileged one, and its later connections must reach the socket.
        # The data directory inside stays the server's alone (initdb: 0700).
        os.chmod(self.dir, 0o755)
        user = _server_user()
        if user is not None:
            os.chown(self.dir, user.pw_uid, user.pw_gid)
        r = self._run([f"{BIN}/initdb", "-D", self.data, "-U", SUPERUSER, "-A", "trust",
                       "-E", "UTF8", "--locale=C", "--no-sync"])
        if r.returncode != 0:
            raise RuntimeError("initdb failed:\n" + r.stdout + r.stderr)
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            if self.tcp_port is None:
                conf.write("listen_addresses = ''\n")
            else:
                conf.write(f"listen_addresses = '127.0.0.1'\nport = {self.tcp_port}\n")
            conf.write(f"unix_socket_directories = '{self.dir}'\n")
            for key, value in self.settings.items():
                conf.write(f"{key} = {value}\n")
        r = self._run([f"{BIN}/pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "log"),
                       "-w", "-t", "60", "start"])
        if r.returncode != 0:
            log = ""
            try:
                with open(os.path.join(self.dir, "log")) as f:
                    log = f.read()
            except OSError:
                pass
            raise RuntimeError("pg_ctl start failed:\n" + r.stdout + r.stderr + log)
        self.started = True
        return self

    def url(self, database="postgres"):
        port = "" if self.tcp_port is None else f"&port={self.tcp_port}"
        return f"postgresql:///{database}?host={self.dir}&user={SUPERUSER}{port}"

    def tcp_url(self, database="postgres", host="127.0.0.1"):
        """The URL of `database` over TCP (the server's tcp_port)."""
        return f"postgresql://{SUPERUSER}@{host}:{self.tcp_port}/{database}"

    def psql(self, sql, database="postgres"):
        """Runs SQL through psql; value: its output without alignment."""
        port = [] if self.tcp_port is None else ["-p", str(self.tcp_port)]
        r = subprocess.run([f"{BIN}/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                            "-h", self.dir, *port, "-U", SUPERUSER, "-d", database, "-c", sql],
                           capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        if r.returncode != 0:
            raise RuntimeError(f"psql failed: {r.stderr}")
        return r.stdout.strip()

    def create_database(self, name):
        """A new empty database; value: its URL. `name` is the caller's own."""
        self.psql(f'CREATE DATABASE "{name}"')
        return self.url(name)

    def restart(self):
        """Stops the server (ending every session) and starts it again on the
        same data directory and socket; returns once it takes connections."""
        r = self._run([f"{BIN}/pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "log"),
                       "-m", "fast", "-w", "-t", "60", "restart"])
        if r.returncode != 0:
            raise RuntimeError("pg_ctl restart failed:\n" + r.stdout + r.stderr)

    def stop(self):
        if self.dir is None:
            return
        if self.started or os.path.exists(os.path.join(self.data, "postmaster.pid")):
            self._run([f"{BIN}/pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop"])
        self.started = False
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    if len(argv) == 2 and argv[1] == "start":
        try:
            pg = PostgresServer().start()
        except Missing as e:
            print(e, file=sys.stderr)
            return 77
        print(pg.dir)
        print(pg.url())
        return 0
    if len(argv) == 3 and argv[1] == "stop":
        if not os.path.basename(argv[2].rstrip("/")).startswith("qorva-pg-"):
            print("pgserver.py: not a server directory of this script", file=sys.stderr)
            return 2
        pg = PostgresServer(directory=argv[2])
        pg.started = True
        pg.stop()
        return 0
    print("usage: pgserver.py start | stop DIR", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
