"""Authenticode signing of the package's programs and of the package itself,
with osslsigncode, when a code-signing certificate is configured.

Settings (environment):
  LUMO_SIGN_PFX             the certificate and its key as a PKCS#12 file, or
  LUMO_SIGN_PFX_BASE64      the same file's bytes in base64 (a CI secret)
  LUMO_SIGN_PASSWORD        its password, or
  LUMO_SIGN_PASSWORD_FILE   a file holding it (the first line)
  LUMO_SIGN_TIMESTAMP_URL   the RFC 3161 time-stamp server; "none" signs
                            without a time stamp (the signature then ends
                            with the certificate)

Without LUMO_SIGN_PFX and LUMO_SIGN_PFX_BASE64 nothing is signed. The
certificate and the password are written only to files in a private
temporary folder (readable by the owner alone) and handed to osslsigncode by
name, never on its command line, and they are never printed.
"""
import base64
import os
import shutil
import subprocess
import sys
import tempfile

import pefile


class SigningError(Exception):
    pass


def has_signature(path):
    """Whether a PE file already carries an Authenticode signature."""
    pe = pefile.PE(path, fast_load=True)
    try:
        entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
        return entry.VirtualAddress != 0 and entry.Size != 0
    finally:
        pe.close()


class Signer:
    """Signs files in place; use as a context manager (its folder holds the
    certificate and the password while it lives)."""

    def __init__(self, environ, description):
        self.env = environ
        self.description = description
        self.work = None
        self.pfx = None
        self.password = None
        self.timestamp = None

    @staticmethod
    def configured(environ):
        return bool(environ.get("LUMO_SIGN_PFX") or environ.get("LUMO_SIGN_PFX_BASE64"))

    def __enter__(self):
        env = self.env
        self.tool = shutil.which("osslsigncode")
        if not self.tool:
            raise SigningError("osslsigncode is missing (scripts/setup-windows installs it)")
        timestamp = env.get("LUMO_SIGN_TIMESTAMP_URL", "").strip()
        if not timestamp:
            raise SigningError("a certificate is configured but no time-stamp server: set LUMO_SIGN_TIMESTAMP_URL "
                               "(or \"none\" to sign without a time stamp)")
        self.timestamp = None if timestamp == "none" else timestamp
        self.work = tempfile.mkdtemp(prefix="lumo-sign-")  # mode 0700
        if env.get("LUMO_SIGN_PFX"):
            self.pfx = env["LUMO_SIGN_PFX"]
            if not os.path.isfile(self.pfx):
                raise SigningError("LUMO_SIGN_PFX names no file")
        else:
            try:
                data = base64.b64decode(env["LUMO_SIGN_PFX_BASE64"], validate=True)
            except ValueError:
                raise SigningError("LUMO_SIGN_PFX_BASE64 is not base64") from None
            self.pfx = self._private_file("certificate.pfx", data)
        if env.get("LUMO_SIGN_PASSWORD_FILE"):
            try:
                with open(env["LUMO_SIGN_PASSWORD_FILE"], "rb") as f:
                    secret = f.read().splitlines()[:1]
            except OSError:
                raise SigningError("LUMO_SIGN_PASSWORD_FILE cannot be read") from None
            self.password = self._private_file("password", secret[0] if secret else b"")
        elif "LUMO_SIGN_PASSWORD" in env:
            self.password = self._private_file("password", env["LUMO_SIGN_PASSWORD"].encode())
        return self

    def __exit__(self, *exc):
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)

    def _private_file(self, name, data):
        path = os.path.join(self.work, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        return path

    def sign(self, path):
        """Signs `path` in place (SHA-256, time-stamped unless told not to)."""
        signed = os.path.join(self.work, "signed-" + os.path.basename(path))
        args = [self.tool, "sign", "-pkcs12", self.pfx, "-h", "sha256", "-n", self.description]
        if self.password:
            args += ["-readpass", self.password]
        if self.timestamp:
            args += ["-ts", self.timestamp]
        args += ["-in", path, "-out", signed]
        done = subprocess.run(args, capture_output=True, text=True)
        if done.returncode != 0 or not os.path.isfile(signed):
            # osslsigncode's own words name the file and the cause, never the secret.
            raise SigningError(f"signing {os.path.basename(path)} failed: {(done.stderr or done.stdout).strip()}")
        shutil.move(signed, path)


def sign_programs(signer, paths):
    """Signs each program; one that already carries a signature (the WebView2
    loader comes signed by its publisher) is left as it is, since a signature
    of ours would replace the publisher's."""
    for path in paths:
        if has_signature(path):
            continue
        signer.sign(path)


if __name__ == "__main__":
    sys.exit("codesign.py is used by build-msi")
