#!/usr/bin/env python3
"""End-to-end tests of the vnhttp tool: the built program against nginx, curl, tinyproxy
and small scripted loopback peers, and against itself over https with a throwaway
authority made by the openssl command line. Every peer runs in a private temporary
directory on a port the kernel picked; every wait is bounded.

    python3 vnhttp_e2e_test.py --vnhttp build/tools/vnhttp \
        [GetTest|ExitTest|ServeTest|PostTest|TlsTest|ListenTest|CodingsTest|ParallelTest]

Peers listen on loopback (127.0.0.1, ::1); ListenTest also reaches `vnhttp serve` on this
machine's own non-loopback addresses, to see that it is not listening there by default.
"""
import argparse
import base64
import gzip
import hashlib
import http.server
import os
import random
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib

VNHTTP = None
STEP_TIMEOUT = 60  # seconds any one program run may take
SANITIZER = re.compile(r"ERROR: (Address|Leak|Undefined)Sanitizer|WARNING: ThreadSanitizer|"
                       r"runtime error:")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)  # a program starting up has no event to wait for
    return False


def md5_of(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


def world_readable(path):
    """nginx workers run as an unprivileged user when the tests run as root."""
    os.chmod(path, 0o755)


def vnhttp(*args, timeout=STEP_TIMEOUT, **kwargs):
    proc = subprocess.run([VNHTTP, *args], capture_output=True, timeout=timeout, **kwargs)
    err = proc.stderr.decode("utf-8", "replace")
    if SANITIZER.search(err):
        raise AssertionError("sanitizer report from vnhttp %s:\n%s" % (args, err))
    return proc


def curl(*args):
    return subprocess.run(["curl", "-s", "--max-time", "10", *args], capture_output=True,
                          timeout=STEP_TIMEOUT)


NGINX_CONF = """
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 128; }}
http {{
    log_format t '$status "$request" range=$http_range test=$http_x_vnhttp_test';
    access_log {d}/access.log t;
    client_body_temp_path {d}/body; proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fcgi; uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;
    server {{
        listen 127.0.0.1:{p};
        root {r};
        location = /forbidden {{ return 403; }}
        location = /busy {{ return 503; }}
        location = /auth {{ return 401; }}
    }}
}}
"""


def start_listening(launch, name):
    """Runs launch(port) on a free port until the program listens there (another process
    may take the port between the check and the bind); returns (process, port)."""
    for attempt in range(5):
        port = free_port()
        proc = launch(port)
        if wait_for_port(port, proc):
            return proc, port
        os.killpg(proc.pid, signal.SIGKILL)  # nginx's workers too
        proc.wait(timeout=10)
    raise RuntimeError("%s did not start" % name)


class Nginx:
    """nginx with one worker serving root on a free loopback port; with the default
    configuration the access log records status, request, Range and the X-Vnhttp-Test
    header."""

    def __init__(self, root, template=NGINX_CONF):
        self.dir = tempfile.mkdtemp(prefix="vnhttp-nginx-")
        world_readable(self.dir)

        def launch(port):
            with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
                f.write(template.format(d=self.dir, p=port, r=root))
            return subprocess.Popen(
                ["nginx", "-e", os.path.join(self.dir, "error.log"), "-p", self.dir, "-c",
                 os.path.join(self.dir, "nginx.conf"), "-g", "daemon off;"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.proc, self.port = start_listening(launch, "nginx")

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def access_log(self):
        with open(os.path.join(self.dir, "access.log")) as f:
            return f.read()

    def stop(self):
        """Stops nginx and removes its private directory."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


class ScriptedPeer(threading.Thread):
    """Accepts connections on a free port of a loopback address (127.0.0.1 or ::1) and runs
    script(conn, stop_event) for each, on this thread, one after the other."""

    def __init__(self, script, host="127.0.0.1"):
        super().__init__(daemon=True)
        self.script = script
        self.stop_event = threading.Event()
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.bind((host, 0))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.start()

    def run(self):
        while not self.stop_event.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(10)
                try:
                    self.script(conn, self.stop_event)
                except OSError:
                    pass

    def url(self, path="/x"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.stop_event.set()
        self.join(timeout=10)
        self.sock.close()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def serve_paced(body, first, pieces, gap, hold):
    """Answers 200 with body: the first `first` bytes at once, the rest in `pieces` pieces
    `gap` seconds apart; with hold, stops after `first` and keeps the connection open."""
    def script(conn, stop):
        read_head(conn)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body))
        conn.sendall(body[:first])
        if hold:
            stop.wait(STEP_TIMEOUT)
            return
        rest = body[first:]
        step = (len(rest) + pieces - 1) // pieces
        for i in range(0, len(rest), step):
            if stop.wait(gap):
                return
            conn.sendall(rest[i:i + step])
    return script


class VnhttpCase(unittest.TestCase):
    """A private directory per class; `nginx`, when a class starts one, is stopped with it.
    `sanitized`: vnhttp is a sanitizer build (slower; time bounds allow for it)."""
    nginx = None

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vnhttp-test-")
        world_readable(cls.tmp)
        cls.sanitized = re.search(r"asan|tsan", VNHTTP) is not None

    @classmethod
    def tearDownClass(cls):
        if cls.nginx is not None:
            cls.nginx.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    @classmethod
    def put_files(cls, directory, files):
        """Writes each (name, bytes) of files into directory, readable by nginx's workers."""
        for name, data in files:
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(directory, name), 0o644)


class GetTest(VnhttpCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.www = os.path.join(cls.tmp, "www")
        os.mkdir(cls.www)
        world_readable(cls.www)
        cls.big = os.urandom(3 * 1024 * 1024 + 123)
        cls.put_files(cls.www, (("big.bin", cls.big), ("small.txt", b"small body\n")))
        cls.nginx = Nginx(cls.www)

    def test_download_to_file_stdout_and_remote_name(self):
        out = self.path("dl.bin")
        proc = vnhttp("get", "-H", "X-Vnhttp-Test: forty two", self.nginx.url("/big.bin"), "-o", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn('"GET /big.bin HTTP/1.1" range=- test=forty two', self.nginx.access_log())
        # The library's MD5 agrees with Python's.
        small = os.path.join(self.www, "small.txt")
        proc = vnhttp("md5", out, small)
        self.assertEqual(proc.stdout.decode().split(),
                         [hashlib.md5(self.big).hexdigest(), out,
                          hashlib.md5(b"small body\n").hexdigest(), small], proc.stderr)
        proc = vnhttp("get", self.nginx.url("/small.txt"))
        self.assertEqual((proc.returncode, proc.stdout), (0, b"small body\n"), proc.stderr)
        workdir = self.path("cwd")
        os.mkdir(workdir)
        proc = vnhttp("get", "-O", self.nginx.url("/small.txt?x=1"), cwd=workdir)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(os.listdir(workdir), ["small.txt"])

    def test_interrupted_download_resumes_with_range(self):
        # A server that sends the first 2 MiB and then falls silent; Ctrl-C stops vnhttp
        # there, and -c fetches the rest from nginx with a Range request.
        cut = 2 * 1024 * 1024
        peer = ScriptedPeer(serve_paced(self.big, cut, 1, 0, hold=True))
        out = self.path("resumed.bin")
        try:
            proc = subprocess.Popen([VNHTTP, "get", peer.url(), "-o", out],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # The first plain progress line (after 2 s) shows the cut has arrived.
            ready, _, _ = select.select([proc.stderr], [], [], STEP_TIMEOUT)
            first = proc.stderr.readline() if ready else b""
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=STEP_TIMEOUT)
        finally:
            peer.close()
        self.assertIn(b"2.0 MiB / 3.0 MiB", first)
        self.assertEqual(proc.returncode, 130, err)
        self.assertIn(b"interrupted", err)
        self.assertIsNone(SANITIZER.search(err.decode("utf-8", "replace")))
        kept = os.path.getsize(out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.big[:kept])
        proc = vnhttp("get", "-c", self.nginx.url("/big.bin"), "-o", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(md5_of(out), hashlib.md5(self.big).hexdigest())
        self.assertIn('206 "GET /big.bin HTTP/1.1" range=bytes=%d-' % kept, self.nginx.access_log())
        # Without -c the file is replaced, not appended to.
        proc = vnhttp("get", self.nginx.url("/small.txt"), "-o", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"small body\n")

    def test_progress_off_a_terminal(self):
        # 600 KiB paced over about 3.2 s: a plain progress line every 2 s, no redraws.
        body = os.urandom(600 * 1024)
        peer = ScriptedPeer(serve_paced(body, 64 * 1024, 16, 0.2, hold=False))
        try:
            proc = vnhttp("get", peer.url(), "-o", self.path("paced.bin"))
            quiet = vnhttp("get", "-s", peer.url(), "-o", self.path("paced2.bin"))
        finally:
            peer.close()
        err = proc.stderr.decode()
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn("\r", err)
        lines = err.splitlines()
        self.assertRegex(lines[0], r"^vnhttp: +\d+% \S+ \S+ / 600\.0 KiB  \S+ \S+/s  \d+:\d\d left$")
        self.assertRegex(lines[-1], r"^vnhttp: done, 600\.0 KiB in \d+\.\d\d s \(\S+ \S+/s\)$")
        self.assertEqual((quiet.returncode, quiet.stderr), (0, b""))
        self.assertEqual(md5_of(self.path("paced2.bin")), hashlib.md5(body).hexdigest())

    def test_through_tinyproxy(self):
        conf = self.path("tinyproxy.conf")

        def launch(port):
            with open(conf, "w") as f:
                f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 5\n"
                        "Allow 127.0.0.1\nLogLevel Error\n" % port)
            return subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        proxy, port = start_listening(launch, "tinyproxy")
        try:
            out = self.path("proxied.bin")
            proc = vnhttp("get", "--proxy", "http://127.0.0.1:%d" % port,
                          self.nginx.url("/big.bin"), "-o", out)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(md5_of(out), hashlib.md5(self.big).hexdigest())
        finally:
            proxy.terminate()
            proxy.wait(timeout=10)


class ExitTest(VnhttpCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.nginx = Nginx(cls.tmp)

    def test_status_and_cause_per_outcome(self):
        os.mkdir(self.path("out"))
        with open(self.path("served.txt"), "w") as f:
            f.write("served\n")
        closed = free_port()  # nobody listens there any more
        silent = ScriptedPeer(lambda conn, stop: stop.wait(STEP_TIMEOUT))
        try:
            cases = [
                (["get", self.nginx.url("/missing"), "-o", self.path("out/missing")], 7,
                 "not found (HTTP 404)"),
                (["get", self.nginx.url("/forbidden")], 2, "HTTP 403"),
                (["get", self.nginx.url("/auth")], 3, "unauthorized (HTTP 401"),
                (["get", self.nginx.url("/busy")], 8, "service unavailable"),
                (["get", "http://127.0.0.1:%d/x" % closed], 5, "could not connect"),
                (["get", "--timeout", "1", silent.url()], 6, "time-out"),
                (["get", "ftp://127.0.0.1/x"], 10, "only http:// and https://"),
                (["get", "https://user:secret@127.0.0.1/x"], 10, "without user:password@"),
                (["get", "not a url"], 10, "not a URL"),
                (["get", "-o", self.path("no/such/dir/x"), self.nginx.url("/served.txt")], 4,
                 "writing " + self.path("no/such/dir/x") + " failed"),
                (["post", "--file", self.path("missing"), self.nginx.url("/")], 10,
                 "cannot read"),
                (["get", "--timeout", "x", self.nginx.url("/")], 64, "--timeout"),
                (["get", "-c", self.nginx.url("/")], 64, "-c needs"),
                (["frobnicate"], 64, "usage"),
            ]
            for args, status, cause in cases:
                with self.subTest(args=args):
                    started = time.monotonic()
                    proc = vnhttp(*args)
                    err = proc.stderr.decode()
                    self.assertEqual(proc.returncode, status, err)
                    self.assertIn(cause, err)
                    self.assertLess(time.monotonic() - started, 15)
            self.assertEqual(os.listdir(self.path("out")), [])  # no empty file left behind
            # A file that exists is touched only by a body for it: a refused connection, an
            # error answer or a time-out leave it as it was.
            keep = self.path("out/keep.txt")
            with open(keep, "w") as f:
                f.write("precious")
            for url, extra in ((self.nginx.url("/missing"), ()), (self.nginx.url("/busy"), ()),
                               ("http://127.0.0.1:%d/x" % closed, ()),
                               (silent.url(), ("--timeout", "1"))):
                with self.subTest(url=url):
                    self.assertNotEqual(vnhttp("get", *extra, "-o", keep, url).returncode, 0)
                    with open(keep) as f:
                        self.assertEqual(f.read(), "precious")
        finally:
            silent.close()

    def test_help_and_version(self):
        for command in ("get", "post", "serve"):
            proc = vnhttp(command, "--help")
            self.assertEqual(proc.returncode, 0)
            self.assertIn(b"usage: vnhttp " + command.encode(), proc.stdout)
        get_help = vnhttp("get", "--help").stdout
        for text in (b"130  interrupted", b"11  TLS failed", b"--cacert FILE", b"--pin sha256//",
                     b"-k, --insecure"):
            self.assertIn(text, get_help)
        self.assertIn(b"--cert FILE", vnhttp("serve", "--help").stdout)
        self.assertRegex(vnhttp("--version").stdout.decode(), r"^vnhttp \d+\.\d+\.\d+")


class Server:
    """A running `vnhttp serve`, its URL and its log file."""

    def __init__(self, root, *options):
        self.log_path = root.rstrip("/") + ".log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([VNHTTP, "serve", root, "--port", "0", *options],
                                     stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        match = re.search(r"https?://([0-9.]+|\[[0-9a-f:]+\]):(\d+)/", line)
        if not match:
            self.stop()
            raise RuntimeError("vnhttp serve did not start: %r" % line)
        self.base = match.group(0)[:-1]
        self.port = int(match.group(2))
        self.line = line

    def url(self, path):
        return self.base + path

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, pattern, timeout=10):
        """The log once a line matches pattern (a regular expression). The server writes its
        lines in batches, a fraction of a second after the first, and tells nobody outside
        the process when it has: the file is read again until the line is there."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log_text()
            if re.search(pattern, log) or time.monotonic() > deadline:
                return log
            time.sleep(0.02)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        status = self.proc.wait(timeout=STEP_TIMEOUT)
        self.proc.stdout.close()
        self.log.close()
        return status


class ServeTest(VnhttpCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = os.path.join(cls.tmp, "root")
        os.makedirs(os.path.join(cls.root, "sub dir"))
        cls.data = os.urandom(200000)
        with open(os.path.join(cls.root, "data.bin"), "wb") as f:
            f.write(cls.data)
        with open(os.path.join(cls.root, "sub dir", "a&b<c>.txt"), "w") as f:
            f.write("inner\n")
        # Sentinels outside the served directory: a file whose text must never be served
        # and a FIFO that an open() for reading would block on.
        cls.sentinel = "SENTINEL-%d" % os.getpid()
        with open(os.path.join(cls.tmp, "secret.txt"), "w") as f:
            f.write(cls.sentinel)
        cls.fifo = os.path.join(cls.tmp, "fifo")
        os.mkfifo(cls.fifo)
        os.symlink("../secret.txt", os.path.join(cls.root, "out"))
        os.symlink(cls.tmp, os.path.join(cls.root, "updir"))
        os.symlink("../fifo", os.path.join(cls.root, "outfifo"))
        cls.server = Server(cls.root, "--upload")

    @classmethod
    def tearDownClass(cls):
        status = cls.server.stop()
        log = cls.server.log_text()
        super().tearDownClass()
        assert status == 0 and "vnhttp: stopped" in log, (status, log)
        assert not SANITIZER.search(log), log

    def get(self, path, *args):
        proc = curl("--path-as-is", "-o", "-", "-w", "\n%{http_code}", *args,
                    self.server.url(path))
        body, _, code = proc.stdout.rpartition(b"\n")
        return int(code or 0), body

    def test_files_directories_and_ranges(self):
        self.assertEqual(self.get("/data.bin"), (200, self.data))
        self.assertEqual(self.get("/data.bin", "-r", "150000-"), (206, self.data[150000:]))
        self.assertEqual(self.get("/sub%20dir/a%26b%3Cc%3E.txt"), (200, b"inner\n"))
        code, listing = self.get("/")
        self.assertEqual(code, 200)
        self.assertIn(b'<a href="/sub%20dir/">sub dir/</a>', listing)
        self.assertIn(b'<a href="/data.bin">data.bin</a>', listing)
        code, listing = self.get("/sub%20dir/")
        self.assertIn(b'<a href="/sub%20dir/a%26b%3Cc%3E.txt">a&amp;b&lt;c&gt;.txt</a>', listing)
        for path, args, status in (("/missing", (), 404), ("/data.bin", ("-X", "PUT"), 404),
                                   ("/data.bin", ("-r", "300000-"), 416)):
            self.assertEqual(self.get(path, *args)[0], status, (path, args))
        line = r'127\.0\.0\.1:\d+ "GET /data\.bin HTTP/1\.1" 206 50000 \d+\.\d{3}s \S+'
        self.assertRegex(self.server.wait_log(line), line)

    def test_escapes_are_refused_and_never_opened(self):
        for path in ("/../secret.txt", "/%2e%2e/secret.txt", "/sub%20dir/..%2f..%2fsecret.txt",
                     "/%2Fetc%2Fpasswd", "//etc/passwd", "/sub%20dir/%5c..%5c..%5csecret.txt",
                     "/out", "/updir/secret.txt", "/outfifo", "/updir/fifo"):
            with self.subTest(path=path):
                code, body = self.get(path)
                self.assertEqual(code, 403)
                self.assertNotIn(self.sentinel.encode(), body)
        # Nobody holds the FIFO open for reading: opening its write end without blocking
        # fails with ENXIO exactly then.
        with self.assertRaises(OSError) as raised:
            os.close(os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK))
        self.assertEqual(raised.exception.errno, 6)  # ENXIO

    def test_upload_names_are_sanitised_and_never_clobber(self):
        src = self.path("upload-src.bin")
        payload = os.urandom(70000)
        with open(src, "wb") as f:
            f.write(payload)
        for sent, stored in (("../../escape.bin", "escape.bin"), ("..\\..\\escape.bin", "escape-1.bin"),
                             (".hidden", "hidden"), ("data.bin", "data-1.bin"),
                             ('"we;ird name.bin"', "we_ird name.bin")):
            with self.subTest(sent=sent):
                proc = curl("-F", "file=@%s;filename=%s" % (src, sent), self.server.url("/"))
                self.assertEqual(proc.stdout.decode(), "stored %s\n" % stored)
                with open(os.path.join(self.root, stored), "rb") as f:
                    self.assertEqual(f.read(), payload)
        self.assertEqual(self.get("/data.bin"), (200, self.data))  # not overwritten
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "escape.bin")))
        self.assertEqual([n for n in os.listdir(self.root) if n.startswith(".")], [])

    def test_head_requests_and_log_escaping(self):
        proc = curl("-I", self.server.url("/data.bin"))
        self.assertRegex(proc.stdout, rb"^HTTP/1\.1 200 ")
        self.assertIn(b"Content-Length: 200000\r\n", proc.stdout)
        self.assertTrue(proc.stdout.endswith(b"\r\n\r\n"), proc.stdout)  # no body
        # A quote reaches the log escaped; control bytes never get past the library, which
        # refuses the request before the tool sees it.
        for target, status in ((b'/a"b', b"404"), (b"/\x1b[2J", b"400")):
            with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
                s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 " + status), target)
        log = self.server.wait_log(r'"GET /a\\x22b HTTP/1\.1" 404')
        self.assertRegex(log, r'"HEAD /data\.bin HTTP/1\.1" 200 0 ')
        self.assertIn('"GET /a\\x22b HTTP/1.1" 404', log)
        self.assertNotIn("\x1b", log)

    def test_small_files_whole_ranged_and_kept_alive(self):
        """Files around the size that leaves in one send with its head: the bytes, the
        Content-Length and the Content-Range are right on both sides of it, and a kept
        connection goes on after each."""
        sizes = (1, 1000, 16383, 16384, 16385, 70000)
        blobs = {}
        for size in sizes:
            blobs[size] = os.urandom(size)
            with open(os.path.join(self.root, "s%d.bin" % size), "wb") as f:
                f.write(blobs[size])
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s, \
                s.makefile("rb") as conn:
            for size in sizes:
                for first, last in ((None, None), (0, 0), (size - 1, None), (size // 2, size - 1)):
                    with self.subTest(size=size, first=first, last=last):
                        rng = b""
                        if first is not None:
                            rng = b"Range: bytes=%d-%s\r\n" % (
                                first, b"" if last is None else b"%d" % last)
                        s.sendall(b"GET /s%d.bin HTTP/1.1\r\nHost: x\r\n%s\r\n" % (size, rng))
                        status = conn.readline()
                        fields = {}
                        for raw in iter(conn.readline, b"\r\n"):
                            name, _, value = raw.decode().partition(":")
                            fields[name.strip().lower()] = value.strip()
                        body = conn.read(int(fields["content-length"]))
                        start = 0 if first is None else first
                        end = size - 1 if first is None or last is None else last
                        whole = start == 0 and end == size - 1
                        self.assertTrue(status.startswith(b"HTTP/1.1 200" if whole
                                                          else b"HTTP/1.1 206"), status)
                        self.assertEqual(body, blobs[size][start:end + 1])
                        if not whole:
                            self.assertEqual(fields["content-range"],
                                             "bytes %d-%d/%d" % (start, end, size))
                        self.assertNotIn("close", fields.get("connection", "").lower())

    def test_log_lines_batched_whole_in_order_and_kept_at_exit(self):
        """More lines than one batch holds, pipelined on one connection so that their order is
        known, then a stop at once: every line is in the log, whole and in order, and the
        stop line comes last."""
        root = self.path("burst")
        os.mkdir(root)
        with open(os.path.join(root, "t.txt"), "w") as f:
            f.write("t\n")
        server = Server(root)
        count = 1500
        pad = "p" * 60
        try:
            requests = b"".join(b"GET /t.txt?n=%d&%s HTTP/1.1\r\nHost: x\r\n%s\r\n"
                                % (i, pad.encode(), b"Connection: close\r\n" if i == count - 1
                                   else b"") for i in range(count))
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                s.sendall(requests)
                answers = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answers += chunk
            self.assertEqual(answers.count(b"HTTP/1.1 200 "), count)
        finally:
            self.assertEqual(server.stop(), 0)
        lines = server.log_text().splitlines()
        self.assertEqual(lines[-1], "vnhttp: stopped")
        self.assertEqual(len(lines), count + 1, lines[:3])
        for i, line in enumerate(lines[:count]):
            self.assertRegex(line, r'^127\.0\.0\.1:\d+ "GET /t\.txt\?n=%d&%s HTTP/1\.1" 200 2 '
                             r'\d+\.\d{3}s (-|\d+ B/s|\d+\.\d+ [KMGT]iB/s)$' % (i, pad))

    def test_transfer_ending_while_stopping_is_logged(self):
        """A download still going when the stop comes is let finish; its line, written while
        the server stops, is in the log before the stop line."""
        root = self.path("stopping")
        os.mkdir(root)
        size = 32 * 1024 * 1024
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(b"b" * size)
        with open(os.path.join(root, "t.txt"), "w") as f:
            f.write("t\n")
        server = Server(root)
        try:
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
                answer = read_head(s)
                server.proc.send_signal(signal.SIGINT)
                # The stop has begun once a new request is no longer served (the server tells
                # nothing else); the download meanwhile waits in the socket buffers.
                deadline = time.monotonic() + 10
                while curl(server.url("/t.txt")).stdout == b"t\n" and time.monotonic() < deadline:
                    time.sleep(0.02)
                # The rest, until the server closes as it ends.
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    answer += chunk
        finally:
            status = server.stop()
        self.assertEqual(status, 0)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:100])
        self.assertEqual(len(answer) - answer.index(b"\r\n\r\n") - 4, size)
        lines = server.log_text().splitlines()
        self.assertEqual(lines[-1], "vnhttp: stopped")
        self.assertIn('"GET /big.bin HTTP/1.1" 200 %d ' % size, "\n".join(lines))

    def test_forms_store_exactly_their_first_part(self):
        src = self.path("form-src.bin")
        payload = os.urandom(50000) + b"\r\n--" + os.urandom(100)
        with open(src, "wb") as f:
            f.write(payload)
        long_field = "v" * 150
        for extra in ((), ("-F", "a=1", "-F", "b=2"), ("-F", "long=" + long_field)):
            with self.subTest(extra=extra):
                proc = curl("-F", "file=@%s;filename=form.bin" % src, *extra, self.server.url("/"))
                stored = proc.stdout.decode().split(" ", 1)[1].strip()
                with open(os.path.join(self.root, stored), "rb") as f:
                    self.assertEqual(f.read(), payload)
        # A field first: the first part is no file, and nothing is stored.
        before = sorted(os.listdir(self.root))
        proc = curl("-w", "\n%{http_code}", "-F", "a=1", "-F", "file=@" + src, self.server.url("/"))
        self.assertTrue(proc.stdout.endswith(b"\n400"), proc.stdout)
        self.assertEqual(sorted(os.listdir(self.root)), before)


class PostTest(VnhttpCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()

        class Echo(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                answer = b"%s|%s|" % (self.headers.get("Content-Type", "-").encode(), body)
                self.send_response(200)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        cls.echo = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
        threading.Thread(target=cls.echo.serve_forever, daemon=True).start()
        cls.echo_url = "http://127.0.0.1:%d/echo" % cls.echo.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.echo.shutdown()
        cls.echo.server_close()
        super().tearDownClass()

    def test_plain_and_form_bodies(self):
        src = self.path("body.bin")
        with open(src, "wb") as f:
            f.write(b"file\x00bytes")
        proc = vnhttp("post", "--data", "a=1&b=2", self.echo_url)
        self.assertEqual(proc.stdout, b"application/x-www-form-urlencoded|a=1&b=2|", proc.stderr)
        proc = vnhttp("post", "--file", src, "-H", "Content-Type: text/x-test", self.echo_url)
        self.assertEqual(proc.stdout, b"text/x-test|file\x00bytes|", proc.stderr)
        proc = vnhttp("post", "-F", "who=me", "-F", "up=@" + src, self.echo_url)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        ctype, body = proc.stdout.split(b"|", 1)
        boundary = ctype.split(b"boundary=")[1]
        self.assertIn(b'name="who"\r\n\r\nme\r\n', body)
        self.assertIn(b'name="up"; filename="body.bin"', body)
        self.assertTrue(body.endswith(b"file\x00bytes\r\n--" + boundary + b"--\r\n\r\n|"), body)

    def test_upload_to_serve_read_back_by_curl(self):
        root = self.path("store")
        os.mkdir(root)
        src = self.path("upload.bin")
        payload = os.urandom(1024 * 1024 + 7)
        with open(src, "wb") as f:
            f.write(payload)
        server = Server(root, "--upload")
        try:
            for stored in ("upload.bin", "upload-1.bin"):
                proc = vnhttp("post", "-F", "file=@" + src, server.url("/"))
                self.assertEqual((proc.returncode, proc.stdout.decode()), (0, "stored %s\n" % stored),
                                 proc.stderr)
                back = curl("-o", "-", server.url("/" + stored))
                self.assertEqual(hashlib.md5(back.stdout).hexdigest(), hashlib.md5(payload).hexdigest())
            # A form whose first part is not the file cannot be stored.
            proc = vnhttp("post", "-F", "a=b", "-F", "file=@" + src, server.url("/"))
            self.assertEqual(proc.returncode, 2, proc.stderr)
            self.assertIn(b"HTTP 400", proc.stderr)
        finally:
            self.assertEqual(server.stop(), 0)
        self.assertIn('"POST / HTTP/1.1" 200 %d ' % len(payload), server.log_text())


def own_addresses():
    """This machine's addresses outside loopback (IPv6 link-local ones left out, as they need
    an interface named with them): (first IPv4 or None, first IPv6 or None)."""
    words = subprocess.run(["hostname", "-I"], capture_output=True,
                           timeout=STEP_TIMEOUT).stdout.decode().split()
    ipv4 = [a for a in words if re.match(r"^\d+\.\d+\.\d+\.\d+$", a) and not a.startswith("127.")]
    ipv6 = [a for a in words if ":" in a and not a.lower().startswith("fe80:") and a != "::1"]
    return (ipv4[0] if ipv4 else None), (ipv6[0] if ipv6 else None)


def url_host(address):
    return "[%s]" % address if ":" in address else address


def socks5_answering(conn, stop):
    """A SOCKS5 proxy that answers the request itself: the body names the destination it was
    asked for, as a name ("name HOST:PORT") or an address ("ipv4 A:PORT", "ipv6 A:PORT")."""
    def take(n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise OSError("the client went away")
            data += chunk
        return data
    _, methods = take(2)
    take(methods)
    conn.sendall(b"\x05\x00")  # no authentication
    _, _, _, kind = take(4)
    if kind == 1:
        target = "ipv4 " + socket.inet_ntop(socket.AF_INET, take(4))
    elif kind == 4:
        target = "ipv6 " + socket.inet_ntop(socket.AF_INET6, take(16))
    else:
        target = "name " + take(take(1)[0]).decode()
    target += ":%d" % int.from_bytes(take(2), "big")
    conn.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
    read_head(conn)
    body = target.encode()
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                 % (len(body), body))


class ListenTest(VnhttpCase):
    """Where `vnhttp serve` listens (loopback of both families by default, --bind, --bind-any)
    and the client's IPv6 pieces: bracketed URLs, --resolve, SOCKS5 with names resolved by
    the proxy (socks5h) or here (socks5), an IPv6 proxy address."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
        except OSError:
            raise unittest.SkipTest("no IPv6 loopback (::1) on this machine")
        cls.root = os.path.join(cls.tmp, "root")
        os.mkdir(cls.root)
        with open(os.path.join(cls.root, "hello.txt"), "w") as f:
            f.write("hello\n")
        cls.ipv4, cls.ipv6 = own_addresses()
        for family, address in (("IPv4", cls.ipv4), ("IPv6", cls.ipv6)):
            if address is None:
                print("note: no non-loopback %s address on this machine: its rows are skipped"
                      % family, file=sys.stderr)

    def fetch(self, host, port, *args):
        """curl's exit status and, when it got an answer, the HTTP status and body."""
        proc = curl("-g", "-o", "-", "-w", "\n%{http_code}", *args,
                    "http://%s:%d/hello.txt" % (url_host(host), port))
        body, _, code = proc.stdout.rpartition(b"\n")
        return proc.returncode, int(code or 0), body

    def check_reach(self, server, rows):
        """rows: (address, expected HTTP status or None for a refused connection, curl
        options); an address of None (the machine has none of that family) is skipped."""
        for address, status, args in rows:
            if address is None:
                continue
            with self.subTest(address=address, args=args):
                code, got, body = self.fetch(address, server.port, *args)
                if status is None:
                    self.assertEqual((code, got), (7, 0), "connection not refused")
                else:
                    self.assertEqual((code, got), (0, status), body)
                    if status == 200:
                        self.assertEqual(body, b"hello\n")

    def test_serve_listens_on_loopback_by_default(self):
        server = Server(self.root)
        try:
            self.assertIn("loopback only", server.line)
            self.assertIn("at http://127.0.0.1:%d/" % server.port, server.line)
            rows = [("127.0.0.1", 200, ()), ("::1", 200, ()), (self.ipv4, None, ()),
                    (self.ipv6, None, ())]
            if self.ipv4:
                # Loopback reached from another address of this machine: no loopback peer.
                rows.append(("127.0.0.1", 403, ("--interface", self.ipv4)))
            self.check_reach(server, rows)
        finally:
            self.assertEqual(server.stop(), 0)
        log = server.log_text()
        self.assertRegex(log, r'127\.0\.0\.1:\d+ "GET /hello\.txt HTTP/1\.1" 200 6 ')
        self.assertRegex(log, r'\[::1\]:\d+ "GET /hello\.txt HTTP/1\.1" 200 6 ')

    def test_bind_any_answers_every_address(self):
        server = Server(self.root, "--bind-any")
        try:
            self.assertIn("all addresses", server.line)
            self.check_reach(server, [("127.0.0.1", 200, ()), ("::1", 200, ()),
                                      (self.ipv4, 200, ()), (self.ipv6, 200, ())])
        finally:
            self.assertEqual(server.stop(), 0)

    def test_bind_one_address(self):
        cases = [  # --bind values, host the printed URL names, (address, status) rows
            (["::1"], "[::1]", [("::1", 200), ("127.0.0.1", None), (self.ipv4, None)]),
            (["[::1]"], "[::1]", [("::1", 200), ("127.0.0.1", None)]),
            (["127.0.0.1"], "127.0.0.1", [("127.0.0.1", 200), ("::1", None)]),
            (["::1", "127.0.0.1"], "127.0.0.1", [("::1", 200), ("127.0.0.1", 200),
                                                  (self.ipv6, None)]),
        ]
        if self.ipv4:
            # An address outside loopback that the user chose: its peers are answered.
            cases.append(([self.ipv4], self.ipv4, [(self.ipv4, 200), ("127.0.0.1", None)]))
        for binds, host, rows in cases:
            with self.subTest(bind=binds):
                options = [o for b in binds for o in ("--bind", b)]
                server = Server(self.root, *options)
                try:
                    self.assertIn("://%s:%d/" % (host, server.port), server.line)
                    self.check_reach(server, [(a, status, ()) for a, status in rows])
                finally:
                    self.assertEqual(server.stop(), 0)

    def test_serve_refuses_bad_binds(self):
        cases = [  # serve options, exit status, what standard error names
            (["--bind", "localhost"], 64, "--bind needs a numeric"),
            (["--bind", "127.0.0.1,::1"], 64, "--bind needs a numeric"),
            (["--bind", "::1", "--bind-any"], 64, "exclude each other"),
            (["--bind", "203.0.113.9"], 1, "203.0.113.9"),  # not this machine's
        ]
        for options, status, cause in cases:
            with self.subTest(options=options):
                proc = vnhttp("serve", self.root, "--port", "0", *options)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertIn(cause, proc.stderr.decode())
                self.assertEqual(proc.stdout, b"")

    def test_get_bracketed_urls_and_resolve(self):
        server = Server(self.root, "--bind", "::1")
        made_up = "vnhttp-made-up.invalid"
        try:
            rows = [  # get arguments, exit status, standard output or a cause on stderr
                (["http://[::1]:%d/hello.txt" % server.port], 0, b"hello\n"),
                (["http://[0:0::1]:%d/hello.txt" % server.port], 0, b"hello\n"),
                (["--resolve", "%s:%d:::1" % (made_up, server.port),
                  "http://%s:%d/hello.txt" % (made_up, server.port)], 0, b"hello\n"),
                (["--resolve", "%s:%d:[::1]" % (made_up, server.port),
                  "http://%s:%d/hello.txt" % (made_up, server.port)], 0, b"hello\n"),
                # The first address refuses (nobody on 127.0.0.1 there), the next one answers.
                (["--resolve", "%s:%d:127.0.0.1,::1" % (made_up, server.port),
                  "http://%s:%d/hello.txt" % (made_up, server.port)], 0, b"hello\n"),
                (["http://127.0.0.1:%d/hello.txt" % server.port], 5, "could not connect"),
                (["http://[::1/x"], 10, "not an IPv6 address in [brackets]"),
                (["http://[example.com]/x"], 10, "not an IPv6 address in [brackets]"),
                (["http://[::1]x/"], 10, "not an IPv6 address in [brackets]"),
                (["http://::1:80/x"], 10, "an IPv6 address goes in [brackets]"),
                (["--resolve", "nonsense", "http://[::1]:1/"], 64, "--resolve needs"),
                (["--resolve", "h:80", "http://[::1]:1/"], 64, "--resolve needs"),
                (["--resolve", "h:x:127.0.0.1", "http://[::1]:1/"], 64, "--resolve needs"),
                (["--resolve", "h:80:not-an-address", "http://[::1]:1/"], 64, "--resolve needs"),
                (["--resolve", "h:80:127.0.0.1,", "http://[::1]:1/"], 64, "--resolve needs"),
                (["--proxy", "socks5h://[::1]", "http://[::1]:1/"], 64, "proxy needs a port"),
                (["--proxy", "socks4://127.0.0.1:1", "http://[::1]:1/"], 64, "socks5h"),
            ]
            for args, status, expected in rows:
                with self.subTest(args=args):
                    proc = vnhttp("get", "-s", "--timeout", "5", *args)
                    self.assertEqual(proc.returncode, status, proc.stderr)
                    if status == 0:
                        self.assertEqual(proc.stdout, expected)
                    else:
                        self.assertIn(expected, proc.stderr.decode())
        finally:
            self.assertEqual(server.stop(), 0)
        self.assertRegex(server.log_text(), r'\[::1\]:\d+ "GET /hello\.txt HTTP/1\.1" 200 6 ')

    def test_socks5_names_resolved_by_the_proxy_or_here(self):
        peers = [ScriptedPeer(socks5_answering, host) for host in ("127.0.0.1", "::1")]
        name = "vnhttp-made-up.invalid"
        try:
            v4, v6 = peers[0].port, peers[1].port
            rows = [  # proxy, more get arguments, URL, the destination the proxy was given
                ("socks5h://127.0.0.1:%d" % v4, [], "http://%s:81/x" % name,
                 "name %s:81" % name),
                ("socks5h://[::1]:%d" % v6, [], "http://%s:81/x" % name, "name %s:81" % name),
                ("socks5://127.0.0.1:%d" % v4, [], "http://127.0.0.1:81/x", "ipv4 127.0.0.1:81"),
                ("socks5://[::1]:%d" % v6, [], "http://[::1]:81/x", "ipv6 ::1:81"),
                # socks5: the name is resolved here (through --resolve), the proxy gets the
                # address.
                ("socks5://127.0.0.1:%d" % v4, ["--resolve", "%s:81:127.0.0.2" % name],
                 "http://%s:81/x" % name, "ipv4 127.0.0.2:81"),
            ]
            for proxy, extra, url, target in rows:
                with self.subTest(proxy=proxy, url=url):
                    proc = vnhttp("get", "-s", "--timeout", "5", "--proxy", proxy, *extra, url)
                    self.assertEqual((proc.returncode, proc.stdout.decode()), (0, target),
                                     proc.stderr)
        finally:
            for peer in peers:
                peer.close()


def openssl(*args, cwd):
    proc = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, timeout=STEP_TIMEOUT)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed:\n%s" % (" ".join(args), proc.stderr.decode()))
    return proc.stdout


def make_pki(directory, good_names="DNS:localhost,IP:127.0.0.1"):
    """A throwaway authority and two leaves it signed (P-256 keys), as PEM files in
    directory: "good" for good_names, "other" for other.invalid only, and a
    key of nobody's. Returns the paths and the curl-style pins of the good and the stray
    key."""
    os.makedirs(directory)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
            "/CN=vnhttp test authority", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    for serial, (name, names) in enumerate((("good", good_names),
                                            ("other", "DNS:other.invalid")), start=2):
        with open(os.path.join(directory, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % names)
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name,
                cwd=directory)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-set_serial", str(serial), "-days", "2", "-extfile", name + ".ext",
                "-out", name + ".pem", cwd=directory)
        # What a server presents: its own certificate, then the authority's.
        with open(os.path.join(directory, name + ".chain"), "wb") as out:
            for pem in (name + ".pem", "ca.pem"):
                with open(os.path.join(directory, pem), "rb") as f:
                    out.write(f.read())
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
            "stray.key", cwd=directory)
    # The authority also as a directory of certificates under their hash names.
    os.mkdir(os.path.join(directory, "cadir"))
    shutil.copy(os.path.join(directory, "ca.pem"), os.path.join(directory, "cadir"))
    openssl("rehash", "cadir", cwd=directory)

    def pin(key):
        spki = openssl("pkey", "-in", key, "-pubout", "-outform", "DER", cwd=directory)
        return "sha256//" + base64.b64encode(hashlib.sha256(spki).digest()).decode()

    def path(name):
        return os.path.join(directory, name)
    return {"ca": path("ca.pem"), "cadir": path("cadir"), "chain": path("good.chain"),
            "key": path("good.key"),
            "other_chain": path("other.chain"), "other_key": path("other.key"),
            "pin": pin("good.key"), "stray_pin": pin("stray.key")}


