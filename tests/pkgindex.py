"""A package index of our own for the tests: small wheels built here, served on 127.0.0.1.

The index is a PEP 503 "simple" directory served by the standard library's http.server in a
thread of the test process; tests point pip at it with `index.env()` (PIP_INDEX_URL, no
cache, no other index), so the toolkit's own installer command lines run unchanged.

    index = PackageIndex(tmp_path)
    index.add("kestrun.trelis", "21.1.0")        # an empty distribution of that name
    index.add("lumora", "21.2.0", broken=True)   # a wheel pip refuses to install
    with index.serving():
        subprocess.run([...pip..., "install", "kestrun.trelis"], env=index.env())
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
import zipfile
from pathlib import Path

__all__ = ["PackageIndex", "build_wheel", "closed_port_url", "normalize"]


def normalize(name):
    """The project name as PEP 503 writes it in index paths."""
    return re.sub(r"[-_.]+", "-", name).lower()


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "{},sha256={},{}".format(path, digest, len(data))


def build_wheel(directory, name, version, requires=(), broken=False):
    """Write a wheel of `name` at `version` holding only its metadata; return its path.

    `broken` leaves the .dist-info folder out, which pip refuses at install time (after it
    has resolved and downloaded the wheel).
    """
    stem = "{}-{}".format(re.sub(r"[-_.]+", "_", name), version)
    path = Path(directory) / "{}-py3-none-any.whl".format(stem)
    info = "{}.dist-info".format(stem)
    metadata = "Metadata-Version: 2.1\nName: {}\nVersion: {}\n".format(name, version)
    metadata += "".join("Requires-Dist: {}\n".format(r) for r in requires)
    files = {
        info + "/METADATA": metadata,
        info + "/WHEEL": "Wheel-Version: 1.0\nGenerator: kestrun-tests\nRoot-Is-Purelib: true\n"
                         "Tag: py3-none-any\n",
    }
    if broken:
        files = {"placeholder.txt": "no metadata\n"}
    with zipfile.ZipFile(path, "w") as wheel:
        record = []
        for member, text in files.items():
            data = text.encode()
            wheel.writestr(member, data)
            record.append(_record_line(member, data))
        if not broken:
            record.append(info + "/RECORD,,")
            wheel.writestr(info + "/RECORD", "\n".join(record) + "\n")
    return path


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class PackageIndex:
    """A simple index under `root`: add distributions, then serve it while pip runs."""

    def __init__(self, root):
        self.root = Path(root)
        self.files = self.root / "files"
        self.files.mkdir(parents=True, exist_ok=True)
        self._projects = {}
        self._server = None
        self.url = None

    def add(self, name, version, **wheel_options):
        """Add one wheel of `name` at `version` (see build_wheel); return its path."""
        wheel = build_wheel(self.files, name, version, **wheel_options)
        self._projects.setdefault(normalize(name), []).append(wheel.name)
        self._write_pages()
        return wheel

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
        handler = functools.partial(_QuietHandler, directory=str(self.root))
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
