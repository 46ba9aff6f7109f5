"""The Debian package: built with CPack, checked (control fields, contents,
unit, manual page, lintian), then taken through its life on this machine:
install, a run of the installed probe against a receiving end of its own,
reinstall, remove and purge.

The life-cycle test changes the system (dpkg's database, the account agent),
so it runs only as root and only when qorva-agent is not installed already;
it purges the package at the end and deletes the account if it created it.
Every command runs with a private directory bind-mounted on /home, so the
real /home/agent is never touched.

The package is made by packaging/build-deb, run in a clean environment as on
a fresh machine (it installs what it lacks), in a Release tree of its own,
which takes a minute or two. QORVA_DEB_ARCH names the package's architecture (arm64 for a
cross-built tree; the machine's by default); a foreign binary is run through
QORVA_RUNNER (qemu-user)."""

import gzip
import http.client
import json
import os
import pwd
import grp
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import SOURCE_DIR, Agent, needs, probe_command, require, wait_until  # noqa: E402

PACKAGE = "qorva-agent"
ACCOUNT = "agent"
BINARY = "/usr/bin/qorva-agent"
UNIT = "/lib/systemd/system/qorva-agent.service"
ENV_FILE = "/etc/default/qorva-agent"
MAN_PAGE = "/usr/share/man/man1/qorva-agent.1.gz"
CHANGELOG = "/usr/share/doc/qorva-agent/changelog.gz"
ID_FILE = "/home/agent/qorva-agent.id"
ID_RE = re.compile(rb"^Node-[0-9a-f]{8}$")
STARTUP_RE = re.compile("^探针启动 \\| 机器标识: (.*) \\| 上报至: (.*)\n".encode())

# Every file the package ships: path -> mode.
SHIPPED = {
    BINARY: 0o755,
    UNIT: 0o644,
    ENV_FILE: 0o600,  # it holds credentials
    MAN_PAGE: 0o644,
    CHANGELOG: 0o644,
}

# The environment the probe reads; the manual page must describe each.
ENVIRONMENT = ["QORVA_SERVER_URL", "HOST_PROC", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
               "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD", "SSL_CERT_FILE",
               "SSL_CERT_DIR"]
REPORT_KEYS = ["node_id", "cpu_usage", "mem_usage", "disk_usage", "net_in", "net_out", "uptime"]

# lintian errors that do not fail the test, with the reason.
LINTIAN_ACCEPTED = {
    "no-copyright-file": "the project has not stated its licence yet",
}

# systemd-analyze security's exposure (0 to 10) for the unit must stay at or
# below this. A service that must reach any host over IPv4 and IPv6 cannot
# drop below about 1.0 (no private network, no address allow list); one that
# an operator may run as root and that then takes an unprivileged account
# keeps CAP_SETUID, CAP_SETGID and CAP_SETPCAP in its bounding set, the
# @setuid calls and no private user name space, 0.5 more (1.7 today).
MAX_EXPOSURE = 1.7


def machine_arch():
    return subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                          text=True, check=True).stdout.strip()


ARCH = os.environ.get("QORVA_DEB_ARCH") or machine_arch()

# The compiler flags every translation unit of the binary must have been
# built with (Debian's hardening=+all and the additions on top), by architecture.
HARDENING_FLAGS = ["-D_FORTIFY_SOURCE=2", "-fstack-protector-strong", "-fstack-clash-protection",
                   "-Werror=format-security"]
CONTROL_FLOW_FLAG = {"amd64": "-fcf-protection", "arm64": "-mbranch-protection=standard"}
# Instructions that show control-flow protection in the code itself: the
# landing pads (x86 IBT) and return-address signing and branch targets
# (arm64 PAC and BTI).
OBJDUMP = {"amd64": "objdump", "arm64": "aarch64-linux-gnu-objdump"}
CONTROL_FLOW_CODE = {"amd64": re.compile(r"\sendbr64\b"),
                     "arm64": re.compile(r"\s(paciasp|bti)\b")}
# Stack clash protection: a stack frame larger than the guard is touched
# page by page as it is allocated (x86-64: sub $0x1000,%rsp then orq $0x0,(%rsp);
# arm64: sub sp by 64 KiB, then a store to the new stack). hardening-check only
# knows one loop form of x86-64's.
STACK_PROBE_CODE = {
    "amd64": re.compile(r"\ssub\s+\$0x1000,%rsp\n\s*[0-9a-f]+:\s+orq\s+\$0x0,\(%rsp\)"),
    "arm64": re.compile(r"\ssub\s+sp, sp, #0x[0-9a-f]+, lsl #12\n\s*[0-9a-f]+:\s+str\s+xzr, \[sp"),
}


def have(*tools):
    return all(shutil.which(t) for t in tools)


def run(cmd, check=True, **kw):
    """Runs cmd, returns the CompletedProcess with text output; on failure
    raises AssertionError with the output."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("stdin", subprocess.DEVNULL)
    p = subprocess.run(cmd, text=True, **kw)
    if check and p.returncode != 0:
        raise AssertionError("%s exited %d\n%s\n%s" % (" ".join(cmd), p.returncode,
                                                        p.stdout, p.stderr))
    return p


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(\s*qorva-agent\s+VERSION\s+([0-9.]+)", f.read())
    return m.group(1)


def build_package(workdir):
    """Makes the .debs with packaging/build-deb in a clean environment: no
    variable of the calling shell (compiler, flags, paths) reaches the build.
    Returns {package name: path} and the build tree they came from."""
    build = os.path.join(workdir, "build")
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME": workdir, "LANG": "C.UTF-8"}
    p = run(["env", "-i"] + ["%s=%s" % kv for kv in env.items()]
            + [os.path.join(SOURCE_DIR, "packaging", "build-deb"), "--arch", ARCH, build])
    debs = {}
    for deb in glob_debs(build):
        name = run(["dpkg-deb", "-f", deb, "Package"]).stdout.strip()
        if name in debs:
            raise AssertionError("two packages %s in %s" % (name, build))
        debs[name] = deb
    if PACKAGE not in debs:
        raise AssertionError("no %s package in %s: %s" % (PACKAGE, build, sorted(debs)))
    # The packages' paths are the script's last lines.
    lines = p.stdout.splitlines()
    if sorted(lines[-len(debs):]) != sorted(debs.values()):
        raise AssertionError("build-deb did not end with %s: %r" % (sorted(debs.values()), lines[-3:]))
    return debs, build


_BUILT = {}


def built_packages():
    """The packages of this run, built once for every test class:
    ({package name: path}, build tree)."""
    if not _BUILT:
        work = tempfile.mkdtemp(prefix="qorva-packages-")
        try:
            _BUILT["debs"], _BUILT["build"] = build_package(work)
        except BaseException:
            shutil.rmtree(work, True)
            raise
        _BUILT["work"] = work
    return _BUILT["debs"], _BUILT["build"]


def tearDownModule():
    if _BUILT:
        shutil.rmtree(_BUILT["work"], True)


def glob_debs(directory):
    return sorted(os.path.join(directory, n) for n in os.listdir(directory)
                  if n.endswith(".deb"))


def package_status(name=PACKAGE):
    """dpkg's status of a package, e.g. 'install ok installed', or '' when unknown."""
    p = run(["dpkg-query", "-W", "-f=${Status}", name], check=False)
    return p.stdout.strip() if p.returncode == 0 else ""