class TlsTest(VnhttpCase):
    """vnhttp get and post against vnhttp serve --cert/--key: the authority made here is
    trusted only when named with --cacert."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pki = make_pki(os.path.join(cls.tmp, "pki"))
        cls.root = os.path.join(cls.tmp, "root")
        os.mkdir(cls.root)
        cls.data = os.urandom(700 * 1024 + 5)
        other_root = os.path.join(cls.tmp, "other")
        os.mkdir(other_root)
        for directory in (cls.root, other_root):
            with open(os.path.join(directory, "data.bin"), "wb") as f:
                f.write(cls.data)
        cls.server = Server(cls.root, "--upload", "--cert", cls.pki["chain"], "--key",
                            cls.pki["key"])
        # The same authority, but a certificate for another name.
        cls.other = Server(other_root, "--cert", cls.pki["other_chain"], "--key",
                           cls.pki["other_key"])

    @classmethod
    def tearDownClass(cls):
        results = [(server.stop(), server.log_text()) for server in (cls.server, cls.other)]
        super().tearDownClass()
        for status, log in results:
            assert status == 0 and "vnhttp: stopped" in log, (status, log)
            assert not SANITIZER.search(log), log

    def test_serve_announces_https(self):
        self.assertRegex(self.server.line, r"^Serving .* at https://127\.0\.0\.1:\d+/ ")

    def test_get_verifies_the_certificate(self):
        pki = self.pki
        here = "https://127.0.0.1:%d/data.bin" % self.server.port
        by_name = "https://localhost:%d/data.bin" % self.server.port
        elsewhere = "https://127.0.0.1:%d/data.bin" % self.other.port
        cases = [  # URL, options, exit status, what standard error names
            (here, ["--cacert", pki["ca"]], 0, ""),
            (by_name, ["--cacert", pki["ca"]], 0, ""),
            (here, [], 11, "TLS failed: the server's certificate is from an unknown authority"),
            (here, ["-k"], 0, ""),
            (here, ["--insecure"], 0, ""),
            (elsewhere, ["--cacert", pki["ca"]], 11, "certificate is not for this host"),
            (elsewhere, ["-k"], 0, ""),
            (here, ["--cacert", pki["ca"], "--pin", pki["pin"]], 0, ""),
            (here, ["-k", "--pin", pki["pin"]], 0, ""),
            (here, ["--cacert", pki["ca"], "--pin", pki["stray_pin"], "--pin", pki["pin"]], 0, ""),
            (here, ["--cacert", pki["ca"], "--pin", pki["stray_pin"] + ";" + pki["pin"]], 0, ""),
            (here, ["--cacert", pki["ca"], "--pin", pki["stray_pin"]], 11,
             "public key matches no --pin"),
            (here, ["-k", "--pin", pki["stray_pin"]], 11, "public key matches no --pin"),
            (here, ["--cacert", pki["ca"], "--pin", "sha256//not-base64"], 64, "--pin needs"),
            (here, ["--cacert", pki["ca"], "--pin", "md5//" + pki["pin"][8:]], 64, "--pin needs"),
            (here, ["--cacert", pki["ca"], "--pin", ""], 64, "--pin needs"),
            (here, ["--cacert", pki["ca"], "--pin", pki["pin"] + ";"], 64, "--pin needs"),
            (here, ["--cacert", self.path("missing.pem")], 64, "--cacert"),
            (here, ["--capath", pki["cadir"]], 0, ""),
            (here, ["--capath", pki["ca"]], 64, "--capath: not a readable directory"),
        ]
        for number, (url, options, status, cause) in enumerate(cases):
            with self.subTest(url=url, options=options):
                out = self.path("got-%d.bin" % number)
                proc = vnhttp("get", "-s", *options, url, "-o", out)
                err = proc.stderr.decode()
                self.assertEqual(proc.returncode, status, err)
                self.assertIn(cause, err)
                if status == 0:
                    with open(out, "rb") as f:
                        self.assertTrue(f.read() == self.data, "the copy differs")
                else:
                    self.assertFalse(os.path.exists(out))
        # To standard output as well.
        proc = vnhttp("get", "-s", "--cacert", pki["ca"], here)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout == self.data, "the body differs")

    def test_post_uploads_over_https(self):
        src = self.path("up.bin")
        payload = os.urandom(300 * 1024)
        with open(src, "wb") as f:
            f.write(payload)
        proc = vnhttp("post", "--cacert", self.pki["ca"], "-F", "file=@" + src,
                      self.server.url("/"))
        self.assertEqual((proc.returncode, proc.stdout), (0, b"stored up.bin\n"), proc.stderr)
        with open(os.path.join(self.root, "up.bin"), "rb") as f:
            self.assertTrue(f.read() == payload, "the stored file differs")
        proc = vnhttp("post", "-F", "file=@" + src, self.server.url("/"))
        self.assertEqual(proc.returncode, 11, proc.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "up-1.bin")))

    def test_serve_needs_cert_and_key_together(self):
        pki = self.pki
        missing = self.path("missing.pem")
        cases = [  # serve options, exit status, what standard error names
            (["--cert", pki["chain"]], 64, "--cert and --key go together"),
            (["--key", pki["key"]], 64, "--cert and --key go together"),
            (["--cert", pki["chain"], "--key", ""], 64, "need file names"),
            (["--cert", missing, "--key", pki["key"]], 1, "cannot read " + missing),
            (["--cert", pki["key"], "--key", pki["key"]], 1, "not a PEM certificate chain"),
            (["--cert", pki["chain"], "--key", pki["other_key"]], 1, "not a PEM certificate"),
        ]
        for options, status, cause in cases:
            with self.subTest(options=options):
                proc = vnhttp("serve", self.root, "--port", "0", *options)
                err = proc.stderr.decode()
                self.assertEqual(proc.returncode, status, err)
                self.assertIn(cause, err)
                self.assertEqual(proc.stdout, b"")

CODINGS_NGINX_CONF = """
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 128; }}
http {{
    log_format c '$status "$request" body=$body_bytes_sent ae="$http_accept_encoding" '
                 'range=$http_range';
    access_log {d}/access.log c;
    client_body_temp_path {d}/body; proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fcgi; uwsgi_temp_path {d}/uwsgi; scgi_temp_path {d}/scgi;
    gzip on;
    gzip_types text/plain application/octet-stream;
    gzip_min_length 0;
    client_max_body_size 64m;
    server {{
        listen 127.0.0.1:{p};
        root {r};
        location /dav/ {{
            dav_methods PUT DELETE;
            create_full_put_path on;
            dav_access user:rw group:rw all:r;
        }}
    }}
}}
"""


def log_lines(size, seed):
    """About size bytes of log-like text: increasing times, a few dozen peers, varying sizes
    and durations. It compresses some five to eight times, as real logs do, not a thousand
    times as repeated bytes would."""
    rnd = random.Random(seed)
    paths = ["/api/v2/messages", "/api/v2/presence", "/api/v1/roster", "/files/chunk",
             "/api/v2/sessions", "/status"]
    words = ["session opened", "message queued", "peer went away", "retrying after reset",
             "file chunk stored", "presence update", "roster synced"]
    peers = ["10.0.%d.%d" % (rnd.randint(0, 3), rnd.randint(1, 254)) for _ in range(40)]
    out, n, t = [], 0, 1714521600.0
    while n < size:
        t += rnd.expovariate(50)
        tm = time.gmtime(t)
        line = ("%04d-%02d-%02d %02d:%02d:%02d.%03d INFO [worker-%d] %s %s status=%d "
                "peer=%s bytes=%d took=%dms %s\n" % (
                    tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    int(t * 1000) % 1000, rnd.randint(1, 8), rnd.choice(("GET", "POST")),
                    rnd.choice(paths), rnd.choice((200, 200, 200, 204, 304, 404)),
                    rnd.choice(peers), rnd.randint(0, 99999), rnd.randint(0, 999),
                    rnd.choice(words))).encode()
        out.append(line)
        n += len(line)
    return b"".join(out)


class Origin:
    """A scripted HTTP/1.1 origin (Python's http.server, a thread per connection) on a free
    loopback port, https with tls=(chain, key). routes maps the first path segment ("/echo"
    for "/echo/sub/x?a=b") to route(request) -> (status, [(name, value)...], body), where
    request has .method, .path, .headers and .body; a body given as a list of pieces goes
    out chunked. Any method is accepted."""

    def __init__(self, routes, tls=None):
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def __getattr__(self, name):
                if name.startswith("do_"):
                    return self.answer
                raise AttributeError(name)

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.body = self.rfile.read(length) if length else b""
                self.method = self.command
                key = "/" + self.path.split("?", 1)[0].split("/")[1]
                status, headers, body = routes[key](self)
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                if isinstance(body, list):
                    self.send_header("Transfer-Encoding", "chunked")
                elif status != 204:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command == "HEAD":
                    return
                if isinstance(body, list):
                    for piece in body:
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # a client that gives up on an answer (as it should on a bad one)

        self.server = Server(("127.0.0.1", 0), Handler)
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.scheme = "https" if tls else "http"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path, host="127.0.0.1"):
        return "%s://%s:%d%s" % (self.scheme, host, self.port, path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def echo_request(request):
    """The method, the Content-Type and the body of the request, as the answer body."""
    return 200, [], b"%s|%s|%s" % (request.method.encode(),
                                  request.headers.get("Content-Type", "-").encode(),
                                  request.body)


def query_of(request):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(request.path).query)


def cookie_list(line):
    """The cookies of a Cookie line, in order: "a=1; b=2" -> ["a=1", "b=2"]."""
    if isinstance(line, bytes):
        line = line.decode()
    return [c.strip() for c in line.split(";") if c.strip()]


def elapsed(fn):
    started = time.monotonic()
    result = fn()
    return time.monotonic() - started, result


class CodingsTest(VnhttpCase):
    """get and post beyond plain GET: --compressed against nginx's gzip and scripted origins
    (deflate, chunked, corrupt, cut short, unasked codings, a bomb), -X with any method
    against nginx's DAV module and an echoing origin, cookies with curl as the reference
    (each reading the other's cookie file), and --limit-rate both ways, timed."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.www = os.path.join(cls.tmp, "www")
        os.makedirs(os.path.join(cls.www, "dav"))
        world_readable(cls.www)
        os.chmod(os.path.join(cls.www, "dav"), 0o777)  # nginx's workers store PUTs there
        cls.text = log_lines(2 * 1024 * 1024, seed=7)
        cls.noise = os.urandom(256 * 1024)  # gzip makes it larger, not smaller
        cls.big = os.urandom(3 * 1024 * 1024)
        cls.put_files(cls.www, (("text.txt", cls.text), ("noise.bin", cls.noise),
                                ("big.bin", cls.big)))
        cls.nginx = Nginx(cls.www, CODINGS_NGINX_CONF)

    def log_line(self, request):
        """The access-log line of request ("GET /text.txt?c=1"; each test asks for its own
        URL), once nginx has written it: it logs a request after the answer's last byte, so
        possibly after the client has finished."""
        deadline = time.monotonic() + 10
        while True:
            for line in self.nginx.access_log().splitlines():
                if '"%s HTTP/1.1"' % request in line:
                    return line
            if time.monotonic() > deadline:
                self.fail("nginx logged no %s" % request)
            time.sleep(0.05)  # nginx tells nobody when it has written its log

    def wire_bytes(self, request):
        return int(re.search(r" body=(\d+) ", self.log_line(request)).group(1))

    # ---- content codings ----

    def test_compressed_get_decodes_what_nginx_gzips(self):
        out = self.path("text.out")
        proc = vnhttp("get", "--compressed", self.nginx.url("/text.txt?c=1"), "-o", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(out, "rb") as f:
            self.assertTrue(f.read() == self.text, "the decoded copy differs")
        line = self.log_line("GET /text.txt?c=1")
        self.assertIn('ae="gzip, deflate"', line)
        wire = self.wire_bytes("GET /text.txt?c=1")
        self.assertLess(wire, len(self.text) // 3, line)  # it did come compressed
        # The summary names both figures.
        self.assertRegex(proc.stderr.decode().splitlines()[-1],
                         r"^vnhttp: done, 2\.0 MiB in \d+\.\d\d s \(\S+ \S+/s\), "
                         r"\d+\.\d KiB on the wire$")
        # To standard output, and as curl decodes it.
        proc = vnhttp("get", "-s", "--compressed", self.nginx.url("/text.txt"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        theirs = curl("--compressed", "-o", "-", self.nginx.url("/text.txt"))
        self.assertTrue(theirs.stdout == self.text, "curl's copy differs")
        self.assertTrue(proc.stdout == theirs.stdout, "vnhttp's copy differs from curl's")
        # Bytes that do not compress: the wire carries more than the file.
        proc = vnhttp("get", "-s", "--compressed", self.nginx.url("/noise.bin?c=1"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(proc.stdout == self.noise, "the decoded noise differs")
        self.assertGreater(self.wire_bytes("GET /noise.bin?c=1"), len(self.noise))

    def test_without_compressed_nothing_is_asked_or_decoded(self):
        out = self.path("plain.out")
        proc = vnhttp("get", self.nginx.url("/text.txt?c=0"), "-o", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(out, "rb") as f:
            self.assertTrue(f.read() == self.text, "the copy differs")
        line = self.log_line("GET /text.txt?c=0")
        self.assertIn('ae="-"', line)
        self.assertEqual(self.wire_bytes("GET /text.txt?c=0"), len(self.text), line)
        self.assertNotIn("on the wire", proc.stderr.decode())

    def test_compressed_resume_starts_afresh(self):
        # Coded bytes cannot be appended to decoded ones: whatever the file held, it ends up
        # as the whole text, never as its start followed by another copy or a coded tail.
        out = self.path("resume.out")
        for held in (self.text[:1000], b"x" * 5000, self.text + b"tail"):
            with self.subTest(held=len(held)):
                with open(out, "wb") as f:
                    f.write(held)
                proc = vnhttp("get", "-s", "-c", "--compressed", self.nginx.url("/text.txt"),
                              "-o", out)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                with open(out, "rb") as f:
                    self.assertTrue(f.read() == self.text, "the resumed copy differs")

    def test_codings_from_a_scripted_origin(self):
        body = log_lines(300 * 1024, seed=11)
        gz = gzip.compress(body)
        bomb = gzip.compress(b"\0" * (160 * 1024 * 1024), compresslevel=9)
        raw = zlib.compressobj(9, zlib.DEFLATED, -15)
        raw_deflate = raw.compress(body) + raw.flush()
        routes = {
            "/gzip": lambda r: (200, [("Content-Encoding", "gzip")], gz),
            "/deflate": lambda r: (200, [("Content-Encoding", "deflate")], zlib.compress(body)),
            "/chunked": lambda r: (200, [("Content-Encoding", "gzip")],
                                   [gz[i:i + 1000] for i in range(0, len(gz), 1000)]),
            "/identity": lambda r: (200, [], body),
            "/corrupt": lambda r: (200, [("Content-Encoding", "gzip")],
                                   gz[:100] + bytes(b ^ 0x5A for b in gz[100:200]) + gz[200:]),
            "/cut": lambda r: (200, [("Content-Encoding", "gzip")], gz[:len(gz) // 2]),
            "/trailing": lambda r: (200, [("Content-Encoding", "gzip")], gz + b"junk" * 10),
            "/br": lambda r: (200, [("Content-Encoding", "br")], b"\x1b\x03\x00\xf8" * 10),
            "/bomb": lambda r: (200, [("Content-Encoding", "gzip")], bomb),
            "/raw": lambda r: (200, [("Content-Encoding", "deflate")], raw_deflate),
            "/members": lambda r: (200, [("Content-Encoding", "gzip")], gz + gz),
            "/upper": lambda r: (200, [("Content-Encoding", "GZIP")], gz),
            "/x-gzip": lambda r: (200, [("Content-Encoding", "x-gzip")], gz),
        }
        origin = Origin(routes)
        try:
            rows = [  # path, exit status with --compressed, what standard output holds
                ("/gzip", 0, body),
                ("/deflate", 0, body),
                ("/chunked", 0, body),
                ("/identity", 0, body),  # asked for, not given: stored as it came
                ("/raw", 0, body),  # deflate without its zlib wrapper, as some servers send it
                ("/members", 0, body + body),  # two gzip members: both, as gzip -d does
                ("/upper", 0, body),  # codings are named without regard to case
                ("/x-gzip", 0, body),
                ("/corrupt", 2, None),
                ("/cut", 2, None),
                ("/trailing", 2, None),
                ("/br", 2, None),  # a coding not asked for
                ("/bomb", 4, None),  # inflates past what memory may hold
            ]
            for path, status, expected in rows:
                with self.subTest(path=path):
                    proc = vnhttp("get", "-s", "--compressed", "--timeout", "10",
                                  origin.url(path))
                    self.assertEqual(proc.returncode, status, proc.stderr)
                    if expected is not None:
                        self.assertTrue(proc.stdout == expected, "the decoded body differs")
            # The same failures into a file leave no file behind.
            for path in ("/corrupt", "/cut", "/br"):
                with self.subTest(path=path, to="file"):
                    out = self.path("failed%s.out" % path.replace("/", "-"))
                    proc = vnhttp("get", "-s", "--compressed", origin.url(path), "-o", out)
                    self.assertEqual(proc.returncode, 2, proc.stderr)
            # Unasked, a coded body is stored as the server sent it.
            proc = vnhttp("get", "-s", origin.url("/gzip"))
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertTrue(proc.stdout == gz, "the coded body was changed")
            # curl's verdicts on the same answers, for the record of where they agree.
            theirs = curl("--compressed", "-o", "-", origin.url("/deflate"))
            self.assertTrue(theirs.stdout == body, "curl decodes deflate otherwise")
        finally:
            origin.close()

    # ---- any method ----

    def test_methods_against_nginx_dav(self):
        src = self.path("put-src.bin")
        payload = os.urandom(2 * 1024 * 1024 + 7)
        with open(src, "wb") as f:
            f.write(payload)
        dav = os.path.join(self.www, "dav")
        stored = os.path.join(dav, "a", "b", "up.bin")
        url = self.nginx.url("/dav/a/b/up.bin")
        proc = vnhttp("get", "-s", "-X", "PUT", "--file", src, url)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(stored, "rb") as f:
            self.assertTrue(f.read() == payload, "the stored file differs")
        self.assertRegex(self.log_line("PUT /dav/a/b/up.bin"), r"^201 ")
        # Replacing it (204) with a short text body.
        proc = vnhttp("get", "-s", "-X", "PUT", "--data", "short text", url + "?again")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), b"short text")
        self.assertRegex(self.log_line("PUT /dav/a/b/up.bin?again"), r"^204 ")
        # post keeps its body conventions under -X.
        proc = vnhttp("post", "-s", "-X", "PUT", "--file", src, self.nginx.url("/dav/p.bin"))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(os.path.join(dav, "p.bin"), "rb") as f:
            self.assertTrue(f.read() == payload, "post -X PUT stored otherwise")
        # HEAD: the answer announces a length it does not carry; nothing is printed, and
        # nothing is waited for.
        took, proc = elapsed(lambda: vnhttp("get", "-s", "--timeout", "5", "-X", "HEAD",
                                            self.nginx.url("/text.txt")))
        self.assertEqual((proc.returncode, proc.stdout), (0, b""), proc.stderr)
        self.assertLess(took, 4)
        self.assertRegex(self.log_line("HEAD /text.txt"), r"^200 ")
        # -X GET into a file that holds more: replaced, not resumed or appended to.
        out = self.path("longer.out")
        with open(out, "wb") as f:
            f.write(b"y" * (len(payload) + 100))
        proc = vnhttp("get", "-s", "-X", "GET", self.nginx.url("/dav/p.bin"), "-o", out)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(out, "rb") as f:
            self.assertTrue(f.read() == payload, "-X GET did not replace the file")
        self.assertRegex(self.log_line("GET /dav/p.bin"), r" range=-$")
        # DELETE, then it is gone: 404 is exit status 7, for GET and DELETE alike.
        proc = vnhttp("get", "-s", "-X", "DELETE", url)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertFalse(os.path.exists(stored))
        for args in ((url,), ("-X", "DELETE", url)):
            with self.subTest(args=args):
                proc = vnhttp("get", "-s", *args)
                self.assertEqual(proc.returncode, 7, proc.stderr)
                self.assertIn(b"not found (HTTP 404)", proc.stderr)

    def test_methods_against_an_echoing_origin(self):
        src = self.path("patch-src.bin")
        with open(src, "wb") as f:
            f.write(b"file\x00bytes\r\n")
        origin = Origin({
            "/echo": echo_request,
            "/created": lambda r: (201, [], b"made " + r.body),
            "/empty": lambda r: (204, [], b""),
            "/broken": lambda r: (500, [], b"oops"),
            "/see": lambda r: (303, [("Location", "/echo")], b""),
            "/temp": lambda r: (307, [("Location", "/echo")], b""),
        })
        try:
            rows = [  # vnhttp arguments before the URL, path, exit status, standard output
                (["get", "-X", "PATCH", "--data", "a=1&b=2"], "/echo", 0,
                 b"PATCH|application/x-www-form-urlencoded|a=1&b=2"),
                (["get", "-X", "PATCH", "--file", src, "-H", "Content-Type: text/x-diff"],
                 "/echo", 0, b"PATCH|text/x-diff|file\x00bytes\r\n"),
                (["get", "-X", "OPTIONS"], "/echo", 0, b"OPTIONS|-|"),
                (["get", "-X", "FROB.1", "--data", "x"], "/echo", 0,
                 b"FROB.1|application/x-www-form-urlencoded|x"),
                (["get", "-X", "delete"], "/echo", 0, b"delete|-|"),  # methods are case-sensitive
                (["post", "-X", "PUT", "--data", "p"], "/echo", 0,
                 b"PUT|application/x-www-form-urlencoded|p"),
                (["get", "-X", "PUT", "--data", "c"], "/created", 0, b"made c"),
                (["get", "-X", "DELETE"], "/empty", 0, b""),
                (["get", "-X", "PUT", "--data", "c"], "/broken", 2, b"oops"),
                # 303: the redirected request is a GET without the body; 307 keeps both.
                (["get", "-X", "PUT", "--data", "abc"], "/see", 0, b"GET|-|"),
                (["get", "-X", "PUT", "--data", "abc"], "/temp", 0,
                 b"PUT|application/x-www-form-urlencoded|abc"),
            ]
            for args, path, status, expected in rows:
                with self.subTest(args=args, path=path):
                    proc = vnhttp(args[0], "-s", *args[1:], origin.url(path))
                    self.assertEqual(proc.returncode, status, proc.stderr)
                    if status == 0:
                        self.assertEqual(proc.stdout, expected)
        finally:
            origin.close()

    def test_method_command_lines_refused(self):
        url = self.nginx.url("/text.txt")
        rows = [  # arguments, exit status, what standard error names
            (["get", "-X", "GET /x", url], 64, "-X needs a method"),
            (["get", "-X", "GET\r\nX-Evil: 1", url], 64, "-X needs a method"),
            (["get", "-X", "", url], 64, "-X needs a method"),
            (["get", "--data", "x", url], 64, "need -X"),
            (["get", "--file", "/etc/hostname", url], 64, "need -X"),
            (["get", "-X", "PUT", "--data", "x", "--file", "/etc/hostname", url], 64,
             "exclude each other"),
            (["get", "-X", "GET", "-c", "-o", self.path("c.out"), url], 64, "-c resumes"),
            (["post", "-X", "PUT", "-F", "a=b", url], 64, "not -F"),
            (["get", "-X", "PUT", "--file", self.path("missing"), url], 10, "cannot read"),
        ]
        for args, status, cause in rows:
            with self.subTest(args=args):
                proc = vnhttp(*args)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertIn(cause, proc.stderr.decode())
        self.assertNotIn("X-Evil", self.nginx.access_log())  # nothing reached nginx at all

    # ---- cookies ----

    COOKIE_HOSTS = ("www.cookies.test", "other.cookies.test", "cookies.test", "elsewhere.test",
                    "www.example.co.uk")

    def cookie_origins(self):
        """The cookie-setting origin over http and https (a certificate for its names):
        /set/a and /set/b set and change cookies, /set/secure sets a Secure one, /redirect
        sets two on a 302 to ?to=URL, /fail sets one on a 404; every answer's body is the
        Cookie line the request carried."""
        def sent(r):
            return r.headers.get("Cookie", "").encode()
        phases = {
            "a": ["host=1; Path=/", "dom=2; Domain=cookies.test; Path=/",
                  "sub=3; Path=/echo/sub", "age=4; Max-Age=3600; Path=/",
                  "old=5; Max-Age=3600; Path=/", "ho=8; HttpOnly; Path=/", "dflt=0",
                  "evil=10; Domain=elsewhere.test; Path=/",  # not this host's: refused
                  "past=11; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/"],
            "b": ["old=gone; Max-Age=0; Path=/", "age=44; Max-Age=3600; Path=/"],
            "secure": ["sec=7; Secure; Path=/"],
        }

        def set_phase(r):
            phase = r.path.split("?")[0].split("/")[2]
            return 200, [("Set-Cookie", c) for c in phases.get(phase, [])], sent(r)

        def redirect(r):
            return 302, [("Set-Cookie", "r=1; Path=/"),
                         ("Set-Cookie", "rd=2; Domain=cookies.test; Path=/"),
                         ("Location", query_of(r)["to"][0])], b""
        suffixes = [("Set-Cookie", c) for c in ("listed=1; Domain=co.uk; Path=/",
                                                "site=2; Domain=example.co.uk; Path=/",
                                                "unlisted=3; Domain=test; Path=/")]
        routes = {"/set": set_phase, "/echo": lambda r: (200, [], sent(r)),
                  "/suffixes": lambda r: (200, suffixes, b""),
                  "/redirect": redirect,
                  "/fail": lambda r: (404, [("Set-Cookie", "f=1; Path=/")], sent(r))}
        plain = Origin(routes)
        secure = Origin(routes, tls=(self.pki["chain"], self.pki["key"]))
        resolve = []
        for host in self.COOKIE_HOSTS:
            for origin in (plain, secure):
                resolve += ["--resolve", "%s:%d:127.0.0.1" % (host, origin.port)]
        return plain, secure, resolve + ["--cacert", self.pki["ca"]]

    @classmethod
    def pki_for_cookies(cls):
        if not hasattr(cls, "pki"):
            cls.pki = make_pki(os.path.join(cls.tmp, "pki"),
                               good_names="DNS:www.cookies.test,DNS:other.cookies.test")
        return cls.pki

    def probes(self, plain, secure):
        """Request URLs, the cookies a store filled by /set/a, /set/b and /set/secure sends
        to each, and the one that comes first by its longer path (None: no such one; cookies
        of one path length come in the order they were made, which a file does not keep)."""
        base = ["host=1", "dom=2", "age=44", "ho=8"]
        www = "www.cookies.test"
        return [
            (plain.url("/echo", www), base, None),
            (plain.url("/echo/sub/x", www), ["sub=3"] + base, "sub=3"),
            (plain.url("/set/probe", www), ["dflt=0"] + base, "dflt=0"),
            (secure.url("/echo", www), base + ["sec=7"], None),
            (plain.url("/echo", "other.cookies.test"), ["dom=2"], None),
            (plain.url("/echo", "cookies.test"), ["dom=2"], None),
            (plain.url("/echo", "elsewhere.test"), [], None),
        ]

    def vnhttp_sends(self, jar, url, extra):
        """The Cookie line vnhttp sends to url from a copy of the cookie file jar."""
        copy = self.path("jar-probe.txt")
        shutil.copy(jar, copy)
        proc = vnhttp("get", "-s", "--cookie-jar", copy, *extra, url)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return cookie_list(proc.stdout)

    def curl_sends(self, jar, url, extra):
        proc = curl("-b", jar, *extra, url)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return cookie_list(proc.stdout)

    def check_probes(self, jar, plain, secure, extra):
        """vnhttp and curl send exactly the expected cookies from the file jar."""
        for url, expected, first in self.probes(plain, secure):
            with self.subTest(url=url):
                ours, theirs = self.vnhttp_sends(jar, url, extra), self.curl_sends(jar, url, extra)
                self.assertEqual(sorted(theirs), sorted(expected), "curl")
                self.assertEqual(sorted(ours), sorted(expected), "vnhttp")
                if first:
                    self.assertEqual((ours[0], theirs[0]), (first, first))

    def test_cookie_file_written_here_is_read_by_curl(self):
        self.pki_for_cookies()
        plain, secure, extra = self.cookie_origins()
        jar = self.path("jar-ours.txt")  # does not exist yet: an empty store
        try:
            www = "www.cookies.test"
            proc = vnhttp("get", "-s", "--cookie-jar", jar, *extra, plain.url("/set/a", www))
            self.assertEqual((proc.returncode, proc.stdout), (0, b""), proc.stderr)
            # The next run starts from the file: it sends what the first one kept.
            proc = vnhttp("get", "-s", "--cookie-jar", jar, *extra, plain.url("/set/b", www))
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(sorted(cookie_list(proc.stdout)),
                             sorted(["host=1", "dom=2", "age=4", "old=5", "ho=8", "dflt=0"]))
            proc = vnhttp("get", "-s", "--cookie-jar", jar, *extra, secure.url("/set/secure", www))
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(jar) as f:
                text = f.read()
            for refused in ("evil", "past", "old"):
                self.assertNotRegex(text, r"\t%s\t" % refused)
            self.check_probes(jar, plain, secure, extra)
        finally:
            plain.close()
            secure.close()

    def test_cookie_file_written_by_curl_is_read_here(self):
        self.pki_for_cookies()
        plain, secure, extra = self.cookie_origins()
        jar = self.path("jar-curl.txt")
        try:
            www = "www.cookies.test"
            for url in (plain.url("/set/a", www), plain.url("/set/b", www),
                        secure.url("/set/secure", www)):
                self.assertEqual(curl("-b", jar, "-c", jar, *extra, url).returncode, 0)
            with open(jar) as f:
                self.assertIn("#HttpOnly_www.cookies.test", f.read())  # curl's own spelling
            # What curl keeps is its own affair (curl 7.88 reading and writing one file keeps
            # a cookie that an answer expired): vnhttp sends what curl sends from the file.
            for url, expected, first in self.probes(plain, secure):
                with self.subTest(url=url):
                    ours = self.vnhttp_sends(jar, url, extra)
                    theirs = self.curl_sends(jar, url, extra)
                    self.assertEqual(sorted(ours), sorted(theirs))
                    self.assertLessEqual(set(expected), set(ours))
                    if first:
                        self.assertEqual((ours[0], theirs[0]), (first, first))
        finally:
            plain.close()
            secure.close()

    def test_public_suffixes_take_no_cookies(self):
        # A Domain that is a public suffix would reach every site below it: co.uk is on the
        # list; a top-level name the list does not know (test, and the likes of corp or lan
        # inside companies) is one too by the list's own default rule, as curl holds.
        self.pki_for_cookies()
        plain, secure, extra = self.cookie_origins()
        try:
            for host, kept in (("www.example.co.uk", ["site"]), ("www.cookies.test", [])):
                with self.subTest(host=host):
                    ours, theirs = self.path("jar-sfx-ours.txt"), self.path("jar-sfx-curl.txt")
                    for jar in (ours, theirs):
                        if os.path.exists(jar):
                            os.unlink(jar)
                    url = plain.url("/suffixes", host)
                    proc = vnhttp("get", "-s", "--cookie-jar", ours, *extra, url)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertEqual(curl("-c", theirs, *extra, url).returncode, 0)
                    names = []
                    for jar in (ours, theirs):
                        with open(jar) as f:
                            names.append(sorted(line.split("\t")[5] for line in f
                                                if line.count("\t") == 6))
                    self.assertEqual(names[1], kept, "curl")
                    self.assertEqual(names[0], kept, "vnhttp")
        finally:
            plain.close()
            secure.close()

    def test_cookies_follow_redirects_within_one_run(self):
        self.pki_for_cookies()
        plain, secure, extra = self.cookie_origins()
        try:
            www, other = "www.cookies.test", "other.cookies.test"
            rows = [  # options, where /redirect leads, the cookies the redirected request sent
                (["--cookies"], plain.url("/echo", www), ["r=1", "rd=2"]),
                # Another host of the domain: the host-only cookie stays behind.
                (["--cookies"], plain.url("/echo", other), ["rd=2"]),
                ([], plain.url("/echo", www), []),  # no store, no cookies
            ]
            for options, target, expected in rows:
                with self.subTest(options=options, target=target):
                    url = plain.url("/redirect?to=" + urllib.parse.quote(target, safe=""), www)
                    proc = vnhttp("get", "-s", *options, *extra, url)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertEqual(sorted(cookie_list(proc.stdout)), expected)
            # --cookies keeps nothing past its run.
            proc = vnhttp("get", "-s", "--cookies", *extra, plain.url("/echo", www))
            self.assertEqual((proc.returncode, proc.stdout), (0, b""), proc.stderr)
        finally:
            plain.close()
            secure.close()

    def test_cookie_file_outcomes(self):
        self.pki_for_cookies()
        plain, secure, extra = self.cookie_origins()
        www = "www.cookies.test"
        try:
            # Saved whatever the outcome: a 404 that set a cookie.
            jar = self.path("jar-fail.txt")
            proc = vnhttp("get", "-s", "--cookie-jar", jar, *extra, plain.url("/fail", www))
            self.assertEqual(proc.returncode, 7, proc.stderr)
            self.assertEqual(self.curl_sends(jar, plain.url("/echo", www), extra), ["f=1"])
            # A file that cannot be read is refused before anything is sent, and left alone.
            garbled = self.path("jar-garbled.txt")
            with open(garbled, "wb") as f:
                f.write(b"\x00\xff\xfe binary \x00 junk\n" * 10)
            directory = self.path("jar-dir")
            os.mkdir(directory)
            for path in (directory, garbled):
                with self.subTest(path=path):
                    proc = vnhttp("get", "-s", "--cookie-jar", path, *extra,
                                  plain.url("/set/a", www))
                    self.assertEqual(proc.returncode, 64, proc.stderr)
                    self.assertIn(b"--cookie-jar", proc.stderr)
            with open(garbled, "rb") as f:
                self.assertEqual(f.read(), b"\x00\xff\xfe binary \x00 junk\n" * 10)
            # A file that cannot be written: the transfer succeeds, the status says 4.
            proc = vnhttp("get", "-s", "--cookie-jar", self.path("no/such/dir/jar"), *extra,
                          plain.url("/set/a", www))
            self.assertEqual(proc.returncode, 4, proc.stderr)
            self.assertIn(b"--cookie-jar: cannot write", proc.stderr)
            proc = vnhttp("get", "--cookie-jar", "", plain.url("/echo", www))
            self.assertEqual(proc.returncode, 64, proc.stderr)
        finally:
            plain.close()
            secure.close()

    def test_cookie_file_saved_when_interrupted(self):
        # The answer sets a cookie, then its body stalls; Ctrl-C ends the run, and the
        # cookie is in the file all the same.
        def stall(conn, stop):
            read_head(conn)
            conn.sendall(b"HTTP/1.1 200 OK\r\nSet-Cookie: kept=1; Path=/\r\n"
                         b"Content-Length: 100000\r\n\r\n" + b"x" * 1000)
            stop.wait(STEP_TIMEOUT)
        peer = ScriptedPeer(stall)
        jar = self.path("jar-interrupted.txt")
        try:
            proc = subprocess.Popen([VNHTTP, "get", "--cookie-jar", jar, peer.url()],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # The first plain progress line (after 2 s) shows the body has begun.
            ready, _, _ = select.select([proc.stderr], [], [], STEP_TIMEOUT)
            first = proc.stderr.readline() if ready else b""
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=STEP_TIMEOUT)
        finally:
            peer.close()
        self.assertIn(b"1000 B / 97.7 KiB", first)
        self.assertEqual(proc.returncode, 130, err)
        with open(jar) as f:
            self.assertRegex(f.read(), r"(?m)^127\.0\.0\.1\tFALSE\t/\tFALSE\t0\tkept\t1$")

    # ---- rate limits ----

    def rate_bounds(self):
        """The wall time 3 MiB at 1 MiB/s may take: never under 2.7 s (the limit holds); a
        sanitizer build gets more slack above."""
        return 2.7, 6.0 if self.sanitized else 3.6

    def test_limit_rate_download(self):
        out = self.path("limited.bin")
        low, high = self.rate_bounds()
        took, proc = elapsed(lambda: vnhttp("get", "-s", "--limit-rate", "1M",
                                            self.nginx.url("/big.bin"), "-o", out))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(md5_of(out) == hashlib.md5(self.big).hexdigest(), "the copy differs")
        self.assertGreaterEqual(took, low)
        self.assertLessEqual(took, high)
        took_free, proc = elapsed(lambda: vnhttp("get", "-s", self.nginx.url("/big.bin"),
                                                 "-o", out))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertLess(took_free, low / 2)

    def test_limit_rate_upload(self):
        src = self.path("upload-big.bin")
        with open(src, "wb") as f:
            f.write(self.big)
        origin = Origin({"/up": lambda r: (200, [], hashlib.md5(r.body).hexdigest().encode())})
        low, high = self.rate_bounds()
        try:
            for options, bounds in ((["--limit-rate", "1024k"], (low, high)),
                                    ([], (0, low / 2))):
                with self.subTest(options=options):
                    took, proc = elapsed(lambda: vnhttp("post", "-s", *options, "--file", src,
                                                        origin.url("/up")))
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    self.assertEqual(proc.stdout.decode(), hashlib.md5(self.big).hexdigest())
                    self.assertGreaterEqual(took, bounds[0])
                    self.assertLessEqual(took, bounds[1])
        finally:
            origin.close()

    def test_limit_rate_refuses_what_curl_would_not_take(self):
        for rate in ("0", "0K", "1.5M", "1MB", "-1", "", "4G", "K"):
            with self.subTest(rate=rate):
                proc = vnhttp("get", "--limit-rate", rate, self.nginx.url("/text.txt"))
                self.assertEqual(proc.returncode, 64, proc.stderr)
                self.assertIn(b"--limit-rate needs", proc.stderr)
                self.assertEqual(proc.stdout, b"")

    def test_help_names_the_new_options(self):
        text = vnhttp("get", "--help").stdout
        for option in (b"--compressed", b"--cookies", b"--cookie-jar FILE",
                       b"--limit-rate RATE", b"-X, --request METHOD", b"--data TEXT",
                       b"--file PATH"):
            self.assertIn(option, text)
        self.assertIn(b"-X, --request METHOD", vnhttp("post", "--help").stdout)


class CountingOrigin:
    """An HTTP/1.1 origin on a free loopback port, a thread per connection, that answers
    every GET with a body of its own (body_of(path)) and counts the requests in progress:
    from the end of a request head to the last byte of its answer. Each answer is held
    until `target` requests are in progress (or as many as are still unanswered of
    `expected`), or until HOLD seconds pass; `highest` is the most ever in progress at once,
    `held_too_long` the answers that waited out the bound.

    Once every answer is held back, the client can only be starting requests it should not:
    one too many would come at once, with the first ones. So the first full set is held
    WATCH seconds longer (less when one more comes), the one bounded wait spent on proving
    a negative; later sets are released as soon as they are full."""

    HOLD = 10
    WATCH = 0.5

    def __init__(self, target, expected):
        self.target, self.expected = target, expected
        self.cond = threading.Condition()
        self.in_progress = self.highest = self.answered = self.held_too_long = 0
        self.closing = self.watched = False
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(512)
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.acceptor = threading.Thread(target=self.accept_loop, daemon=True)
        self.acceptor.start()

    @staticmethod
    def body_of(path):
        """A body that differs per path, in content and in size (1 KiB to some 200 KiB)."""
        seed = hashlib.sha256(path.encode()).digest()
        return (seed * (32 + seed[0] * 25))[:1024 + seed[1] * 800 + seed[2]]

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def accept_loop(self):
        # Polls for the end rather than being woken by close(): a thread still in accept()
        # after its descriptor was closed and reused would take another server's connections.
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            conn.setblocking(True)
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.settimeout(STEP_TIMEOUT)
            try:
                head = read_head(conn)
            except OSError:
                return
            if not head.startswith(b"GET "):
                return
            body = self.body_of(head.split(b" ")[1].decode())
            with self.cond:
                self.in_progress += 1
                self.highest = max(self.highest, self.in_progress)
                self.cond.notify_all()
                if not self.watched and self.in_progress >= min(self.target, self.expected):
                    self.cond.wait_for(lambda: self.closing or self.in_progress > self.target,
                                       self.WATCH)
                    self.watched = True
                    self.cond.notify_all()
                if not self.cond.wait_for(
                        lambda: self.closing or (self.watched and self.in_progress >= min(
                            self.target, self.expected - self.answered)), self.HOLD):
                    self.held_too_long += 1
            answer = (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close"
                      b"\r\n\r\n%s" % (len(body), body))
            # The request stops counting before its last byte leaves: the client may start
            # its next request the moment that byte arrives, before this thread would run
            # again after sendall.
            counted = True
            try:
                conn.sendall(answer[:-1])
                self.done_one()
                counted = False
                conn.sendall(answer[-1:])
            except OSError:
                pass
            finally:
                if counted:
                    self.done_one()

    def done_one(self):
        with self.cond:
            self.in_progress -= 1
            self.answered += 1
            self.cond.notify_all()

    def wait_in_progress(self, n, timeout=STEP_TIMEOUT):
        with self.cond:
            return self.cond.wait_for(lambda: self.in_progress >= n, timeout)

    def close(self):
        with self.cond:
            self.closing = True
            self.cond.notify_all()
        self.acceptor.join(timeout=10)
        self.sock.close()


class ParallelTest(VnhttpCase):
    """get with several URLs: one after another, or at once with -Z (--parallel-max), into
    files named after the URLs (-O, --output-dir); against nginx, an origin that counts the
    requests in progress, and scripted origins for the order of failures and for cookies."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.www = os.path.join(cls.tmp, "www")
        os.mkdir(cls.www)
        world_readable(cls.www)
        rnd = random.Random(5)
        cls.files = {}
        for i in range(40):  # from empty to 1 MiB, most of them small
            size = rnd.choice((0, 1, 100, 4096, 65536, 65537)) if i < 12 else \
                rnd.randint(1, 1024 * 1024)
            cls.files["f%02d.bin" % i] = os.urandom(size)
        for i in range(3):
            cls.files["mib%d.bin" % i] = os.urandom(1024 * 1024)
        cls.put_files(cls.www, cls.files.items())
        cls.nginx = Nginx(cls.www)

    def fresh_dir(self, name):
        d = self.path(name)
        os.mkdir(d)
        return d

    def assert_copies(self, directory, names):
        self.assertEqual(sorted(os.listdir(directory)), sorted(names))
        for name in names:
            self.assertTrue(md5_of(os.path.join(directory, name)) ==
                            hashlib.md5(self.files[name]).hexdigest(), "%s differs" % name)

    def test_forty_files_at_once_into_a_directory(self):
        out = self.fresh_dir("forty")
        names = ["f%02d.bin" % i for i in range(40)]
        proc = vnhttp("get", "-Z", "--parallel-max", "8", "--output-dir", out, "-H",
                      "X-Vnhttp-Test: par40", *[self.nginx.url("/" + n) for n in names])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assert_copies(out, names)
        # Off a terminal: the summary alone, once everything ended.
        self.assertRegex(proc.stderr.decode(),
                         r"\Avnhttp: done, 40 files, [0-9.]+ [KM]iB in [0-9.]+ s \([^)]*\)\n\Z")
        # Every request carried the options: each transfer got them, not only the first.
        deadline = time.monotonic() + 10
        while self.nginx.access_log().count("test=par40") < 40 and time.monotonic() < deadline:
            time.sleep(0.05)  # nginx tells nobody when it has written its log
        self.assertEqual(self.nginx.access_log().count("test=par40"), 40)

    def test_at_most_n_requests_at_once(self):
        rows = [  # options, URLs, the most that must be in progress at once
            (["-Z", "--parallel-max", "8"], 40, 8),
            ([], 6, 1),  # without -Z: one after another
            (["-Z"], 60, 50),  # curl's default
            (["-Z", "--parallel-max", "300"], 5, 5),
            (["-Z", "--parallel-max", "1"], 4, 1),
        ]
        for options, count, most in rows:
            with self.subTest(options=options, count=count):
                origin = CountingOrigin(most, count)
                out = self.fresh_dir("most-%d-%d" % (count, most))
                paths = ["/r%d/n%03d" % (count, i) for i in range(count)]
                try:
                    proc = vnhttp("get", "-s", "--output-dir", out, *options,
                                  *[origin.url(p) for p in paths])
                finally:
                    origin.close()
                self.assertEqual(proc.returncode, 0, proc.stderr)
                # Exactly `most`: never more, and the origin saw that many without waiting
                # out its bound, so they really ran together.
                self.assertEqual((origin.highest, origin.held_too_long), (most, 0))
                self.assertEqual(len(os.listdir(out)), count)
                for p in paths:
                    with open(os.path.join(out, p.rsplit("/", 1)[1]), "rb") as f:
                        self.assertTrue(f.read() == CountingOrigin.body_of(p), p + " differs")

    def test_failures_do_not_stop_the_others(self):
        out = self.fresh_dir("with-404")
        names = ["f%02d.bin" % i for i in range(12, 22)]
        urls = [self.nginx.url("/" + n) for n in names]
        urls.insert(4, self.nginx.url("/missing.bin"))
        proc = vnhttp("get", "-Z", "--parallel-max", "4", "--output-dir", out, *urls)
        self.assertEqual(proc.returncode, 7, proc.stderr)
        self.assert_copies(out, names)  # and nothing for the missing one
        err = proc.stderr.decode()
        self.assertIn("not found (HTTP 404): " + self.nginx.url("/missing.bin"), err)
        self.assertRegex(err, r"vnhttp: 10 of 11 files done, 1 failed, ")

    def test_exit_status_of_the_first_failure(self):
        # /late answers only once /gate was asked for, and the client asks for /gate (the
        # third URL, two at once) only after one of the first two ended: /early, always.
        gate = threading.Event()

        def late(request):
            gate.wait(STEP_TIMEOUT)
            return int(query_of(request)["s"][0]), [], b"late"

        def opened(request):
            gate.set()
            return 200, [], b"gate"

        origin = Origin({"/early": lambda r: (int(query_of(r)["s"][0]), [], b"early"),
                         "/late": late, "/gate": opened})
        try:
            for first, second, status in ((404, 503, 7), (503, 404, 8)):
                with self.subTest(first=first, second=second):
                    gate.clear()
                    out = self.fresh_dir("order-%d" % first)
                    early = origin.url("/early/e?s=%d" % first)
                    proc = vnhttp("get", "-Z", "--parallel-max", "2", "--output-dir", out,
                                  early, origin.url("/late/l?s=%d" % second),
                                  origin.url("/gate/g"))
                    self.assertEqual(proc.returncode, status, proc.stderr)
                    lines = proc.stderr.decode().splitlines()
                    self.assertIn(early, lines[0])
                    self.assertEqual(os.listdir(out), ["g"])
                    # Without -Z the order of the URLs is the order of the failures.
                    proc = vnhttp("get", "-s", "--output-dir", out,
                                  origin.url("/early/a?s=%d" % second), early)
                    self.assertEqual(proc.returncode, 15 - status, proc.stderr)
        finally:
            origin.close()

    def test_refused_command_lines_fetch_nothing(self):
        hits = []
        origin = Origin({"/f": lambda r: (hits.append(r.path) or 200, [], b"body")})
        out = self.fresh_dir("refused")
        a_file = self.path("not-a-dir")
        with open(a_file, "w") as f:
            f.write("x")
        one, two = origin.url("/f/one"), origin.url("/f/two")
        rows = [
            ["-Z", one, two],  # several URLs, no file names
            [one, two],
            ["-o", self.path("x"), one, two],
            ["--output-dir", out, "-o", self.path("x"), one],
            ["-O", "-o", self.path("x"), one],
            ["-Z", "--parallel-max", "0", "-O", one, two],
            ["-Z", "--parallel-max", "301", "-O", one, two],
            ["-Z", "--parallel-max", "8x", "-O", one, two],
            ["-Z", "--parallel-max", "", "-O", one, two],
            ["--parallel-max", "4", "-O", one, two],  # without -Z it would mean nothing
            ["--output-dir", self.path("no-such-dir"), one, two],
            ["--output-dir", a_file, one, two],
            ["--output-dir", "", one],
            # Two URLs for one file name, also once reduced to a safe name.
            ["-Z", "--output-dir", out, origin.url("/f/a/x.bin"), origin.url("/f/b/x.bin")],
            ["-Z", "--output-dir", out, origin.url("/f/x.bin?v=1"), origin.url("/f/x.bin?v=2")],
            ["--output-dir", out, one, one],
            ["--output-dir", out, origin.url("/f/"), origin.url("/")],  # index.html twice
            ["--output-dir", out, origin.url("/f/.cfg"), origin.url("/f/cfg")],
            ["--output-dir", out, origin.url("/f/..%2Fup"), origin.url("/f/up")],
        ]
        try:
            for args in rows:
                with self.subTest(args=args):
                    proc = vnhttp("get", *args, cwd=out)
                    self.assertEqual(proc.returncode, 64, proc.stderr)
                    self.assertIn(b"(vnhttp --help for help)", proc.stderr)
            # A URL the tool cannot fetch is named before any other is fetched.
            proc = vnhttp("get", "-Z", "--output-dir", out, one, "ftp://127.0.0.1/x")
            self.assertEqual(proc.returncode, 10, proc.stderr)
            self.assertEqual((hits, os.listdir(out)), ([], []))
            # The name clash is spelled out.
            proc = vnhttp("get", "-O", origin.url("/f/a/x.bin"), origin.url("/f/b/x.bin"),
                          cwd=out)
            self.assertIn(b"x.bin", proc.stderr)
            self.assertIn(origin.url("/f/b/x.bin").encode(), proc.stderr)
            # -Z with one URL is a plain get: to standard output, or to its file.
            proc = vnhttp("get", "-s", "-Z", one)
            self.assertEqual((proc.returncode, proc.stdout), (0, b"body"), proc.stderr)
            proc = vnhttp("get", "-s", "-Z", "--parallel-max", "3", "--output-dir", out, two)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(os.path.join(out, "two"), "rb") as f:
                self.assertEqual(f.read(), b"body")
            # An encoded separator in the last segment stays inside the directory.
            proc = vnhttp("get", "-s", "-Z", "--output-dir", out, origin.url("/f/..%2Fesc"),
                          one)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(sorted(os.listdir(out)), ["esc", "one", "two"])
            self.assertFalse(os.path.exists(self.path("esc")))
        finally:
            origin.close()

    def test_one_cookie_store_for_all(self):
        def set_cookie(request):
            name = request.path.split("/")[2]
            return 200, [("Set-Cookie", "%s=1; Path=/" % name)], b"set"

        origin = Origin({"/set": set_cookie,
                         "/echo": lambda r: (200, [], r.headers.get("Cookie", "-").encode())})
        jar = self.path("parallel-jar.txt")
        with open(jar, "w") as f:
            f.write("127.0.0.1\tFALSE\t/\tFALSE\t0\tloaded\t1\n")
        try:
            # At once: every answer's cookie ends up in the one file, saved once at the end.
            out = self.fresh_dir("cookies-z")
            proc = vnhttp("get", "-s", "-Z", "--cookie-jar", jar, "--output-dir", out,
                          *[origin.url("/set/c%d" % i) for i in range(6)])
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(jar) as f:
                saved = re.findall(r"(?m)^127\.0\.0\.1\tFALSE\t/\tFALSE\t0\t(\w+)\t1$", f.read())
            self.assertEqual(sorted(saved), ["c%d" % i for i in range(6)] + ["loaded"])
            # One after another: a later transfer sends what an earlier one was given.
            out = self.fresh_dir("cookies-seq")
            proc = vnhttp("get", "-s", "--cookies", "--output-dir", out,
                          origin.url("/set/first"), origin.url("/echo/seen"))
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(os.path.join(out, "seen"), "rb") as f:
                self.assertEqual(cookie_list(f.read()), ["first=1"])
        finally:
            origin.close()

    def test_limit_rate_holds_for_each_transfer(self):
        # Three 1 MiB bodies at 512 KiB/s each, all at once: about two seconds; one after
        # another, or sharing one limit, would take six.
        out = self.fresh_dir("limited")
        names = ["mib%d.bin" % i for i in range(3)]
        took, proc = elapsed(lambda: vnhttp("get", "-s", "-Z", "--limit-rate", "512K",
                                            "--output-dir", out,
                                            *[self.nginx.url("/" + n) for n in names]))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assert_copies(out, names)
        self.assertGreaterEqual(took, 1.8)
        self.assertLessEqual(took, 5.5 if self.sanitized else 4.0)

    def test_ctrl_c_stops_every_transfer(self):
        origin = CountingOrigin(99, 99)  # holds every answer
        out = self.fresh_dir("interrupted")
        jar = self.path("interrupted-jar.txt")
        try:
            proc = subprocess.Popen([VNHTTP, "get", "-Z", "--cookie-jar", jar, "--output-dir",
                                     out, *[origin.url("/i/%d" % i) for i in range(3)]],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertTrue(origin.wait_in_progress(3), "the three requests never came")
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=STEP_TIMEOUT)
        finally:
            origin.close()
        self.assertEqual(proc.returncode, 130, err)
        self.assertIn(b"vnhttp: stopped, 0 of 3 files done", err)
        self.assertIn(b"vnhttp: interrupted", err)
        self.assertTrue(os.path.exists(jar), "the cookie file was not saved")

    def test_help_names_the_parallel_options(self):
        text = vnhttp("get", "--help").stdout
        for option in (b"-Z, --parallel", b"--parallel-max N", b"--output-dir DIR"):
            self.assertIn(option, text)


def main():
    global VNHTTP
    parser = argparse.ArgumentParser()
    parser.add_argument("--vnhttp", required=True)
    args, rest = parser.parse_known_args()
    VNHTTP = os.path.abspath(args.vnhttp)
    for tool in ("nginx", "curl", "tinyproxy", "openssl"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            print("missing %s (scripts/setup.sh installs it)" % tool)
            return 1
    os.environ["PATH"] += ":/usr/sbin:/sbin"
    unittest.main(argv=[sys.argv[0], "-v", *rest])


if __name__ == "__main__":
    sys.exit(main())
