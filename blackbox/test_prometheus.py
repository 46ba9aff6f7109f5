"""A real Prometheus (Debian's prometheus package) scrapes the collector's
/metrics on loopback, without and with Basic auth, and the per-node series
are read back through Prometheus's own HTTP API, node IDs that need label
escaping included. One Prometheus scrapes two collectors: one open, one with
an auth file, the latter twice (the right password and a wrong one).
Prometheus runs with a generated configuration, a temporary storage
directory and a loopback listen address, and is stopped at the end."""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import BUILD_DIR, RUNNER, needs, wait_until  # noqa: E402

COLLECTOR = os.environ.get("QORVA_COLLECTOR", os.path.join(BUILD_DIR, "qorva-collector"))
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"

USER = "scraper"
PASSWORD = "s3cret pass:word"

# Node IDs whose label values need the exposition format's escaping (double
# quote, backslash, line feed), one in UTF-8, and a plain one.
NODES = {
    "web-01": 12.5,
    'rack "7" \\ east\nrow 2': 33.25,
    "节点-上海-01": 71.0,
}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(**extra):
    """The environment of every process started here: no CA overrides."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR") and not k.startswith("QORVA_")}
    env.update(extra)
    return env


def http(url, body=None, auth=None, timeout=10):
    """(status, body) of one request; errors are answers too."""
    req = urllib.request.Request(url, data=body, method="POST" if body is not None else "GET")
    if body is not None:
        req.add_header("Content-Type", "application/json")
    if auth:
        token = base64.b64encode(("%s:%s" % auth).encode()).decode()
        req.add_header("Authorization", "Basic " + token)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as answer:
            return answer.status, answer.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


def sha512_crypt(password):
    p = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                       stdout=subprocess.PIPE, check=True, env=clean_env())
    return p.stdout.strip()


class Process:
    """A child process with its output in a file, stopped by pid."""

    def __init__(self, cmd, log_path, env):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=env)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def prometheus_string(value):
    """A PromQL string literal holding value exactly."""
    return json.dumps(value, ensure_ascii=False)


@needs(os.path.isfile(PROMETHEUS), "prometheus missing (package prometheus)")
@needs(shutil.which("openssl"), "openssl missing (package openssl)")
class PrometheusScrape(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(COLLECTOR):
            raise AssertionError("the collector is not built: " + COLLECTOR)
        cls.work = tempfile.mkdtemp(prefix="qorva-prometheus-")
        # Started as root, the collector serves as qorva-collector (nobody
        # where that does not exist): that account must write the database's
        # directory.
        if os.geteuid() == 0:
            os.chmod(cls.work, 0o777)
        cls.processes = []
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in reversed(cls.processes):
            p.stop()
        shutil.rmtree(cls.work, True)

    @classmethod
    def collector(cls, name, *args):
        port = free_port()
        db = os.path.join(cls.work, name + ".db")
        p = Process(RUNNER + [COLLECTOR, "--listen", "127.0.0.1:%d" % port,
                              "--db", "sqlite:" + db] + list(args),
                    os.path.join(cls.work, name + ".log"), clean_env())
        cls.processes.append(p)
        base = "http://127.0.0.1:%d" % port

        def answering():
            try:
                return http(base + "/metrics", timeout=2)[0] in (200, 401)
            except OSError:
                return p.proc.poll() is not None
        if not wait_until(answering, 30, 0.1) or p.proc.poll() is not None:
            raise AssertionError("collector %s did not start:\n%s" % (name, p.output()))
        return base, port

    @classmethod
    def start(cls):
        users = os.path.join(cls.work, "users")
        with open(users, "w", encoding="utf-8") as f:
            f.write("%s:%s\n" % (USER, sha512_crypt(PASSWORD)))
        os.chmod(users, 0o600)
        cls.open_url, open_port = cls.collector("open")
        cls.auth_url, auth_port = cls.collector("auth", "--auth-file", users)
        auth = (USER, PASSWORD)
        for node, cpu in NODES.items():
            report = {"node_id": node, "cpu_usage": cpu, "mem_usage": 50, "disk_usage": 25,
                      "net_in": 1000, "net_out": 2000, "uptime": 86400}
            body = json.dumps(report).encode()
            for base, cred in ((cls.open_url, None), (cls.auth_url, auth)):
                status, text = http(base + "/report", body, cred)
                if status != 204:
                    raise AssertionError("report %r to %s: %d %s" % (node, base, status, text))

        # Prometheus reads the password from a file, as its documentation advises.
        password_file = os.path.join(cls.work, "password")
        wrong_file = os.path.join(cls.work, "wrong")
        for path, value in ((password_file, PASSWORD), (wrong_file, "not the password")):
            with open(path, "w", encoding="utf-8") as f:
                f.write(value)
        # The generated configuration; JSON is YAML.
        config = {
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s",
                       "evaluation_interval": "1s"},
            "scrape_configs": [
                {"job_name": "open",
                 "static_configs": [{"targets": ["127.0.0.1:%d" % open_port]}]},
                {"job_name": "auth",
                 "basic_auth": {"username": USER, "password_file": password_file},
                 "static_configs": [{"targets": ["127.0.0.1:%d" % auth_port]}]},
                {"job_name": "wrong",
                 "basic_auth": {"username": USER, "password_file": wrong_file},
                 "static_configs": [{"targets": ["127.0.0.1:%d" % auth_port]}]},
            ],
        }
        config_path = os.path.join(cls.work, "prometheus.yml")
        with open(config_path, "w", encoding="utf-8") as f:
            json.dump(config, f)
        port = free_port()
        cls.prometheus = "http://127.0.0.1:%d" % port
        p = Process([PROMETHEUS, "--config.file=" + config_path,
                     "--storage.tsdb.path=" + os.path.join(cls.work, "data"),
                     "--web.listen-address=127.0.0.1:%d" % port],
                    os.path.join(cls.work, "prometheus.log"), clean_env())
        cls.processes.append(p)

        def ready():
            try:
                return http(cls.prometheus + "/-/ready", timeout=2)[0] == 200
            except OSError:
                return p.proc.poll() is not None
        if not wait_until(ready, 60, 0.2) or p.proc.poll() is not None:
            raise AssertionError("prometheus did not start:\n" + p.output())

        # Every job scraped at least once (up has a sample for each).
        def scraped():
            result = cls.query("up")
            return len(result) == 3 and result
        if not wait_until(scraped, 60, 0.5):
            raise AssertionError("no scrape of every job within 60 s: %r\n%s"
                                 % (cls.query("up"), p.output()))

    @classmethod
    def query(cls, promql):
        url = cls.prometheus + "/api/v1/query?" + urllib.parse.urlencode({"query": promql})
        status, text = http(url)
        if status != 200:
            raise AssertionError("query %s: %d %s" % (promql, status, text))
        answer = json.loads(text)
        if answer.get("status") != "success":
            raise AssertionError("query %s: %s" % (promql, text))
        return answer["data"]["result"]

    def targets(self):
        status, text = http(self.prometheus + "/api/v1/targets")
        self.assertEqual(status, 200, text)
        return {t["labels"]["job"]: t for t in json.loads(text)["data"]["activeTargets"]}

    def test_scrapes_succeed_only_with_the_password(self):
        targets = self.targets()
        for job in ("open", "auth"):
            with self.subTest(job=job):
                self.assertEqual(targets[job]["health"], "up", targets[job])
                self.assertEqual(targets[job]["lastError"], "")
        self.assertEqual(targets["wrong"]["health"], "down", targets["wrong"])
        self.assertIn("401", targets["wrong"]["lastError"])
        up = {r["metric"]["job"]: r["value"][1] for r in self.query("up")}
        self.assertEqual(up, {"open": "1", "auth": "1", "wrong": "0"})

    def test_each_node_read_back_through_prometheus(self):
        for job in ("open", "auth"):
            for node, cpu in NODES.items():
                with self.subTest(job=job, node=node):
                    result = self.query('qorva_node_cpu_usage_percent{job="%s",node_id=%s}'
                                        % (job, prometheus_string(node)))
                    self.assertEqual(len(result), 1, result)
                    # The label came back exactly as posted: the exposition
                    # escaped it, Prometheus unescaped it.
                    self.assertEqual(result[0]["metric"]["node_id"], node)
                    self.assertEqual(float(result[0]["value"][1]), cpu)
            with self.subTest(job=job, metric="every node"):
                names = {r["metric"]["node_id"]
                         for r in self.query('qorva_node_cpu_usage_percent{job="%s"}' % job)}
                self.assertEqual(names, set(NODES))

    def test_every_node_metric_present(self):
        want = {"qorva_node_up": 1, "qorva_node_cpu_usage_percent": None,
                "qorva_node_mem_usage_percent": 50, "qorva_node_disk_usage_percent": 25,
                "qorva_node_net_in_bytes_per_second": 1000,
                "qorva_node_net_out_bytes_per_second": 2000,
                "qorva_node_uptime_seconds": 86400}
        node = 'rack "7" \\ east\nrow 2'
        for name, value in want.items():
            with self.subTest(metric=name):
                result = self.query('%s{job="open",node_id=%s}' % (name, prometheus_string(node)))
                self.assertEqual(len(result), 1, result)
                if value is not None:
                    self.assertEqual(float(result[0]["value"][1]), value)

    def test_good_jobs_stay_up_across_scrapes(self):
        # A malformed exposition shows as a failed scrape: health down with
        # the parser's message. Both good jobs stayed up over several scrapes.
        time.sleep(2.5)
        targets = self.targets()
        for job in ("open", "auth"):
            self.assertEqual(targets[job]["lastError"], "", targets[job])
        series = self.query('count_over_time(up{job="open"}[1m])')
        self.assertGreaterEqual(float(series[0]["value"][1]), 2)


if __name__ == "__main__":
    unittest.main()