def account_exists():
    try:
        pwd.getpwnam(ACCOUNT)
        return True
    except KeyError:
        return False


def group_exists():
    try:
        grp.getgrnam(ACCOUNT)
        return True
    except KeyError:
        return False


def processes_of(binary_path, uid):
    """Pids of the installed program binary_path: its executable (also when
    deleted), or, when they run as uid, naming it in their command line (an
    emulator running it). Programs that other tests start as root may take the
    same account: they are not the package's."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.readlink("/proc/%s/exe" % pid)
        except OSError:
            exe = ""
        try:
            owner = os.stat("/proc/%s" % pid).st_uid
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        if exe.split(" (deleted)")[0] == binary_path or (uid is not None and owner == uid
                                                         and binary_path in args):
            found.append(int(pid))
    return found


def read_env_file(path):
    """NAME=value lines as systemd's EnvironmentFile= takes the simple ones."""
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", ";")) and "=" in line:
                name, _, value = line.partition("=")
                env[name.strip()] = value.strip()
    return env


class Collector:
    """A receiving end of the test's own on 127.0.0.1 (a port of the kernel's
    choice): answers every POST with 204 and keeps one line per report,
    "  <node_id>  <body>"."""

    def __init__(self):
        import http.server
        self.lines = []
        lines = self.lines

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                try:
                    node_id = json.loads(body).get("node_id", "")
                except ValueError:
                    node_id = ""
                lines.append("  %s  %s" % (node_id, body.decode("utf-8", "replace")))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/report" % self.server.server_address[1]

    def wait_report(self, node_id, timeout=20):
        """Waits for a report line naming node_id; returns it or None."""
        def find():
            return next((x for x in self.lines if "  %s  " % node_id in x), None)
        return wait_until(find, timeout)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(2)


def check_hardening(case, binary, stack_probes=True):
    """hardening-check on the packaged binary. Debian 12's C start files
    (Scrt1.o, crti.o, crtn.o) carry no control-flow marking, so no binary
    linked with them has the ELF property hardening-check looks for (on
    amd64; on arm64 it has no check): the protection is looked for in the
    code instead, and so are the stack clash probes. Its fortify check
    passes on one protected call; where the compiler proved every call
    in bounds it finds none, and the flags of every unit are checked in
    test_build_flags."""
    require(case, have("hardening-check"), "hardening-check missing (package devscripts)")
    p = run(["hardening-check", "--verbose", binary], check=False)
    print("\nhardening-check (%s):\n%s" % (ARCH, p.stdout), file=sys.stderr)
    found = dict(line.strip().split(": ", 1) for line in p.stdout.splitlines()
                 if line.startswith(" ") and ": " in line)
    accepted = {
        "Position Independent Executable": ["yes"],
        "Stack protected": ["yes"],
        "Read-only relocations": ["yes"],
        "Immediate binding": ["yes"],
        "Fortify Source functions": ["yes", "no, only unprotected functions found!"],
        "Stack clash protection": ["yes",
                                   "unknown, no -fstack-clash-protection instructions found"],
        "Control flow integrity": ["yes", "no, not found!"],
    }
    for name, values in accepted.items():
        with case.subTest(check=name):
            case.assertIn(name, found, p.stdout)
            case.assertTrue(any(found[name].startswith(v) for v in values), found[name])

    require(case, have(OBJDUMP[ARCH]), "%s missing (package binutils for %s)"
            % (OBJDUMP[ARCH], ARCH))
    code = run([OBJDUMP[ARCH], "-d", "--no-show-raw-insn", binary]).stdout
    # The start files bring two landing pads of their own (crtbegin.o on
    # amd64); code built with the flag has one at every function whose
    # address is taken, hundreds here.
    pads = len(CONTROL_FLOW_CODE[ARCH].findall(code))
    case.assertGreater(pads, 20, "control-flow protection in the code: %d" % pads)
    if stack_probes:
        case.assertRegex(code, STACK_PROBE_CODE[ARCH], "no stack clash probes in the code")


def check_exposure(case, unit, bound):
    """systemd-analyze security's overall exposure of the unit file, at most bound."""
    require(case, have("systemd-analyze"), "systemd-analyze missing (package systemd)")
    p = run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit])
    m = re.search(r"Overall exposure level for \S+: ([0-9.]+) (\S+)", p.stdout)
    case.assertIsNotNone(m, p.stdout)
    print("\nsystemd-analyze security (%s): %s %s"
          % (os.path.basename(unit), m.group(1), m.group(2)), file=sys.stderr)
    case.assertLessEqual(float(m.group(1)), bound, p.stdout)


def rendered_manual(case, page):
    """The manual page as man renders it at 80 columns; man may not warn."""
    require(case, have("man"), "man missing (package man-db)")
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    p = run(["man", "--warnings", "-E", "UTF-8", "-l", page], env=env)
    case.assertEqual(p.stderr, "")
    return p.stdout


