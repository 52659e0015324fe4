#!/usr/bin/python3
"""The package's signatures: build-msi signs the programs and the package when
a code-signing certificate is configured, with a time stamp, and nothing when
none is. The certificate, its CA and a time-stamp server are made here for the
test (openssl; the server answers on loopback); osslsigncode verifies against
that CA. The programs are the Windows build's own, packed again, so no other
build is needed.

Usage: msi_signing_test.py BUILD-WINDOWS-DIR (environment LUMO_SOURCE_DIR)
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.abspath("build-windows")
SOURCE = os.environ.get("LUMO_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_MSI = os.path.join(SOURCE, "packaging", "windows", "build-msi")
PASSWORD = "throwaway-\u00e4-pass word"
PROGRAMS = ("orkano-lumo.exe", "orkano.exe")


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def make_keys(work):
    """A CA, a code-signing certificate under it (as a PKCS#12 file with a
    password) and a time-stamping certificate under it."""
    def path(name):
        return os.path.join(work, name)
    with open(path("ext.cnf"), "w") as f:
        f.write("[req]\ndistinguished_name=dn\nx509_extensions=ca\nprompt=no\n[dn]\nCN=Lumo Test CA\n"
                "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                "[sign]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n"
                "[tsa]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=critical,timeStamping\n")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"), "-out",
        path("ca.crt"), "-days", "2", "-config", path("ext.cnf"))
    for name, subject in (("sign", "/O=orkano/CN=Orkano Lumo Test Signer"), ("tsa", "/CN=Lumo Test Time Stamps")):
        run("openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", path(name + ".key"),
            "-out", path(name + ".csr"), "-subj", subject)
        run("openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.crt"), "-CAkey",
            path("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", path("ext.cnf"), "-extensions", name,
            "-out", path(name + ".crt"))
    with open(path("password"), "w", encoding="utf-8") as f:
        f.write(PASSWORD + "\n")
    run("openssl", "pkcs12", "-export", "-inkey", path("sign.key"), "-in", path("sign.crt"), "-certfile",
        path("ca.crt"), "-passout", "file:" + path("password"), "-out", path("sign.pfx"))
    with open(path("tsa.cnf"), "w") as f:
        f.write(f"[tsa]\ndefault_tsa=t\n[t]\ndir={work}\nserial=$dir/tsaserial\nsigner_cert=$dir/tsa.crt\n"
                "certs=$dir/ca.crt\nsigner_key=$dir/tsa.key\nsigner_digest=sha256\ndefault_policy=1.2.3.4.1\n"
                "digests=sha1,sha256,sha384,sha512\naccuracy=secs:1\nordering=yes\ntsa_name=no\n"
                "ess_cert_id_chain=no\ness_cert_id_alg=sha256\n")
    with open(path("tsaserial"), "w") as f:
        f.write("01\n")


class TimeStamps:
    """An RFC 3161 time-stamp server on loopback, answering with `openssl ts`."""

    def __init__(self, work):
        owner = self
        self.count = 0
        self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with owner.lock:
                    owner.count += 1
                    q, r = os.path.join(work, "q.tsq"), os.path.join(work, "r.tsr")
                    with open(q, "wb") as f:
                        f.write(query)
                    done = subprocess.run(["openssl", "ts", "-reply", "-config", os.path.join(work, "tsa.cnf"),
                                           "-queryfile", q, "-out", r], capture_output=True)
                    reply = b""
                    if done.returncode == 0:
                        with open(r, "rb") as f:
                            reply = f.read()
                if not reply:
                    self.send_error(500)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def verify(path, ca):
    """(passed, osslsigncode's report) of the file's signature against `ca`."""
    done = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca, "-in", path],
                          capture_output=True, text=True)
    return done.returncode == 0, done.stdout + done.stderr


def build_msi(out, env, loader):
    return subprocess.run([BUILD_MSI, "--shell", os.path.join(BUILD, "orkano-lumo.exe"),
                           "--backend", os.path.join(BUILD, "orkano.exe"), "--webview2-loader", loader,
                           "--icon", os.path.join(SOURCE, "icons", "icon.ico"), "--out-dir", out],
                          env=env, capture_output=True, text=True, timeout=600)


def packed_files(msi, into):
    run("msiextract", "-C", into, msi)
    found = {}
    for root, _, files in os.walk(into):
        for name in files:
            found[name] = os.path.join(root, name)
    return found


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("osslsigncode", "openssl", "wixl", "msiextract"):
            if not shutil.which(tool):
                raise RuntimeError(f"{tool} missing: run scripts/setup-windows")
        cls.work = tempfile.mkdtemp(prefix="lumo-msi-sign-")
        cls.keys = os.path.join(cls.work, "keys")
        os.mkdir(cls.keys)
        make_keys(cls.keys)
        cls.ca = os.path.join(cls.keys, "ca.crt")
        cls.stamps = TimeStamps(cls.keys)
        cls.loader = os.path.join(BUILD, "WebView2Loader.dll")
        base = {k: v for k, v in os.environ.items() if not k.startswith("LUMO_SIGN_")}
        cls.unsigned_env = base
        cls.signed_env = dict(base, LUMO_SIGN_PFX=os.path.join(cls.keys, "sign.pfx"),
                              LUMO_SIGN_PASSWORD_FILE=os.path.join(cls.keys, "password"),
                              LUMO_SIGN_TIMESTAMP_URL=cls.stamps.url)

    @classmethod
    def tearDownClass(cls):
        cls.stamps.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def out(self, name):
        path = os.path.join(self.work, name)
        os.mkdir(path)
        return path

    def the_package(self, out):
        (msi,) = [os.path.join(out, n) for n in os.listdir(out) if n.endswith(".msi")]
        return msi

    def test_with_a_certificate_the_programs_and_the_package_are_signed_and_time_stamped(self):
        out = self.out("signed")
        done = build_msi(out, self.signed_env, self.loader)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(PASSWORD, done.stdout + done.stderr)
        msi = self.the_package(out)
        files = packed_files(msi, self.out("signed-files"))
        for name in PROGRAMS + (os.path.basename(msi),):
            path = msi if name.endswith(".msi") else files[name]
            with self.subTest(file=name):
                ok, report = verify(path, self.ca)
                self.assertTrue(ok, report)
                self.assertIn("Orkano Lumo Test Signer", report)
                self.assertIn("Timestamp Server Signature verification: ok", report)
        # One time stamp per signature made: both programs and the package.
        self.assertEqual(self.stamps.count, 3)
        # The loader came signed by its publisher and is packed as it came.
        with open(self.loader, "rb") as a, open(files["WebView2Loader.dll"], "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_without_a_certificate_nothing_is_signed(self):
        out = self.out("unsigned")
        done = build_msi(out, self.unsigned_env, self.loader)
        self.assertEqual(done.returncode, 0, done.stderr)
        msi = self.the_package(out)
        files = packed_files(msi, self.out("unsigned-files"))
        for path in (msi, files["orkano-lumo.exe"], files["orkano.exe"]):
            with self.subTest(file=os.path.basename(path)):
                ok, report = verify(path, self.ca)
                self.assertFalse(ok)
                self.assertRegex(report, "(?i)no signature")

    def test_an_unsigned_loader_is_signed_and_a_failure_stops_the_package(self):
        sys.path.insert(0, os.path.join(SOURCE, "packaging", "windows"))
        import codesign
        # A program without a signature in the loader's place.
        copy = os.path.join(self.out("loader"), "WebView2Loader.dll")
        shutil.copyfile(os.path.join(BUILD, "orkano.exe"), copy)
        self.assertFalse(codesign.has_signature(copy))
        env = dict(self.signed_env, LUMO_SIGN_TIMESTAMP_URL="none")
        with codesign.Signer(env, "Orkano Lumo") as signer:
            codesign.sign_programs(signer, [copy])
        ok, report = verify(copy, self.ca)
        self.assertTrue(ok, report)
        self.assertNotIn("Timestamp Server Signature", report)

        # A wrong password, a certificate but no time-stamp setting, a
        # certificate that is not base64: no package, a reason, no secret.
        cases = [
            ("wrong password", dict(self.signed_env, LUMO_SIGN_PASSWORD_FILE=os.devnull), "signing"),
            ("no time-stamp server", {k: v for k, v in self.signed_env.items() if k != "LUMO_SIGN_TIMESTAMP_URL"},
             "LUMO_SIGN_TIMESTAMP_URL"),
            ("certificate not base64", dict(self.unsigned_env, LUMO_SIGN_PFX_BASE64="*not base64*",
                                            LUMO_SIGN_PASSWORD=PASSWORD, LUMO_SIGN_TIMESTAMP_URL="none"),
             "not base64"),
        ]
        for what, env, reason in cases:
            with self.subTest(what):
                out = self.out("failed-" + what.replace(" ", "-"))
                done = build_msi(out, env, self.loader)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(reason, done.stderr)
                self.assertNotIn(PASSWORD, done.stdout + done.stderr)
                self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
