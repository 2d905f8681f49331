"""A package index of our own for the tests: small wheels built here, served on 127.0.0.1.

The index is a PEP 503 "simple" directory served by the standard library's http.server in a
thread of the test process; tests point pip at it with `index.env()` (PIP_INDEX_URL, no
cache, no other index), so the toolkit's own installer command lines run unchanged.

    index = PackageIndex(tmp_path)
    index.add("kestrun.trelis", "21.1.0")        # an empty distribution of that name
    index.add("lumora", "21.2.0", broken=True)   # a wheel pip refuses to install
    with index.serving():
        subprocess.run([...pip..., "install", "kestrun.trelis"], env=index.env())

Faults, set and cleared while the index serves (`index.fault(project, kind)`, "*" for every
project page, `index.fault(project, None)` to clear): see FAULTS.
"""
import base64
import contextlib
import functools
import hashlib
import http.server
import os
import re
import socket
import threading
import time
import zipfile
from pathlib import Path

__all__ = ["FAULTS", "PackageIndex", "build_wheel", "closed_port_url", "normalize"]

FAULTS = {
    "500": "the project page answers HTTP 500",
    "404": "the project page answers HTTP 404 (the index knows no such project)",
    "html": "the project page is an HTML page that is no simple page (no links)",
    "flaky": "the first request of each project page answers 500, later ones the page",
    "hang": "the project page never answers (pip's timeout ends the request)",
    "stall": "the first request of each project page never answers, later ones the page",
    "slow": "each wheel file of the project trickles out over about `slow_seconds`",
}


def normalize(name):
    """The project name as PEP 503 writes it in index paths."""
    return re.sub(r"[-_.]+", "-", name).lower()


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "{},sha256={},{}".format(path, digest, len(data))


def build_wheel(directory, name, version, requires=(), broken=False, files=None,
                deflated=False):
    """Write a wheel of `name` at `version` holding only its metadata; return its path.

    `broken` leaves the .dist-info folder out, which pip refuses at install time (after it
    has resolved and downloaded the wheel). `files` ({path in the wheel: text}) come before
    the metadata, as in wheels that build tools write; a path in the .dist-info folder comes
    after METADATA. `deflated` compresses the members, so that large texts stay small until
    they are unpacked.
    """
    stem = "{}-{}".format(re.sub(r"[-_.]+", "_", name), version)
    path = Path(directory) / "{}-py3-none-any.whl".format(stem)
    info = "{}.dist-info".format(stem)
    metadata = "Metadata-Version: 2.1\nName: {}\nVersion: {}\n".format(name, version)
    metadata += "".join("Requires-Dist: {}\n".format(r) for r in requires)
    given = dict(files or {})
    files = {m: text for m, text in given.items() if not m.startswith(info + "/")}
    files[info + "/METADATA"] = metadata
    files[info + "/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: kestrun-tests\n"
                              "Root-Is-Purelib: true\nTag: py3-none-any\n")
    files.update((m, text) for m, text in given.items() if m.startswith(info + "/"))
    if broken:
        files = {"placeholder.txt": "no metadata\n"}
    compression = zipfile.ZIP_DEFLATED if deflated else zipfile.ZIP_STORED
    with zipfile.ZipFile(path, "w", compression) as wheel:
        record = []
        for member, text in files.items():
            data = text.encode()
            wheel.writestr(member, data)
            record.append(_record_line(member, data))
        if not broken:
            record.append(info + "/RECORD,,")
            wheel.writestr(info + "/RECORD", "\n".join(record) + "\n")
    return path