def check_lintian(case, deb):
    require(case, have("lintian"), "lintian missing (package lintian)")
    p = run(["lintian", "--display-info", "--no-tag-display-limit", deb], check=False)
    findings = [line for line in p.stdout.splitlines() if re.match(r"^[EWIPX]: ", line)]
    if findings:
        print("\nlintian:\n  " + "\n  ".join(findings), file=sys.stderr)
    errors = [line for line in findings if line.startswith("E: ")
              and line.split()[2] not in LINTIAN_ACCEPTED]
    case.assertEqual(errors, [])
    # No hardening hint, but the fortify one where the compiler proved
    # every call in bounds (see test_hardening; test_build_flags checks
    # that every unit was built fortified).
    hints = [line for line in findings if line.split()[2].startswith("hardening-")
             and line.split()[2] != "hardening-no-fortify-functions"]
    case.assertEqual(hints, [])


def needs_packaging(cls):
    """For a test class that builds, installs and removes a package."""
    cls = needs(have("cmake", "cpack", "dpkg", "dpkg-deb", "dpkg-shlibdeps"),
                "needs cmake, cpack, dpkg, dpkg-deb and dpkg-shlibdeps (dpkg-dev)")(cls)
    return needs(os.geteuid() == 0, "needs root: installs a package and creates an account")(cls)


