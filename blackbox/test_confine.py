"""Self-confinement after start-up, seen from outside: what a confined probe
can no longer do (and, with QORVA_CONFINE=0, can), its /proc status, the
account it switches to when started as root, QORVA_CONFINE=check and
=require (also under the packaged unit's limits, imitated, and without
Landlock), and name resolution through the name-service switch once it is
confined.

Where the kernel, a container or an emulator (qemu-user) offers no Landlock
or seccomp, the assertions about confinement are skipped with the reason."""

import ctypes
import os
import pty
import pwd
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest

import proxies
# RUNNER: a prefix the binaries run through, such as an emulator for another
# architecture; EMULATED also where binfmt_misc runs a foreign binary.
from support import (AGENT, AGENT_TEST, EMULATED, EMULATED_REASON, FAST_ENV, RUNNER, Agent,
                     RecordingServer, needs, require)

ATTEMPTS = ["write-existing", "create-file", "exec", "ptrace-parent", "bind-tcp", "unshare",
            "clone-new-namespaces", "clone3", "socket-mptcp", "listen-unbound", "bind-udp",
            "chmod-own-file", "connect-root-socket", "prlimit-parent", "tiocsti"]
IS_ROOT = os.geteuid() == 0
LAYERS = ["no-new-privs", "uid", "capabilities", "landlock", "seccomp"]


def switched_account():
    """The account the probe takes when started as root: agent when it is a
    system account without a login shell, else nobody."""
    nologin = ("/usr/sbin/nologin", "/sbin/nologin", "/bin/false", "/usr/bin/false")
    try:
        pw = pwd.getpwnam("agent")
        if 1 <= pw.pw_uid <= 999 and pw.pw_shell in nologin:
            return "agent", pw.pw_uid, pw.pw_gid
    except KeyError:
        pass
    try:
        pw = pwd.getpwnam("nobody")
        return "nobody", pw.pw_uid, pw.pw_gid
    except KeyError:
        return "nobody", 65534, 65534


def kernel_has_mptcp():
    try:
        socket.socket(socket.AF_INET, socket.SOCK_STREAM, 262).close()
        return True
    except OSError:
        return False


def filter_calls(errors):
    """For preexec_fn: no new privileges and a seccomp filter on which each
    system call number in `errors` fails with its errno."""
    libc = ctypes.CDLL(None, use_errno=True)
    insns = [(0x20, 0, 0, 0)]  # A = nr
    for nr, err in errors.items():  # nr == A ? ERRNO(err) : next
        insns += [(0x15, 0, 1, nr), (0x06, 0, 0, 0x00050000 | err)]
    insns.append((0x06, 0, 0, 0x7fff0000))  # ALLOW
    code = b"".join(struct.pack("HBBI", *i) for i in insns)
    buf = ctypes.create_string_buffer(code, len(code))
    prog = struct.pack("HxxxxxxQ", len(insns), ctypes.addressof(buf))
    pbuf = ctypes.create_string_buffer(prog, len(prog))
    libc.prctl.argtypes = [ctypes.c_int] + [ctypes.c_ulong] * 4
    if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
        raise OSError(ctypes.get_errno(), "PR_SET_NO_NEW_PRIVS")
    if libc.prctl(22, 2, ctypes.addressof(pbuf), 0, 0) != 0:  # PR_SET_SECCOMP, FILTER
        raise OSError(ctypes.get_errno(), "PR_SET_SECCOMP")


def refuse_landlock():
    """landlock_create_ruleset fails with ENOSYS, as in a container whose
    profile does not know it (the number is the same on every architecture)."""
    filter_calls({444: 38})


def refuse_capset():
    """capset fails with EPERM, as under the unit's ~@privileged."""
    filter_calls({{"x86_64": 126, "aarch64": 91}[os.uname().machine]: 1})


def own_status():
    return status_of("self")


def status_of(pid):
    fields = {}
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return fields


