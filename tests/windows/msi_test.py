"""The Windows package under Wine with Wine's own msiexec.

Install, repair and uninstall of the 1.44.30 package in a fresh prefix; and the
whole road of one update with nothing recorded or faked between the shell and
the installer: the installed 1.44.30 test shell checks a loopback HTTPS feed
(https://localhost:<port>, the test CA),
downloads and verifies the 1.44.31 package, hands it to msiexec and exits 0;
msiexec replaces the files and the package starts the new program, which
reports its version through the stand-in backend's telemetry.

Needs tests/windows/build_msi_test_packages to have run (LUMO_MSI_TEST_DIR)
and the helper program (LUMO_WIN_HELPER). Runs under Debian's python3 (pefile).
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

from lumo_e2e import FileServer, free_port, wait_for  # noqa: E402

TEST_DIR = os.environ.get("LUMO_MSI_TEST_DIR", "build-windows/msi-test")
HELPER = os.environ.get("LUMO_WIN_HELPER", "build-windows/tests/lumo-win-helper.exe")
FEED_PORT = int(os.environ.get("LUMO_MSI_TEST_FEED_PORT", "47481"))
OLD, NEW = "1.44.30", "1.44.31"
PRODUCT = "Orkano Lumo"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def package(version):
    return os.path.join(TEST_DIR, "packages", f"{PRODUCT}_{version}_x64_en-US.msi")


def windows_path(path):
    # Wine's drive Z: is the root folder.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def version_block(path):
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    values = {}
    for info in getattr(pe, "FileInfo", []) or []:
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                values.update({k.decode(): v.decode() for k, v in table.entries.items()})
    if hasattr(pe, "VS_FIXEDFILEINFO"):  # programs without a version block have none
        fixed = pe.VS_FIXEDFILEINFO[0]
        values["fixed"] = "%d.%d.%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                                           fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
    pe.close()
    return values


def wineserver(env, *args, timeout=300):
    # Never on the test's own streams: a server lives on after the test, and
    # whoever reads the test's output would wait for it.
    subprocess.run(["wineserver", *args], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=timeout)


def restart_wineserver(env):
    """Ends everything still running in the prefix and starts a fresh server."""
    wineserver(env, "-k")
    wineserver(env, "-w")
    wineserver(env, "--persistent=300")


class Prefix:
    """A Wine prefix of the test's own, with one persistent wineserver."""

    def __init__(self, name):
        self.path = os.path.join(os.path.abspath(TEST_DIR), "prefixes", name)
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        for name in ("ORKANO_JOURNAL", "LUMO_TEST_UPDATE_ON_AVAILABLE", "LUMO_TEST_SHELL", "LUMO_TEST_PORTS"):
            self.env.pop(name, None)
        subprocess.run(["wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=300)
        # The null display driver: hidden windows work without X.
        self.wine("reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Graphics", "/d", "null", "/f")
        wineserver(self.env, "-w")
        wineserver(self.env, "--persistent=300")

    def close(self):
        wineserver(self.env, "-k")
        wineserver(self.env, "-w")

    def wine(self, *args, timeout=300, env=None):
        # Output through files: Wine's background processes inherit the
        # streams and would hold a pipe open.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            r = subprocess.run(["wine", *args], env=dict(self.env, **(env or {})), stdout=out, stderr=err,
                               stdin=subprocess.DEVNULL, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(r.args, r.returncode, out.read().decode(errors="replace"),
                                               err.read().decode(errors="replace"))

    def drive_c(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)

    def install_folder(self, *parts):
        return self.drive_c("Program Files", PRODUCT, *parts)

    def msiexec(self, *args, timeout=300):
        return self.wine("msiexec", *args, timeout=timeout).returncode

    def installed(self):
        """{product code: DisplayVersion} of every installed product named Orkano Lumo."""
        out = self.wine("reg", "query", UNINSTALL, "/s").stdout
        found = {}
        for block in re.split(r"\r?\n(?=HKEY_)", out):
            key = block.splitlines()[0] if block.strip() else ""
            if re.search(r"^\s+DisplayName\s+REG_SZ\s+%s\s*$" % re.escape(PRODUCT), block, re.M):
                version = re.search(r"^\s+DisplayVersion\s+REG_SZ\s+(\S+)", block, re.M)
                found[key.rsplit("\\", 1)[-1]] = version.group(1) if version else None
        return found

    def uninstall_all(self):
        for code in self.installed():
            self.msiexec("/x", code, "/qn")

    def shortcuts(self):
        return sorted(glob.glob(self.drive_c("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                                             PRODUCT + ".lnk")) +
                      glob.glob(self.drive_c("users", "*", "AppData", "Roaming", "Microsoft", "Windows",
                                             "Start Menu", "Programs", PRODUCT + ".lnk")))

    def temp(self, *pattern):
        """Matches in the user's temporary folder (Wine 8: C:\\users\\<user>\\Temp)."""
        return sorted(glob.glob(self.drive_c("users", "*", "Temp", *pattern)) +
                      glob.glob(self.drive_c("users", "*", "AppData", "Local", "Temp", *pattern)))

    def alive(self, pid):
        return self.wine(windows_path(HELPER), "alive", str(pid), timeout=60).returncode == 0

    def describe(self):
        """What the prefix holds of ours, for the test's output."""
        lines = []
        for f in sorted(os.listdir(self.install_folder())) if os.path.isdir(self.install_folder()) else []:
            p = self.install_folder(f)
            v = version_block(p).get("ProductVersion") if f.endswith(".exe") else None
            lines.append(f"  Program Files\\{PRODUCT}\\{f}  {os.path.getsize(p)} bytes" + (f"  version {v}" if v else ""))
        for s in self.shortcuts():
            lines.append("  shortcut " + os.path.relpath(s, self.drive_c()))
        for code, version in self.installed().items():
            lines.append(f"  installed product {code} {version}")
        for d in self.temp(PRODUCT + "-*"):
            lines.append(f"  temp {os.path.relpath(d, self.drive_c())}: {sorted(os.listdir(d))}")
        return "\n".join(lines)


def release_tool(*args):
    tool = os.environ.get("LUMO_RELEASE")
    if not tool:
        with open(os.path.join(TEST_DIR, "release-tool")) as f:
            tool = f.read().strip()
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout.strip()


def journal(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8", errors="replace") as f:
        return [json.loads(l) for l in f if l.strip().startswith("{")]


def msi_table(path, table):
    """Rows of one table of a package, read with msiinfo (header lines dropped)."""
    out = subprocess.run(["msiinfo", "export", path, table], check=True, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines()[3:]]


class MsiPackage(unittest.TestCase):
    def test_package_holds_the_programs_and_starts_the_shell_on_request(self):
        for version in (OLD, NEW):
            path = package(version)
            names = sorted(row[2] for row in msi_table(path, "File"))
            expected = ["orkano-lumo.exe", "orkano.exe"]
            if "WebView2Loader.dll" in names:
                expected.append("WebView2Loader.dll")
            self.assertEqual(names, sorted(expected))
            props = dict(row[:2] for row in msi_table(path, "Property"))
            self.assertEqual((props["ProductVersion"], props["ProductName"], props["Manufacturer"], props["ALLUSERS"]),
                             (version, PRODUCT, "orkano", "1"))
            self.assertEqual(props["UpgradeCode"], "{D5273032-D6BD-447D-8A6D-FC91B579032A}")
            self.assertIn("AUTOLAUNCHAPP", props["SecureCustomProperties"].split(";"))
            # The installed shell (a file's key), asynchronously, without waiting:
            # 0x12 exe from an installed file, 0x40 continue, 0x80 async.
            action = {row[0]: row for row in msi_table(path, "CustomAction")}["LaunchShell"]
            self.assertEqual(int(action[1]) & 0xFF, 0x12 | 0x40 | 0x80)
            self.assertEqual(action[2:4], ["ShellExe", "[LAUNCHAPPARGS]"])
            sequence = {row[0]: row for row in msi_table(path, "InstallExecuteSequence")}
            self.assertEqual(sequence["LaunchShell"][1], 'AUTOLAUNCHAPP = "True" AND NOT (REMOVE ~= "ALL")')
            self.assertGreater(int(sequence["LaunchShell"][2]), int(sequence["InstallFinalize"][2]))
            self.assertLess(int(sequence["RemoveExistingProducts"][2]), int(sequence["InstallInitialize"][2]))

    def test_install_repair_and_uninstall_in_a_fresh_prefix(self):
        started = time.monotonic()
        wine = Prefix("install")
        self.addCleanup(wine.close)
        self.assertEqual(wine.installed(), {})
        self.assertEqual(wine.msiexec("/i", windows_path(package(OLD)), "/qn"), 0)

        # Per machine, into the 64-bit program-files folder: exactly the programs.
        files = sorted(os.listdir(wine.install_folder()))
        expected = ["orkano-lumo.exe", "orkano.exe"]
        if "WebView2Loader.dll" in files:
            expected.append("WebView2Loader.dll")
        self.assertEqual(files, sorted(expected))
        block = version_block(wine.install_folder("orkano-lumo.exe"))
        self.assertEqual((block["FileVersion"], block["ProductVersion"], block["fixed"]), (OLD, OLD, OLD + ".0"))
        self.assertEqual(len(wine.shortcuts()), 1, wine.describe())
        products = wine.installed()
        self.assertEqual(list(products.values()), [OLD])
        code = next(iter(products))
        arp = wine.wine("reg", "query", UNINSTALL + "\\" + code).stdout
        self.assertRegex(arp, r"Publisher\s+REG_SZ\s+orkano")
        # The product icon of the list of installed programs.
        icon = wine.wine("reg", "query", r"HKLM\Software\Classes\Installer\Products", "/s").stdout
        m = re.search(r"ProductIcon\s+REG_SZ\s+C:\\(.+)", icon)
        self.assertTrue(m, icon)
        self.assertTrue(os.path.isfile(wine.drive_c(*m.group(1).strip().split("\\"))))

        # A repair puts back a lost file (Wine's msiexec has no /f; this is
        # what /fomus asks for).
        os.remove(wine.install_folder("orkano.exe"))
        self.assertEqual(wine.msiexec("/i", code, "REINSTALL=ALL", "REINSTALLMODE=omus", "/qn"), 0)
        self.assertTrue(os.path.isfile(wine.install_folder("orkano.exe")))

        # An older package than the one installed is refused and changes nothing.
        self.assertEqual(wine.msiexec("/i", windows_path(package(NEW)), "/qn"), 0)
        self.assertEqual(list(wine.installed().values()), [NEW])
        self.assertNotEqual(wine.msiexec("/i", windows_path(package(OLD)), "/qn"), 0)
        self.assertEqual(list(wine.installed().values()), [NEW])
        self.assertEqual(version_block(wine.install_folder("orkano-lumo.exe"))["ProductVersion"], NEW)

        # Uninstalling leaves nothing of ours behind.
        wine.uninstall_all()
        self.assertEqual(wine.installed(), {})
        self.assertFalse(os.path.exists(wine.install_folder()))
        self.assertEqual(wine.shortcuts(), [])
        self.assertNotEqual(wine.wine("reg", "query", r"HKLM\Software\orkano").returncode, 0)
        print(f"\n[install, repair, upgrade, downgrade refused, uninstall: {time.monotonic() - started:.1f} s]")


class UpdateRoad(unittest.TestCase):
    """One prefix for the road tests; each starts from 1.44.30 freshly installed."""

    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        cls.wine = Prefix("road")
        cls.prefix_seconds = time.monotonic() - started
        cls.tmp = tempfile.mkdtemp(prefix="lumo-msi-road-")
        keys = os.path.join(TEST_DIR, "keys")
        cls.signatures = {}
        for version in (OLD, NEW):
            for key in ("test", "other"):
                sig = os.path.join(cls.tmp, f"{version}.{key}.minisig")
                cls.signatures[version, key] = release_tool(
                    "sign", "-s", os.path.join(keys, key + ".key"), "-x", sig, "-t", f"{PRODUCT} {version}",
                    package(version))
        cls.bundles = {}
        for version in (OLD, NEW):
            with open(package(version), "rb") as f:
                cls.bundles[version] = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def manifest(self, platforms):
        args = ["manifest", "--version", NEW, "--notes", "test release", "-o", "-"]
        for key, (path, version, signer) in platforms.items():
            args += ["--platform", key, f"https://localhost:{FEED_PORT}{path}", self.signatures[version, signer]]
        return release_tool(*args).encode()

    def road(self, platforms, expect_update):
        """Installs 1.44.30, serves the feed, runs the installed shell; returns what happened."""
        wine = self.wine
        wine.uninstall_all()
        for d in wine.temp(PRODUCT + "-*"):
            shutil.rmtree(d, ignore_errors=True)
        self.assertEqual(wine.msiexec("/i", windows_path(package(OLD)), "/qn"), 0)
        self.assertEqual(list(wine.installed().values()), [OLD])

        files = {"/latest.json": self.manifest(platforms)}
        for path, version, _ in platforms.values():
            files[path] = self.bundles[version]
        pki = os.path.join(TEST_DIR, "pki")
        feed = FileServer(FEED_PORT, files, (os.path.join(pki, "server.pem"), os.path.join(pki, "server.key")))
        self.addCleanup(feed.close)
        # Whatever the test leaves running in the prefix (shells, backends) ends with it.
        self.addCleanup(restart_wineserver, wine.env)
        journal_file = os.path.join(self.tmp, f"journal-{self.id().rsplit('.', 1)[-1]}.jsonl")

        # The packages hold test builds: the backend's port is the test's, and
        # the environment carries it through msiexec to the new version.
        port = free_port()
        started = time.monotonic()
        stderr_file = open(os.path.join(self.tmp, "shell-stderr.txt"), "w+")
        self.addCleanup(stderr_file.close)
        shell = subprocess.Popen(["wine", f"C:\\Program Files\\{PRODUCT}\\orkano-lumo.exe"],
                                 env=dict(wine.env, ORKANO_JOURNAL=windows_path(journal_file),
                                          LUMO_TEST_PORTS=str(port), LUMO_TEST_UPDATE_ON_AVAILABLE="1",
                                          LUMO_TEST_SHELL="headless"),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr_file)
        records = lambda **m: [r for r in journal(journal_file) if all(r.get(k) == v for k, v in m.items())]
        checks = lambda version: [r for r in records(kind="telemetry", event="update_check")
                                  if ["current_version", version] in r["props"]]
        result = {"feed": feed, "records": records, "started": started, "port": port}
        if expect_update:
            try:
                result["code"] = shell.wait(timeout=180)
            except subprocess.TimeoutExpired:
                shell.kill()
                shell.wait()
                self.fail("the shell did not end:\n" + json.dumps(journal(journal_file), indent=1))
            result["exited"] = time.monotonic() - started
            self.assertTrue(wait_for(lambda: checks(NEW), 120, step=0.25), "the new version never reported:\n" +
                            json.dumps(journal(journal_file), indent=1) + "\n" + wine.describe())
            result["new_reported"] = time.monotonic() - started
        else:
            failure = wait_for(lambda: records(kind="telemetry", event="lumo_update_failure"), 120, step=0.25)
            self.assertTrue(failure, json.dumps(journal(journal_file), indent=1))
            result["failure"] = failure
            result["failed_after"] = time.monotonic() - started
            self.assertIsNone(shell.poll(), "the shell ended although nothing was installed")
            time.sleep(3)  # time for an installer that should not run
            shell.kill()
            shell.wait()
        stderr_file.seek(0)
        result["stderr"] = stderr_file.read()
        result["checks"] = checks
        return result

    def assert_updated(self, result, bundle_path):
        wine = self.wine
        self.assertEqual(result["code"], 0, result["stderr"])
        # The old shell: its backend from the program-files folder, the check it reported.
        webs = result["records"](kind="start", mode="web")
        self.assertGreaterEqual(len(webs), 2, webs)
        old_backend, new_backend = webs[0], webs[-1]
        self.assertIn(f"Program Files\\{PRODUCT}\\orkano.exe", old_backend["argv"][0])
        old_check = result["checks"](OLD)[0]["props"]
        self.assertEqual(old_check, [["install_method", "msi"], ["current_version", OLD],
                                     ["latest_version", NEW], ["outcome", "available"]])
        # The new program, started by the package: its own check finds itself current.
        new_check = result["checks"](NEW)[0]["props"]
        self.assertEqual(new_check, [["install_method", "msi"], ["current_version", NEW], ["outcome", "up_to_date"]])
        self.assertNotEqual(new_backend["parent_pid"], old_backend["parent_pid"])
        self.assertEqual({w["argv"][3] for w in webs}, {str(result["port"])})
        self.assertFalse(wine.alive(old_backend["pid"]), "the old backend is still running")
        self.assertTrue(wine.alive(new_backend["parent_pid"]), "the new shell is not running")
        # Files replaced in place, one product installed.
        self.assertEqual(list(wine.installed().values()), [NEW])
        self.assertEqual(version_block(wine.install_folder("orkano-lumo.exe"))["ProductVersion"], NEW)
        # The installer file the shell wrote: the new version removes its folder
        # at start unless msiexec still held the package then; a folder left
        # holds the bundle the feed served.
        temps = wine.temp(f"{PRODUCT}-{NEW}-updater-*", f"{PRODUCT}-{NEW}-installer.msi")
        self.assertLessEqual(len(temps), 1, wine.describe())
        for left in temps:
            with open(left, "rb") as f:
                self.assertEqual(f.read(), self.bundles[NEW])
        self.assertIn(bundle_path, result["feed"].requests)
        print(f"\n[{self.id().rsplit('.', 1)[-1]}: shell exited 0 after {result['exited']:.1f} s, "
              f"new version reported after {result['new_reported']:.1f} s]\nPrefix after the update:\n"
              + wine.describe())
        # The new shell and its backend end with the prefix's processes.
        restart_wineserver(wine.env)

    def test_feed_with_only_the_msi_key_updates_through_msiexec(self):
        result = self.road({"windows-x86_64-msi": ("/new.msi", NEW, "test")}, expect_update=True)
        self.assert_updated(result, "/new.msi")

    def test_with_both_keys_the_msi_entry_is_installed(self):
        # The general key points at a validly signed other bundle (the old package).
        result = self.road({"windows-x86_64": ("/general.msi", OLD, "test"),
                            "windows-x86_64-msi": ("/new.msi", NEW, "test")}, expect_update=True)
        self.assert_updated(result, "/new.msi")
        self.assertNotIn("/general.msi", result["feed"].requests)

    def test_bundle_signed_by_another_key_installs_nothing(self):
        result = self.road({"windows-x86_64-msi": ("/new.msi", NEW, "other")}, expect_update=False)
        self.assertEqual(result["failure"][0]["props"], [["category", "integrity"]])
        wine = self.wine
        self.assertEqual(list(wine.installed().values()), [OLD])
        self.assertEqual(version_block(wine.install_folder("orkano-lumo.exe"))["ProductVersion"], OLD)
        self.assertEqual(wine.temp(f"{PRODUCT}-{NEW}-*"), [])
        self.assertEqual(result["checks"](NEW), [])
        print(f"\n[other key: refused after {result['failed_after']:.1f} s]\n" + wine.describe())
        restart_wineserver(wine.env)


if __name__ == "__main__":
    unittest.main(verbosity=2)