class UnpackedPackage(unittest.TestCase):
    """A test class over one built package: `deb` the file, `tree` its files
    and `control` its control area, unpacked in a temporary folder."""

    @classmethod
    def unpack(cls, deb, prefix):
        cls.deb = deb
        cls.work = tempfile.mkdtemp(prefix=prefix)
        try:
            cls.tree = os.path.join(cls.work, "tree")
            cls.control = os.path.join(cls.work, "control")
            run(["dpkg-deb", "-x", cls.deb, cls.tree])
            run(["dpkg-deb", "-e", cls.deb, cls.control])
        except BaseException:
            shutil.rmtree(cls.work, True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()


@needs_packaging
class DebianPackage(UnpackedPackage):
    @classmethod
    def setUpClass(cls):
        debs, cls.build = built_packages()
        cls.unpack(debs[PACKAGE], "qorva-package-")

    # ------------------------------------------------------------ the file

    def test_control_fields(self):
        version = project_version()
        arch = ARCH
        self.assertEqual(os.path.basename(self.deb), "%s_%s_%s.deb" % (PACKAGE, version, arch))
        self.assertEqual(self.field("Package"), PACKAGE)
        self.assertEqual(self.field("Version"), version)
        self.assertEqual(self.field("Architecture"), arch)
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^@\s]+@[^>\s]+>$")
        summary, _, long_text = self.field("Description").partition("\n")
        self.assertTrue(0 < len(summary) <= 80, summary)
        self.assertGreater(len(long_text.split()), 20, "long description")

        # Every shared library the binary needs is declared through its package
        # (dpkg-shlibdeps), libcurl4 and libc6 at least.
        depends = {d.split("(")[0].strip() for d in self.field("Depends").split(",")}
        self.assertLessEqual({"libcurl4", "libc6", "adduser"}, depends)
        needed = re.findall(r"NEEDED\s+(\S+)",
                            run(["objdump", "-p", self.tree + BINARY]).stdout)
        for lib in needed:
            owner = run(["dpkg", "-S", "*/" + lib], check=False).stdout
            packages = {line.split(":")[0] for line in owner.splitlines() if line}
            with self.subTest(lib=lib):
                self.assertTrue(packages & depends, "%s from %s not in Depends %s"
                                % (lib, packages, sorted(depends)))

    def test_contents(self):
        listing = run(["dpkg-deb", "--contents", self.deb]).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            path = path[1:]  # "./usr/bin/x" -> "/usr/bin/x"
            if not mode.startswith("d"):
                files[path] = mode
        self.assertEqual(set(files), set(SHIPPED))
        for path, want in SHIPPED.items():
            with self.subTest(path=path):
                got = stat.S_IMODE(os.lstat(self.tree + path).st_mode)
                self.assertEqual(oct(got), oct(want))
        # Stripped: no symbol table left in the binary.
        self.assertNotIn(".symtab", run(["objdump", "-h", self.tree + BINARY]).stdout)

        with open(os.path.join(self.control, "conffiles"), encoding="utf-8") as f:
            self.assertEqual(f.read().split(), [ENV_FILE])
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.control, script))
                                              .st_mode), 0o755)
                run(["sh", "-n", os.path.join(self.control, script)])

        # The environment file sets nothing until the operator does.
        self.assertEqual(read_env_file(self.tree + ENV_FILE), {})
        with open(self.tree + ENV_FILE, encoding="utf-8") as f:
            self.assertIn("#QORVA_SERVER_URL=", f.read())

        with gzip.open(self.tree + CHANGELOG, "rt", encoding="utf-8") as f:
            top = f.readline()
        self.assertTrue(top.startswith("%s (%s) " % (PACKAGE, project_version())), top)

    def test_unit(self):
        with open(self.tree + UNIT, encoding="utf-8") as f:
            text = f.read()
        settings = {}
        for line in text.splitlines():
            if "=" in line and not line.startswith(("#", ";", "[")):
                key, _, value = line.partition("=")
                settings.setdefault(key, []).append(value)
        for key, want in [("ExecStart", BINARY), ("User", ACCOUNT),
                          ("EnvironmentFile", "-" + ENV_FILE), ("Restart", "always"),
                          ("ProtectSystem", "strict"), ("ReadWritePaths", "/home/agent"),
                          ("CapabilityBoundingSet", "CAP_SETUID CAP_SETGID CAP_SETPCAP"),
                          ("NoNewPrivileges", "yes"), ("Environment", "QORVA_CONFINE=require"),
                          ("RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"),
                          ("WantedBy", "multi-user.target")]:
            with self.subTest(key=key):
                self.assertEqual(settings.get(key), [want])
        # The probe reads /proc/stat, /proc/meminfo and /proc/net/dev: /proc
        # must not be cut down to the process directories, nor the network
        # namespace be a private one.
        self.assertNotIn("ProcSubset", settings)
        self.assertNotIn("PrivateNetwork", settings)

        check_exposure(self, self.tree + UNIT, MAX_EXPOSURE)

    def test_manual_page(self):
        page = rendered_manual(self, self.tree + MAN_PAGE)
        self.assertIn("qorva-agent %s" % project_version(), page.splitlines()[-1])
        for section in ("OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES"):
            self.assertIn("\n%s\n" % section, page)
        for word in ["-id", "-server", ID_FILE, ENV_FILE] + ENVIRONMENT + REPORT_KEYS:
            with self.subTest(word=word):
                self.assertIn(word, page)

    def test_hardening(self):
        check_hardening(self, self.tree + BINARY)

    def test_build_flags(self):
        """Every unit of the binary was compiled with the hardening flags."""
        commands = os.path.join(self.build, "compile_commands.json")
        require(self, os.path.isfile(commands), "no compile_commands.json in " + self.build)
        with open(commands, encoding="utf-8") as f:
            entries = json.load(f)
        units = [e for e in entries
                 if re.search(r"/(probe|metrics|http|base|confine|collector)/", e["file"])
                 and not e["file"].endswith("_test.cpp")]
        self.assertTrue(units, commands)
        want = HARDENING_FLAGS + [CONTROL_FLOW_FLAG[ARCH]]
        for e in units:
            flags = e["command"].split() if "command" in e else e["arguments"]
            with self.subTest(unit=os.path.relpath(e["file"], SOURCE_DIR)):
                for flag in want:
                    self.assertIn(flag, flags)
                self.assertNotIn("-U_FORTIFY_SOURCE", flags[flags.index("-D_FORTIFY_SOURCE=2"):])
        with open(os.path.join(self.build, "CMakeCache.txt"), encoding="utf-8") as f:
            self.assertIn("QORVA_HARDEN:BOOL=ON", f.read())

    def test_lintian(self):
        check_lintian(self, self.deb)

    # ------------------------------------------------------------ maintainer scripts

    @needs(have("unshare"), "needs unshare (package util-linux)")
    def test_maintainer_scripts_and_systemd(self):
        """The scripts' service handling, run outside dpkg in a private mount
        namespace (tmpfs on /run, /etc/default and /home), with stand-ins for
        systemctl and the deb-systemd helpers that record their arguments."""
        stubs = os.path.join(self.work, "stubs")
        os.makedirs(stubs, exist_ok=True)
        log = os.path.join(self.work, "calls")
        for name in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke", "getent"):
            with open(os.path.join(stubs, name), "w", encoding="utf-8") as f:
                # QORVA_STUB_FAIL=1 makes every stand-in fail; was-enabled answers
                # QORVA_STUB_WAS_ENABLED; getent says the account and group
                # exist, system ones unless QORVA_STUB_UID or _SHELL say otherwise.
                f.write('#!/bin/sh\n'
                        'if [ "$0" != "${0%%getent}" ]; then case "$1" in\n'
                        '  passwd) echo "agent:x:${QORVA_STUB_UID:-998}:998::/home/agent:'
                        '${QORVA_STUB_SHELL:-/usr/sbin/nologin}";;\n'
                        '  group) echo "agent:x:${QORVA_STUB_GID:-998}:";;\n'
                        '  esac; exit 0; fi\n'
                        'echo "${0##*/} $*" >> "%s"\n'
                        '[ -z "$QORVA_STUB_FAIL" ] || exit 1\n'
                        'case "$*" in *was-enabled*) exit "${QORVA_STUB_WAS_ENABLED:-0}";; esac\n'
                        'exit 0\n' % log)
            os.chmod(os.path.join(stubs, name), 0o755)

        def scripts(steps, systemd, env=None, status=0):
            """Runs the control scripts in a fresh namespace; returns
            (calls, whether the environment file was left)."""
            if os.path.exists(log):
                os.unlink(log)
            setup = ("mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /etc/default && "
                     "mount -t tmpfs tmpfs /home && mkdir /home/agent && "
                     "echo x > %s && echo x > %s.dpkg-old && " % (ENV_FILE, ENV_FILE))
            if systemd:
                setup += "mkdir -p /run/systemd/system && "
            body = " && ".join('"$0"/%s %s' % (script, " ".join(args)) for script, args in steps)
            check = ('; s=$?; { [ -e %s ] || [ -e %s.dpkg-old ]; } && echo LEFT >> "%s"; exit $s'
                     % (ENV_FILE, ENV_FILE, log))
            full = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"], **(env or {}))
            p = run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     setup + body + check, self.control], env=full, check=False)
            self.assertEqual(p.returncode, status, p.stdout + p.stderr)
            if status != 0:
                self.assertIn("is not a system", p.stderr)
            calls = []
            if os.path.exists(log):
                with open(log, encoding="utf-8") as f:
                    calls = f.read().splitlines()
            left = "LEFT" in calls
            return [c for c in calls if c != "LEFT"], left

        reload = "systemctl --system daemon-reload"
        was = "deb-systemd-helper --quiet was-enabled qorva-agent.service"
        cases = [
            ("new install, systemd running", [("postinst", ["configure"])], True, {},
             [reload, was, "deb-systemd-helper enable qorva-agent.service",
              "deb-systemd-invoke start qorva-agent.service"], True),
            ("upgrade of a unit the operator disabled", [("postinst", ["configure", "0.0.9"])],
             True, {"QORVA_STUB_WAS_ENABLED": "1"},
             [reload, was, "deb-systemd-helper update-state qorva-agent.service",
              "deb-systemd-invoke restart qorva-agent.service"], True),
            ("install without systemd", [("postinst", ["configure"])], False, {}, [], True),
            ("systemd helpers all failing", [("postinst", ["configure"])], True,
             {"QORVA_STUB_FAIL": "1"},
             [reload, was, "deb-systemd-helper update-state qorva-agent.service",
              "deb-systemd-invoke start qorva-agent.service"], True),
            ("remove, systemd running", [("prerm", ["remove"]), ("postrm", ["remove"])], True,
             {}, ["deb-systemd-invoke stop qorva-agent.service", reload], True),
            ("upgrade leaves the service running", [("prerm", ["upgrade", "0.2.0"])], True, {},
             [], True),
            ("remove without systemd", [("prerm", ["remove"]), ("postrm", ["remove"])], False,
             {}, [], True),
            ("purge without systemd", [("postrm", ["purge"])], False, {},
             ["deb-systemd-helper purge qorva-agent.service"], False),
            ("purge, systemd running", [("postrm", ["purge"])], True, {},
             [reload, "deb-systemd-helper purge qorva-agent.service"], False),
        ]
        for name, steps, systemd, env, want_calls, want_left in cases:
            with self.subTest(name):
                calls, left = scripts(steps, systemd, env)
                self.assertEqual(calls, want_calls)
                self.assertEqual(left, want_left)
        # An account or group named agent that belongs to a person: refused,
        # nothing enabled or started.
        refused = [("a person's account",
                    {"QORVA_STUB_UID": "1000", "QORVA_STUB_SHELL": "/bin/bash"}),
                   ("a system id with a login shell", {"QORVA_STUB_SHELL": "/bin/bash"}),
                   ("root's id", {"QORVA_STUB_UID": "0"}),
                   ("a person's group", {"QORVA_STUB_GID": "1000"})]
        for name, env in refused:
            with self.subTest(name):
                calls, _ = scripts([("postinst", ["configure"])], True, env, status=1)
                self.assertEqual(calls, [])

    # ------------------------------------------------------------ life on this machine

    @needs(have("unshare", "setpriv"), "needs unshare and setpriv (package util-linux)")
    def test_install_run_reinstall_remove_purge(self):
        if package_status():
            self.skipTest("%s is known to dpkg here already (%s); not touching it"
                          % (PACKAGE, package_status()))
        home = os.path.join(self.work, "home")
        os.makedirs(home)
        os.chmod(home, 0o755)
        account_was_there = account_exists()
        group_was_there = group_exists()
        self.addCleanup(self.restore, account_was_there, group_was_there)

        def in_ns(cmd):
            """cmd with the private home directory on /home."""
            return (["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount --bind "$0" /home && exec "$@"', home] + cmd)

        def dpkg(*args):
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            return run(in_ns(list(args)), env=env)

        # Install the way the documentation says: apt with the file's path.
        if have("apt-get"):
            dpkg("apt-get", "install", "-y", "--no-install-recommends", self.deb)
        else:
            dpkg("dpkg", "-i", self.deb)
        self.assertEqual(package_status(), "install ok installed")
        for path in SHIPPED:
            self.assertTrue(os.path.exists(path), path)
        st = os.stat(ENV_FILE)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o600))

        entry = pwd.getpwnam(ACCOUNT)
        self.assertEqual(grp.getgrgid(entry.pw_gid).gr_name, ACCOUNT)
        self.assertEqual(entry.pw_dir, "/home/agent")
        if not account_was_there:
            self.assertEqual(entry.pw_shell, "/usr/sbin/nologin")
            self.assertLess(entry.pw_uid, 1000, "a system account")
        st = os.stat(os.path.join(home, "agent"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                         (entry.pw_uid, entry.pw_gid, 0o755))
        self.assertEqual(processes_of(BINARY, entry.pw_uid), [], "nothing started without systemd")

        if have("systemd-analyze"):
            p = run(["systemd-analyze", "verify", UNIT])
            self.assertEqual(p.stderr, "", "systemd-analyze verify")

        def run_probe(collector):
            """Runs the installed probe as the service would: as agent, with the
            environment file's settings. Returns the node ID it reported."""
            env = {"PATH": "/usr/bin:/bin"}
            env.update(read_env_file(ENV_FILE))
            cmd = in_ns(["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid,
                         "--clear-groups"] + probe_command(BINARY)[0])
            agent = Agent(cmd[1:], env=env, binary=cmd[0])
            try:
                self.assertTrue(agent.wait_stdout(b"\n", 15), (agent.stdout, agent.stderr))
                m = STARTUP_RE.match(agent.stdout)
                self.assertIsNotNone(m, agent.stdout)
                self.assertEqual(m.group(2).decode(), collector.url)
                node_id = m.group(1).decode()
                self.assertIsNotNone(collector.wait_report(node_id),
                                     "no report from %s: %r" % (node_id, collector.lines))
                self.assertEqual(agent.stderr, b"")
                return node_id
            finally:
                agent.kill()
                agent.proc.stdout.close()
                agent.proc.stderr.close()

        id_path = os.path.join(home, "agent", "qorva-agent.id")
        collector = Collector()
        self.addCleanup(collector.stop)
        with open(ENV_FILE, "a", encoding="utf-8") as f:
            f.write("QORVA_SERVER_URL=%s\n" % collector.url)

        first = run_probe(collector)
        self.assertRegex(first.encode(), ID_RE)
        with open(id_path, "rb") as f:
            self.assertEqual(f.read(), first.encode())
        st = os.stat(id_path)
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (entry.pw_uid, 0o644))

        # Reinstall: the edited conffile with the mode the operator gave it,
        # the account and the identity stay.
        os.chmod(ENV_FILE, 0o640)
        dpkg("dpkg", "-i", self.deb)
        self.assertEqual(package_status(), "install ok installed")
        self.assertEqual(read_env_file(ENV_FILE), {"QORVA_SERVER_URL": collector.url})
        st = os.stat(ENV_FILE)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o640))
        self.assertEqual(run_probe(collector), first)

        # Remove: the programme goes, the configuration stays, nothing runs.
        dpkg("dpkg", "-r", PACKAGE)
        self.assertEqual(package_status(), "deinstall ok config-files")
        for path in (BINARY, UNIT, MAN_PAGE):
            self.assertFalse(os.path.exists(path), path)
        self.assertTrue(os.path.exists(ENV_FILE))
        self.assertEqual(processes_of(BINARY, entry.pw_uid), [])

        # Purge: the configuration goes; the account and the node ID stay.
        dpkg("dpkg", "-P", PACKAGE)
        self.assertIn(package_status(), ("", "unknown ok not-installed"))
        self.assertFalse(os.path.exists(ENV_FILE))
        with open(id_path, "rb") as f:
            self.assertEqual(f.read(), first.encode())
        self.assertTrue(account_exists())

    def restore(self, account_was_there, group_was_there):
        """Purges the package and removes an account this test created."""
        if package_status():
            run(["dpkg", "-P", PACKAGE], check=False)
        if not account_was_there and account_exists():
            run(["userdel", ACCOUNT], check=False)
        if not group_was_there and group_exists():
            run(["groupdel", ACCOUNT], check=False)


