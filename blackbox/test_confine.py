"""Self-confinement after start-up, seen from outside: what a confined probe
can no longer do (and, with QORVA_CONFINE=0, can), its /proc status, and
name resolution through the name-service switch once it is confined.

Where the kernel, a container or an emulator (qemu-user) offers no Landlock
or seccomp, the assertions about confinement are skipped with the reason."""

import ctypes
import os
import shutil
import subprocess
import tempfile
import unittest

import proxies
# RUNNER: a prefix the binaries run through, such as an emulator for another
# architecture; EMULATED also where binfmt_misc runs a foreign binary.
from support import (AGENT, AGENT_TEST, EMULATED, EMULATED_REASON, FAST_ENV, RUNNER, Agent,
                     RecordingServer, needs, require)

ATTEMPTS = ["write-existing", "create-file", "exec", "ptrace-parent", "bind-tcp", "unshare"]
IS_ROOT = os.geteuid() == 0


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
        server = RecordingServer()
        self.addCleanup(server.stop)
        r, w = os.pipe()
        env = dict(FAST_ENV, PATH=os.environ.get("PATH", "/usr/bin:/bin"),
                   QORVA_TEST_ESCAPE_FD=str(w), QORVA_TEST_ESCAPE_DIR=d)
        if not confine:
            env["QORVA_CONFINE"] = "0"
        proc = subprocess.Popen(RUNNER + [AGENT_TEST, "-server", server.url + "r", "-id", "esc"],
                                env=env, pass_fds=(w,), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(w)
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
        self.assertEqual(steps["capabilitiesDropped"], 1 if IS_ROOT else 0)
        want = {
            "write-existing": ["refused", "EACCES"],   # Landlock: no writing
            "create-file": ["refused", "EACCES"],      # Landlock: no making files
            "exec": ["refused", "EPERM"],              # seccomp: execve
            "ptrace-parent": ["refused", "EPERM"],     # seccomp: ptrace
            "bind-tcp": ["refused", "EACCES"],         # Landlock: TCP bind handled, no rule
            "unshare": ["refused", "EPERM"],           # seccomp: unshare
        }
        self.assertEqual(outcomes, want, text)
        self.assertFalse(created)

    @needs(IS_ROOT, "ptrace of the parent and a user name space need root here")
    def test_unconfined_probe_is_allowed_every_attempt(self):
        steps, outcomes, text, created = self.attempt(confine=False)
        self.assertEqual(steps, {"noNewPrivs": 0, "capabilitiesDropped": 0, "landlockABI": 0,
                                 "landlockApplied": 0, "seccompApplied": 0})
        self.assertEqual(outcomes, {name: ["allowed"] for name in ATTEMPTS}, text)
        self.assertTrue(created)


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
        # One filter on top of whatever this test runs under.
        if "Seccomp_filters" in st:
            self.assertEqual(int(st["Seccomp_filters"]), int(mine["Seccomp_filters"]) + 1)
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