def landlock_abi():
    """This kernel's Landlock ABI as this process sees it (0: none or refused)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    v = libc.syscall(ctypes.c_long(444), None, ctypes.c_size_t(0), ctypes.c_uint(1))
    return v if v > 0 else 0


def kernel_lacks_confinement():
    """Why this kernel (or the container this test runs in) cannot confine a
    process, or None."""
    if "Seccomp" not in own_status():
        return "this kernel has no seccomp"
    if landlock_abi() < 4:
        return "this kernel (or its container) offers no Landlock ABI 4 or later"
    return None


def skip_if_it_cannot_confine(case):
    """For a probe found unconfined: skips the test under an emulator, skips
    it (fails it under CI) on a kernel without Landlock or seccomp, and
    otherwise returns, for the caller to fail."""
    if EMULATED:
        case.skipTest("Landlock and seccomp may not be passed on: " + EMULATED_REASON)
    reason = kernel_lacks_confinement()
    if reason:
        require(case, False, reason)


@unittest.skipIf(EMULATED, "ptrace is not emulated, and Landlock and seccomp may not be "
                           "passed on: " + EMULATED_REASON)
class EscapeAttempts(unittest.TestCase):
    """The test binary's hook tries each escape once confinement is done and
    writes the outcomes to a pipe passed in as QORVA_TEST_ESCAPE_FD."""

    def attempt(self, confine):
        d = tempfile.mkdtemp(prefix="qorva-escape-")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "existing"), "w") as f:
            f.write("before\n")
        if IS_ROOT:
            # The directory and "existing" belong to the account the probe
            # takes, so that only its confinement refuses writing and chmod.
            _, uid, gid = switched_account()
            os.chmod(d, 0o755)
            os.chown(d, uid, gid)
            os.chown(os.path.join(d, "existing"), uid, gid)
            # A socket that only root may reach, as docker.sock is.
            root_sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(root_sock.close)
            root_sock.bind(os.path.join(d, "root.sock"))
            os.chmod(os.path.join(d, "root.sock"), 0o600)
            root_sock.listen(4)
        # An inherited terminal: the probe gets the pty's terminal end.
        master, tty = pty.openpty()
        self.addCleanup(os.close, master)
        server = RecordingServer()
        self.addCleanup(server.stop)
        r, w = os.pipe()
        env = dict(FAST_ENV, PATH=os.environ.get("PATH", "/usr/bin:/bin"),
                   QORVA_TEST_ESCAPE_FD=str(w), QORVA_TEST_ESCAPE_DIR=d,
                   QORVA_TEST_ESCAPE_TTY=str(tty))
        if not confine:
            env["QORVA_CONFINE"] = "0"
        proc = subprocess.Popen(RUNNER + [AGENT_TEST, "-server", server.url + "r", "-id", "esc"],
                                env=env, pass_fds=(w, tty), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(w)
        os.close(tty)
        try:
            with os.fdopen(r, "rb") as f:
                text = f.read().decode()
            # The probe carries on with its reports afterwards.
            self.assertTrue(server.wait_requests(1), text)
            self.assertIsNone(proc.poll())
        finally:
            proc.kill()
            out, err = proc.communicate(timeout=10)
        self.assertEqual(err, b"")
        self.assertEqual(out.count(b"\n"), 1, out)
        steps, outcomes = {}, {}
        for line in text.splitlines():
            parts = line.split()
            if parts[0] == "confine":
                steps[parts[1]] = int(parts[2])
            else:
                outcomes[parts[0]] = parts[1:]
        self.assertEqual(sorted(outcomes), sorted(ATTEMPTS), text)
        with open(os.path.join(d, "existing")) as f:
            self.assertEqual(f.read(), "before\n")
        return steps, outcomes, text, os.path.exists(os.path.join(d, "created"))

    def test_confined_probe_is_refused_every_attempt(self):
        steps, outcomes, text, created = self.attempt(confine=True)
        if not (steps["landlockApplied"] and steps["seccompApplied"]):
            skip_if_it_cannot_confine(self)
            self.fail("not confined although the kernel offers it:\n" + text)
        self.assertEqual(steps["noNewPrivs"], 1)
        self.assertEqual(steps["capabilitiesZero"], 1)
        self.assertEqual(steps["switchedAccount"], 1 if IS_ROOT else 0)
        self.assertEqual(steps["uid"], switched_account()[1] if IS_ROOT else os.getuid())
        want = {
            "write-existing": ["refused", "EACCES"],   # Landlock: no writing
            "create-file": ["refused", "EACCES"],      # Landlock: no making files
            "exec": ["refused", "EPERM"],              # seccomp: execve
            "ptrace-parent": ["refused", "EPERM"],     # seccomp: ptrace
            "bind-tcp": ["refused", "EPERM"],          # seccomp: bind
            "unshare": ["refused", "EPERM"],           # seccomp: unshare
            "clone-new-namespaces": ["refused", "EPERM"],  # seccomp: clone's flags
            "clone3": ["refused", "ENOSYS"],           # seccomp: glibc falls back to clone
            "socket-mptcp": ["refused", "EPERM"],      # seccomp: socket's protocol
            "listen-unbound": ["refused", "EPERM"],    # seccomp: listen
            "bind-udp": ["refused", "EPERM"],          # seccomp: bind
            "chmod-own-file": ["refused", "EPERM"],    # seccomp: chmod
            # Not root any more: the file's mode refuses it.
            "connect-root-socket": ["refused", "EACCES" if IS_ROOT else "ENOENT"],
            "prlimit-parent": ["refused", "EPERM"],    # seccomp: prlimit64's pid
            "tiocsti": ["refused", "EPERM"],           # seccomp: ioctl's request
        }
        self.assertEqual(outcomes, want, text)
        self.assertFalse(created)

    @needs(IS_ROOT, "ptrace of the parent, a user name space and root's socket need root here")
    def test_unconfined_probe_is_allowed_every_attempt(self):
        steps, outcomes, text, created = self.attempt(confine=False)
        self.assertEqual(steps, {"noNewPrivs": 0, "switchedAccount": 0, "uid": 0,
                                 "capabilitiesZero": 0, "landlockABI": 0,
                                 "landlockApplied": 0, "seccompApplied": 0})
        want = {name: ["allowed"] for name in ATTEMPTS}
        if not kernel_has_mptcp():
            want["socket-mptcp"] = ["refused", "EPROTONOSUPPORT"]
        self.assertEqual(outcomes, want, text)
        self.assertTrue(created)


def run_check(env=None, preexec=None):
    """QORVA_CONFINE=check: (exit status, {layer: state}, stdout, stderr)."""
    full = dict(env or {}, PATH=os.environ.get("PATH", "/usr/bin:/bin"), QORVA_CONFINE="check")
    p = subprocess.run(RUNNER + [AGENT], env=full, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=30, preexec_fn=preexec)
    layers = {}
    for line in p.stdout.decode().splitlines():
        name, _, state = line.partition(": ")
        layers[name] = state
    return p.returncode, layers, p.stdout, p.stderr


@unittest.skipIf(EMULATED, "Landlock and seccomp may not be passed on: " + EMULATED_REASON)
class CheckAndRequire(unittest.TestCase):
    """QORVA_CONFINE=check prints one line per layer and exits 0 only when
    all are in force; QORVA_CONFINE=require refuses to run without one."""

    def setUp(self):
        reason = kernel_lacks_confinement()
        if reason:
            require(self, False, reason)

    def test_check_here(self):
        status, layers, out, err = run_check()
        self.assertEqual(list(layers), LAYERS, out)
        self.assertEqual(err, b"")
        self.assertEqual(status, 0, out)
        for name in LAYERS:
            self.assertTrue(layers[name].startswith("in force"), out)
        if IS_ROOT:
            account, uid, _ = switched_account()
            self.assertEqual(layers["uid"],
                             "in force (started as root, now %s, uid %d)" % (account, uid))
            self.assertEqual(layers["capabilities"], "in force (none held, bounding set empty)")

    def test_check_without_landlock(self):
        status, layers, out, err = run_check(preexec=refuse_landlock)
        self.assertEqual(status, 1, out)
        self.assertEqual(layers["landlock"], "NOT in force (the kernel offers no Landlock)")
        for name in ("no-new-privs", "uid", "capabilities", "seccomp"):
            self.assertTrue(layers[name].startswith("in force"), out)

    def test_require_without_landlock_exits_2_naming_it(self):
        d = tempfile.mkdtemp(prefix="qorva-require-")
        self.addCleanup(shutil.rmtree, d, True)
        server = RecordingServer()
        self.addCleanup(server.stop)
        env = dict(FAST_ENV, PATH=os.environ.get("PATH", "/usr/bin:/bin"),
                   QORVA_CONFINE="require", QORVA_TEST_NODE_ID_FILE=os.path.join(d, "id"))
        p = subprocess.run(RUNNER + [AGENT_TEST, "-server", server.url + "r", "-id", "req"],
                           env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                           preexec_fn=refuse_landlock)
        self.assertEqual(p.returncode, 2, p)
        self.assertEqual(p.stdout, b"")
        self.assertEqual(p.stderr, b"qorva-agent: confinement required: landlock NOT in force "
                                   b"(the kernel offers no Landlock)\n")
        self.assertEqual(server.requests, [])

    def test_require_when_all_in_force_reports(self):
        server = RecordingServer()
        self.addCleanup(server.stop)
        agent = Agent(["-server", server.url + "r", "-id", "req"],
                      env={"QORVA_CONFINE": "require"})
        self.addCleanup(agent.kill)
        self.assertTrue(server.wait_requests(1, 20), (agent.stdout, agent.stderr))
        self.assertEqual(agent.stderr, b"")


# The limits the packaged unit puts on the probe, imitated: the unit's
# bounding set (which, for root, is also what it starts with), for User=agent
# an unprivileged account, no new privileges, and capset refused, as
# systemd's filter refuses it.
UNIT_CAPS = (6, 7, 8)  # CAP_SETGID, CAP_SETUID, CAP_SETPCAP


def under_unit(user):
    def preexec():
        libc = ctypes.CDLL(None, use_errno=True)
        for cap in range(64):
            if cap not in UNIT_CAPS:
                libc.prctl(24, cap, 0, 0, 0)  # PR_CAPBSET_DROP; unknown ones fail
        if user != "root":
            pw = pwd.getpwnam(user)
            os.setgroups([pw.pw_gid])
            os.setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid)
            os.setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid)
        refuse_capset()
    return preexec


@unittest.skipIf(EMULATED, "Landlock and seccomp may not be passed on: " + EMULATED_REASON)
@needs(IS_ROOT, "needs root")
class UnderTheUnitsLimits(unittest.TestCase):
    """Every layer is in force under the packaged unit's limits, whether it
    runs the probe as its account or as root."""

    def setUp(self):
        reason = kernel_lacks_confinement()
        if reason:
            require(self, False, reason)

    def test_as_the_account(self):
        status, layers, out, err = run_check(preexec=under_unit(switched_account()[0]))
        self.assertEqual((status, err), (0, b""), out)
        self.assertTrue(layers["uid"].startswith("in force (not started as root"), out)

    def test_as_root(self):
        status, layers, out, err = run_check(preexec=under_unit("root"))
        self.assertEqual((status, err), (0, b""), out)
        self.assertTrue(layers["uid"].startswith("in force (started as root, now "), out)


class ProcessStatus(unittest.TestCase):
    """/proc/PID/status of the release binary once it reports."""

    def status_after_first_report(self, env):
        server = RecordingServer()
        self.addCleanup(server.stop)
        agent = Agent(["-server", server.url + "r", "-id", "st"], env=env)
        self.addCleanup(agent.kill)
        self.assertTrue(server.wait_requests(1, 20), (agent.stdout, agent.stderr))
        return status_of(agent.pid), agent

    def test_confined_status(self):
        st, agent = self.status_after_first_report({})
        mine = own_status()
        if st["NoNewPrivs"] != "1" or st["Seccomp"] != "2":
            skip_if_it_cannot_confine(self)
        self.assertEqual(st["NoNewPrivs"], "1")
        self.assertEqual(st["Seccomp"], "2")
        # Two filters (the list, the argument checks) on top of whatever this
        # test runs under.
        if "Seccomp_filters" in st:
            self.assertEqual(int(st["Seccomp_filters"]), int(mine["Seccomp_filters"]) + 2)
        if IS_ROOT:
            self.assertEqual(st["Uid"].split(), [str(switched_account()[1])] * 4)
            self.assertEqual(st["Gid"].split(), [str(switched_account()[2])] * 4)
            self.assertEqual(st["Groups"].split(), [str(switched_account()[2])])
        if IS_ROOT:
            self.assertEqual(int(st["CapEff"], 16), 0)
            self.assertEqual(int(st["CapPrm"], 16), 0)
            self.assertEqual(int(st["CapBnd"], 16), 0)
            self.assertEqual(int(st["CapAmb"], 16), 0)
        # Silent: the start-up line and nothing else.
        self.assertEqual(agent.stdout.count(b"\n"), 1, agent.stdout)
        self.assertEqual(agent.stderr, b"")

    def test_confine_0_leaves_the_process_as_started(self):
        st, _ = self.status_after_first_report({"QORVA_CONFINE": "0"})
        mine = own_status()
        self.assertEqual(st["NoNewPrivs"], mine["NoNewPrivs"])
        self.assertEqual(st["Seccomp"], mine["Seccomp"])
        self.assertEqual(st.get("Seccomp_filters"), mine.get("Seccomp_filters"))
        self.assertEqual(st["CapBnd"], mine["CapBnd"])


def can_unshare():
    if not IS_ROOT or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                          stderr=subprocess.DEVNULL).returncode == 0


@needs(can_unshare(), "needs root and unshare --mount (private mount namespace)")
class NamesThroughHostsFile(unittest.TestCase):
    """Made-up names in a hosts file bind-mounted over /etc/hosts in a private
    mount name space (and a name-service switch that asks only the files),
    looked up by the confined probe at its first report."""

    def setUp(self):
        d = tempfile.mkdtemp(prefix="qorva-hosts-")
        self.addCleanup(shutil.rmtree, d, True)
        self.hosts = os.path.join(d, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 collector.qorva-confine.test proxy.qorva-confine.test\n")
        self.nsswitch = os.path.join(d, "nsswitch.conf")
        with open(self.nsswitch, "w") as f:
            f.write("hosts: files\n")

    def start(self, url, env):
        inner = ('mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/nsswitch.conf'
                 ' && shift && exec "$@"')
        cmd = (["unshare", "--mount", "--propagation", "private", "sh", "-c", inner,
                self.hosts, self.nsswitch] + RUNNER + [AGENT, "-server", url, "-id", "named"])
        agent = Agent(cmd, binary="/usr/bin/env", env=env)
        self.addCleanup(agent.kill)
        return agent

    def test_server_by_name(self):
        server = RecordingServer()
        self.addCleanup(server.stop)
        agent = self.start("http://collector.qorva-confine.test:%d/r" % server.port, {})
        reqs = server.wait_requests(1, 20)
        self.assertGreaterEqual(len(reqs), 1, (agent.stdout, agent.stderr))
        self.assertEqual(reqs[0].header("Host"), "collector.qorva-confine.test:%d" % server.port)
        # The lookup came after confinement (unshare and sh exec the probe in place).
        # (Where confinement cannot apply, the tests above say so.)
        st = status_of(agent.pid)
        if not EMULATED and kernel_lacks_confinement() is None:
            self.assertEqual(st["Seccomp"], "2")

    def test_proxy_by_name(self):
        server = RecordingServer()
        self.addCleanup(server.stop)
        proxy = proxies.HttpProxy()
        self.addCleanup(proxy.stop)
        self.start("http://collector.qorva-confine.test:%d/r" % server.port,
                   {"HTTP_PROXY": "http://proxy.qorva-confine.test:%d" % proxy.port})
        self.assertTrue(proxy.wait_records(1))
        self.assertTrue(server.wait_requests(1, 20))


if __name__ == "__main__":
    unittest.main()