# ---------------------------------------------------------------- the collector

C_PACKAGE = "qorva-collector"
C_ACCOUNT = "qorva-collector"
C_BINARY = "/usr/bin/qorva-collector"
C_UNIT = "/lib/systemd/system/qorva-collector.service"
C_ENV_FILE = "/etc/default/qorva-collector"
C_MAN_PAGE = "/usr/share/man/man1/qorva-collector.1.gz"
C_CHANGELOG = "/usr/share/doc/qorva-collector/changelog.gz"
C_WEB_ROOT = "/usr/share/qorva-collector/web"
C_STATE_DIR = "/var/lib/qorva-collector"
C_DB = C_STATE_DIR + "/collector.db"

C_SHIPPED = {
    C_BINARY: 0o755,
    C_UNIT: 0o644,
    C_ENV_FILE: 0o600,  # a PostgreSQL URL in it may hold a password
    C_MAN_PAGE: 0o644,
    C_CHANGELOG: 0o644,
}
# The settings the environment file and the manual page describe.
C_ENVIRONMENT = ["QORVA_LISTEN", "QORVA_DB", "QORVA_RETENTION", "QORVA_AUTH_FILE",
                 "QORVA_TLS_CERT", "QORVA_TLS_KEY", "QORVA_CONFINE"]