class _Handler(http.server.SimpleHTTPRequestHandler):
    """Serves the index directory, with the faults of its PackageIndex."""

    index = None  # set per server

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = [part for part in self.path.split("?")[0].split("/") if part]
        fault = None
        if len(parts) == 2 and parts[0] == "simple":
            fault = self.index._page_fault(parts[1])
        elif len(parts) == 2 and parts[0] == "files":
            fault = self.index._file_fault(parts[1])
        if fault in ("500", "404"):
            self.send_error(int(fault))
        elif fault == "html":
            body = b"<!DOCTYPE html>\n<html><body><p>Maintenance</p></body></html>\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif fault == "hang":
            time.sleep(self.index.hang_seconds)
        elif fault == "slow":
            self._trickle(parts[1])
        else:
            super().do_GET()

    def _trickle(self, name):
        data = (self.index.files / name).read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        steps = 20
        size = max(1, -(-len(data) // steps))
        for start in range(0, len(data), size):
            self.wfile.write(data[start:start + size])
            self.wfile.flush()
            time.sleep(self.index.slow_seconds / steps)


class PackageIndex:
    """A simple index under `root`: add distributions, then serve it while pip runs."""

    def __init__(self, root):
        self.root = Path(root)
        self.files = self.root / "files"
        self.files.mkdir(parents=True, exist_ok=True)
        self._projects = {}
        self._faults = {}
        self._served = set()
        self._lock = threading.Lock()
        self._server = None
        self.url = None
        self.slow_seconds = 4.0
        self.hang_seconds = 30.0
        self.requests = []  # the paths asked for, in order

    def add(self, name, version, **wheel_options):
        """Add one wheel of `name` at `version` (see build_wheel); return its path."""
        wheel = build_wheel(self.files, name, version, **wheel_options)
        self._projects.setdefault(normalize(name), []).append(wheel.name)
        self._write_pages()
        return wheel

    def fault(self, project, kind):
        """Make `project`'s page (or, for "slow", its wheel files) fail as FAULTS[kind] says;
        "*" is every project; None clears."""
        if kind is not None and kind not in FAULTS:
            raise ValueError("unknown fault {!r}".format(kind))
        key = "*" if project == "*" else normalize(project)
        with self._lock:
            if kind is None:
                self._faults.pop(key, None)
            else:
                self._faults[key] = kind
            self._served = set()

    def _fault_of(self, project):
        return self._faults.get(project) or self._faults.get("*")

    def _page_fault(self, project):
        with self._lock:
            self.requests.append("/simple/{}/".format(project))
            fault = self._fault_of(project)
            if fault == "flaky":
                if project in self._served:
                    return None
                self._served.add(project)
                return "500"
            if fault == "stall":
                if project in self._served:
                    return None
                self._served.add(project)
                return "hang"
            return None if fault == "slow" else fault

    def _file_fault(self, name):
        with self._lock:
            self.requests.append("/files/{}".format(name))
            for project, wheels in self._projects.items():
                if name in wheels and self._fault_of(project) == "slow":
                    return "slow"
        return None

    def _write_pages(self):
        simple = self.root / "simple"
        simple.mkdir(exist_ok=True)
        links = "".join('<a href="{0}/">{0}</a>\n'.format(p) for p in sorted(self._projects))
        (simple / "index.html").write_text("<!DOCTYPE html>\n<html><body>\n{}</body></html>\n"
                                           .format(links))
        for project, wheels in self._projects.items():
            page = simple / project
            page.mkdir(exist_ok=True)
            anchors = "".join('<a href="../../files/{0}#sha256={1}">{0}</a>\n'.format(
                w, hashlib.sha256((self.files / w).read_bytes()).hexdigest()) for w in wheels)
            (page / "index.html").write_text(
                "<!DOCTYPE html>\n<html><body>\n{}</body></html>\n".format(anchors))

    def start(self):
        handler = functools.partial(type("Handler", (_Handler,), {"index": self}),
                                    directory=str(self.root))
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:{}/simple/".format(self._server.server_address[1])
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    @contextlib.contextmanager
    def serving(self):
        self.start()
        try:
            yield self
        finally:
            self.stop()

    def env(self, base=None):
        """An environment in which pip uses this index alone, with no cache."""
        return index_env(self.url, base)


def index_env(url, base=None):
    env = dict(os.environ if base is None else base)
    for name in list(env):
        if name.startswith("PIP_"):
            del env[name]
    env.update({
        "PIP_INDEX_URL": url,
        "PIP_NO_CACHE_DIR": "1",
        "PIP_DISABLE_PIP_VERSION_CHECK": "1",
        "PIP_NO_INPUT": "1",
        "PIP_RETRIES": "0",
        "PIP_CONFIG_FILE": os.devnull,
    })
    return env


def closed_port_url():
    """An index URL on 127.0.0.1 where nothing listens: pip cannot reach it."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return "http://127.0.0.1:{}/simple/".format(port)