C_OPTIONS = ["--listen", "--db", "--retention", "--auth-file", "--tls-cert", "--tls-key",
             "--plain-auth-ok", "--hash-password"]
# The collector listens, so it cannot go as low as the probe: at most this.
C_MAX_EXPOSURE = 2.0

WEB_IN_TREE = os.path.isfile(os.path.join(SOURCE_DIR, "web", "CMakeLists.txt"))

REPORT = {"node_id": "pkg-test-node", "cpu_usage": 12.5, "mem_usage": 40, "disk_usage": 7,
          "net_in": 100, "net_out": 200, "uptime": 3600}


def unit_settings(path):
    """The unit's key=value settings, each key with the list of its values."""
    settings = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line and not line.startswith(("#", ";", "[")):
                key, _, value = line.partition("=")
                settings.setdefault(key, []).append(value)
    return settings


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, timeout=10):
    """One request to 127.0.0.1:port; returns (status, body text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        answer = conn.getresponse()
        return answer.status, answer.read().decode("utf-8", "replace")
    finally:
        conn.close()


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def group_of_name_exists(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


@needs_packaging
class CollectorPackage(UnpackedPackage):
    @classmethod
    def setUpClass(cls):
        debs, cls.build = built_packages()
        if C_PACKAGE not in debs:
            raise AssertionError("no %s package among %s" % (C_PACKAGE, sorted(debs)))
        cls.unpack(debs[C_PACKAGE], "qorva-collector-package-")

    # ------------------------------------------------------------ the file

    def test_control_fields(self):
        self.assertEqual(os.path.basename(self.deb),
                         "%s_%s_%s.deb" % (C_PACKAGE, project_version(), ARCH))
        self.assertEqual(self.field("Package"), C_PACKAGE)
        self.assertEqual(self.field("Version"), project_version())
        self.assertEqual(self.field("Architecture"), ARCH)
        summary, _, long_text = self.field("Description").partition("\n")
        self.assertTrue(0 < len(summary) <= 80, summary)
        self.assertGreater(len(long_text.split()), 20, "long description")
        depends = {d.split("(")[0].strip() for d in self.field("Depends").split(",")}
        self.assertLessEqual({"libc6", "adduser"}, depends)
        needed = re.findall(r"NEEDED\s+(\S+)",
                            run(["objdump", "-p", self.tree + C_BINARY]).stdout)
        self.assertTrue(needed)
        for lib in needed:
            owner = run(["dpkg", "-S", "*/" + lib], check=False).stdout
            packages = {line.split(":")[0] for line in owner.splitlines() if line}
            with self.subTest(lib=lib):
                self.assertTrue(packages & depends, "%s from %s not in Depends %s"
                                % (lib, packages, sorted(depends)))

    def test_contents(self):
        files = {}
        for line in run(["dpkg-deb", "--contents", self.deb]).stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path[1:]] = mode
        web = {p for p in files if p.startswith(C_WEB_ROOT + "/")}
        self.assertEqual(set(files) - web, set(C_SHIPPED))
        for path, want in C_SHIPPED.items():
            with self.subTest(path=path):
                self.assertEqual(oct(stat.S_IMODE(os.lstat(self.tree + path).st_mode)), oct(want))
        # The page: plain files anyone may read, nothing executable.
        if WEB_IN_TREE:
            self.assertIn(C_WEB_ROOT + "/index.html", web)
        for path in web:
            with self.subTest(path=path):
                st = os.lstat(self.tree + path)
                self.assertTrue(stat.S_ISREG(st.st_mode), path)
                self.assertEqual(oct(stat.S_IMODE(st.st_mode)), oct(0o644))
        self.assertNotIn(".symtab", run(["objdump", "-h", self.tree + C_BINARY]).stdout)

        with open(os.path.join(self.control, "conffiles"), encoding="utf-8") as f:
            self.assertEqual(f.read().split(), [C_ENV_FILE])
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                path = os.path.join(self.control, script)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                run(["sh", "-n", path])
        # Nothing set until the operator does; every setting described.
        self.assertEqual(read_env_file(self.tree + C_ENV_FILE), {})
        with open(self.tree + C_ENV_FILE, encoding="utf-8") as f:
            text = f.read()
        for name in C_ENVIRONMENT:
            with self.subTest(name=name):
                self.assertIn("#%s=" % name, text)
        with gzip.open(self.tree + C_CHANGELOG, "rt", encoding="utf-8") as f:
            top = f.readline()
        self.assertTrue(top.startswith("%s (%s) " % (C_PACKAGE, project_version())), top)

    def test_unit(self):
        settings = unit_settings(self.tree + C_UNIT)
        for key, want in [("ExecStart", [C_BINARY]), ("User", [C_ACCOUNT]),
                          ("Group", [C_ACCOUNT]), ("StateDirectory", ["qorva-collector"]),
                          ("StateDirectoryMode", ["0750"]),
                          ("EnvironmentFile", ["-" + C_ENV_FILE]),
                          ("ProtectSystem", ["strict"]), ("ProtectHome", ["yes"]),
                          ("CapabilityBoundingSet", [""]), ("AmbientCapabilities", [""]),
                          ("NoNewPrivileges", ["yes"]), ("PrivateTmp", ["yes"]),
                          ("PrivateDevices", ["yes"]), ("PrivateUsers", ["yes"]),
                          ("RestrictAddressFamilies", ["AF_INET AF_INET6 AF_UNIX"]),
                          ("UMask", ["0077"]), ("WantedBy", ["multi-user.target"])]:
            with self.subTest(key=key):
                self.assertEqual(settings.get(key), want)
        # The database lives in the state directory, and the unit's defaults
        # come before the environment file, which overrides them.
        self.assertIn("QORVA_DB=sqlite:" + C_DB, settings.get("Environment", []))
        self.assertIn("QORVA_WEB_ROOT=" + C_WEB_ROOT, settings.get("Environment", []))
        # Nothing writable but the state directory.
        self.assertNotIn("ReadWritePaths", settings)
        # 20,000 connections need descriptors beyond the default 1,024.
        self.assertGreaterEqual(int(settings["LimitNOFILE"][0]), 20100)

        check_exposure(self, self.tree + C_UNIT, C_MAX_EXPOSURE)

    def test_manual_page(self):
        page = rendered_manual(self, self.tree + C_MAN_PAGE)
        self.assertIn("qorva-collector %s" % project_version(), page.splitlines()[-1])
        for section in ("OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS", "SERVICE",
                        "CONFINEMENT", "EXAMPLES"):
            self.assertIn("\n%s\n" % section, page)
        for word in C_OPTIONS + C_ENVIRONMENT + [C_ENV_FILE, C_STATE_DIR, C_WEB_ROOT, "/metrics",
                                                 "/api/nodes", "/report"]:
            with self.subTest(word=word):
                self.assertIn(word, page)

    def test_hardening(self):
        # On arm64 GCC probes only frames over its 64 KiB guard, and the
        # collector has none: there the flag leaves no code to find.
        check_hardening(self, self.tree + C_BINARY, stack_probes=ARCH != "arm64")

    def test_lintian(self):
        check_lintian(self, self.deb)

    # ------------------------------------------------------------ maintainer scripts

    @needs(have("unshare"), "needs unshare (package util-linux)")
    def test_maintainer_scripts(self):
        """The scripts run outside dpkg in a private mount namespace (tmpfs on
        /run, /etc/default and /var/lib), with stand-ins that record their
        arguments for the account tools and systemd's helpers; getent answers
        with the account and group a case gives."""
        stubs = os.path.join(self.work, "stubs")
        os.makedirs(stubs, exist_ok=True)
        log = os.path.join(self.work, "calls")
        for name in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke", "addgroup",
                     "adduser", "install"):
            with open(os.path.join(stubs, name), "w", encoding="utf-8") as f:
                f.write('#!/bin/sh\necho "${0##*/} $*" >> "%s"\n'
                        'case "$*" in *was-enabled*) exit "${QORVA_STUB_WAS_ENABLED:-0}";; esac\n'
                        'exit 0\n' % log)
        with open(os.path.join(stubs, "getent"), "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\n'
                    'case "$1" in passwd) v=$QORVA_STUB_PASSWD;; group) v=$QORVA_STUB_GROUP;; esac\n'
                    '[ -n "$v" ] || exit 2\necho "$v"\n')
        for name in os.listdir(stubs):
            os.chmod(os.path.join(stubs, name), 0o755)

        def scripts(steps, systemd, env):
            if os.path.exists(log):
                os.unlink(log)
            setup = ("mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /etc/default && "
                     "mount -t tmpfs tmpfs /var/lib && echo x > %s && " % C_ENV_FILE)
            if systemd:
                setup += "mkdir -p /run/systemd/system && "
            body = " && ".join('"$0"/%s %s' % (script, " ".join(args)) for script, args in steps)
            check = '; s=$?; [ -e %s ] && echo LEFT >> "%s"; exit $s' % (C_ENV_FILE, log)
            full = dict(os.environ, PATH=stubs + ":" + os.environ["PATH"], **env)
            p = run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     setup + body + check, self.control], env=full, check=False)
            calls = []
            if os.path.exists(log):
                with open(log, encoding="utf-8") as f:
                    calls = f.read().splitlines()
            return p.returncode, p.stderr, [c for c in calls if c != "LEFT"], "LEFT" in calls

        unit = "qorva-collector.service"
        reload = "systemctl --system daemon-reload"
        was = "deb-systemd-helper --quiet was-enabled " + unit
        create = ["addgroup --system --quiet qorva-collector",
                  "adduser --system --quiet --ingroup qorva-collector --home %s "
                  "--no-create-home --shell /usr/sbin/nologin --comment qorva-collector "
                  "fleet report collector qorva-collector" % C_STATE_DIR,
                  "install -d -o qorva-collector -g qorva-collector -m 0750 " + C_STATE_DIR]
        start = [reload, was, "deb-systemd-helper enable " + unit, "deb-systemd-invoke start " + unit]
        system = {"QORVA_STUB_PASSWD": "qorva-collector:x:998:998::%s:/usr/sbin/nologin"
                  % C_STATE_DIR, "QORVA_STUB_GROUP": "qorva-collector:x:998:"}
        person = "qorva-collector:x:1000:1000:A Person:/home/qc:/bin/bash"
        configure = [("postinst", ["configure"])]
        cases = [
            # name, steps, systemd, environment, exit status, calls, env file left
            ("new install", configure, True, {}, 0, create + start, True),
            ("new install without systemd", configure, False, {}, 0, create, True),
            ("the system account exists already", configure, True, system, 0,
             create[2:] + start, True),
            ("upgrade of a unit the operator disabled", [("postinst", ["configure", "0.0.9"])],
             True, dict(system, QORVA_STUB_WAS_ENABLED="1"), 0,
             create[2:] + [reload, was, "deb-systemd-helper update-state " + unit,
                           "deb-systemd-invoke restart " + unit], True),
            ("a person's account of that name", configure, True,
             {"QORVA_STUB_PASSWD": person, "QORVA_STUB_GROUP": "qorva-collector:x:1000:"}, 1,
             [], True),
            ("a system id with a login shell", configure, True,
             dict(system, QORVA_STUB_PASSWD="qorva-collector:x:998:998::/:/bin/bash"), 1,
             [], True),
            ("root's id", configure, True,
             dict(system, QORVA_STUB_PASSWD="qorva-collector:x:0:0::/:/usr/sbin/nologin"), 1,
             [], True),
            ("a person's group of that name", configure, True,
             {"QORVA_STUB_GROUP": "qorva-collector:x:1000:"}, 1, [], True),
            ("remove", [("prerm", ["remove"]), ("postrm", ["remove"])], True, {}, 0,
             ["deb-systemd-invoke stop " + unit, reload], True),
            ("upgrade leaves the service running", [("prerm", ["upgrade", "0.2.0"])], True, {},
             0, [], True),
            ("purge", [("postrm", ["purge"])], True, {}, 0,
             [reload, "deb-systemd-helper purge " + unit], False),
        ]
        for name, steps, systemd, env, want_status, want_calls, want_left in cases:
            with self.subTest(name):
                status, stderr, calls, left = scripts(steps, systemd, env)
                self.assertEqual(status, want_status, stderr)
                self.assertEqual(calls, want_calls)
                self.assertEqual(left, want_left)
                if want_status:
                    self.assertIn("refusing", stderr)

    # ------------------------------------------------------------ life on this machine

    @needs(have("setpriv"), "needs setpriv (package util-linux)")
    def test_install_run_remove_purge(self):
        if package_status(C_PACKAGE):
            self.skipTest("%s is known to dpkg here already" % C_PACKAGE)
        if os.path.exists(C_STATE_DIR):
            self.skipTest("%s exists here already; not touching it" % C_STATE_DIR)
        self.addCleanup(self.restore, user_exists(C_ACCOUNT), group_of_name_exists(C_ACCOUNT))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if have("apt-get"):
            run(["apt-get", "install", "-y", "--no-install-recommends", self.deb], env=env)
        else:
            run(["dpkg", "-i", self.deb], env=env)
        self.assertEqual(package_status(C_PACKAGE), "install ok installed")
        for path in C_SHIPPED:
            self.assertTrue(os.path.exists(path), path)
        st = os.stat(C_ENV_FILE)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o600))

        entry = pwd.getpwnam(C_ACCOUNT)
        self.assertEqual(grp.getgrgid(entry.pw_gid).gr_name, C_ACCOUNT)
        self.assertEqual(entry.pw_shell, "/usr/sbin/nologin")
        self.assertTrue(0 < entry.pw_uid < 1000, "a system account: %d" % entry.pw_uid)
        st = os.stat(C_STATE_DIR)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)),
                         (entry.pw_uid, entry.pw_gid, 0o750))

        if have("systemd-analyze"):
            p = run(["systemd-analyze", "verify", C_UNIT])
            self.assertEqual(p.stderr, "", "systemd-analyze verify")

        # The installed collector as the service runs it: as the account, with
        # the unit's environment and the environment file's, here on a port
        # of its own; it stores a report in the state directory and serves it.
        port = free_port()
        service_env = {"PATH": "/usr/bin:/bin", "SSL_CERT_FILE": "", "SSL_CERT_DIR": ""}
        for value in unit_settings(C_UNIT).get("Environment", []):
            name, _, v = value.partition("=")
            service_env[name] = v
        service_env.update(read_env_file(C_ENV_FILE))
        service_env["QORVA_LISTEN"] = "127.0.0.1:%d" % port
        runner = os.environ.get("QORVA_RUNNER", "").split()
        proc = subprocess.Popen(
            ["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid,
             "--clear-groups"] + runner + [C_BINARY],
            env=service_env, cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        try:
            def serving():
                try:
                    return request(port, "GET", "/api/nodes", timeout=2)[0] == 200
                except OSError:
                    return False
            self.assertTrue(wait_until(serving, 30), "the collector did not serve")
            self.assertEqual(request(port, "POST", "/report", json.dumps(REPORT))[0], 204)
            # In the store once answered.
            def stored():
                status, body = request(port, "GET", "/api/nodes")
                self.assertEqual(status, 200)
                return {n["node_id"]: n for n in json.loads(body)}.get(REPORT["node_id"])
            node = wait_until(stored, 10, 0.05)
            self.assertIsNotNone(node, "the report was not stored")
            self.assertEqual(node["cpu_usage"], 12.5)
        finally:
            proc.terminate()
            try:
                out, err = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
        self.assertEqual(proc.returncode, 0, (out, err))
        st = os.stat(C_DB)
        self.assertEqual(st.st_uid, entry.pw_uid, "the database belongs to the account")

        # Remove: the programme goes; the configuration and the database stay.
        run(["dpkg", "-r", C_PACKAGE], env=env)
        self.assertEqual(package_status(C_PACKAGE), "deinstall ok config-files")
        for path in (C_BINARY, C_UNIT, C_MAN_PAGE):
            self.assertFalse(os.path.exists(path), path)
        self.assertTrue(os.path.exists(C_ENV_FILE))
        # Purge: the configuration goes; the account and the fleet's history stay.
        run(["dpkg", "-P", C_PACKAGE], env=env)
        self.assertIn(package_status(C_PACKAGE), ("", "unknown ok not-installed"))
        self.assertFalse(os.path.exists(C_ENV_FILE))
        self.assertTrue(os.path.isfile(C_DB))
        self.assertTrue(user_exists(C_ACCOUNT))

    def restore(self, account_was_there, group_was_there):
        if package_status(C_PACKAGE):
            run(["dpkg", "-P", C_PACKAGE], check=False)
        shutil.rmtree(C_STATE_DIR, True)
        if not account_was_there and user_exists(C_ACCOUNT):
            run(["userdel", C_ACCOUNT], check=False)
        if not group_was_there and group_of_name_exists(C_ACCOUNT):
            run(["groupdel", C_ACCOUNT], check=False)


if __name__ == "__main__":
    unittest.main()
