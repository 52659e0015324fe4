#!/usr/bin/env python3
"""Checks orkano-lumo.exe's identity as Windows sees it: a 64-bit GUI program
with a language-neutral version block, icon group 32512 holding a PNG image
for the small and big icons at every scale from 100 % to 250 % (16 to 256
pixels, 20 and 40 among them), and a manifest that asks for common controls 6,
runs as the invoker, declares Windows 10 and 11, per-monitor (v2) DPI
awareness and long paths.

Usage: check_pe.py ORKANO-LUMO.EXE ICON-FOLDER (the folder with 16.png ... 256.png)
"""
import struct
import sys
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

import pefile

EXE = Path(sys.argv[1]) if len(sys.argv) > 1 else None
ICONS = Path(sys.argv[2]) if len(sys.argv) > 2 else None
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
SIZES = [16, 20, 24, 32, 40, 48, 64, 256]  # 100 % to 250 % for the small and big icons


def resources(pe):
    """{(type, id): [(language, bytes)]} for every resource."""
    out = {}
    for rtype in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for rid in rtype.directory.entries:
            for lang in rid.directory.entries:
                data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                out.setdefault((rtype.id, rid.id), []).append((lang.id, data))
    return out


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG image"
    return struct.unpack(">II", data[16:24])


class ShellExecutable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(str(EXE))
        cls.res = resources(cls.pe)

    def test_64_bit_gui_program(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, 0x8664)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, 2)  # IMAGE_SUBSYSTEM_WINDOWS_GUI

    def test_every_resource_is_language_neutral(self):
        for key, entries in self.res.items():
            for lang, _ in entries:
                self.assertEqual(lang, 0, f"resource {key} has language {lang:#06x}")

    def test_version_block(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), ((1 << 16) | 44, 30 << 16))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), ((1 << 16) | 44, 30 << 16))
        strings, translations = {}, []
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                self.assertEqual([t.LangID for t in info.StringTable], [b"000004b0"])
                strings = {k.decode(): v.decode() for k, v in info.StringTable[0].entries.items()}
            elif info.Key == b"VarFileInfo":
                for var in info.Var:
                    translations += [(k.decode(), v.decode() if isinstance(v, bytes) else v)
                                     for k, v in var.entry.items()]
        self.assertEqual(strings, {
            "CompanyName": "orkano",
            "FileDescription": "Orkano Lumo",
            "FileVersion": "1.44.30",
            "ProductName": "Orkano Lumo",
            "ProductVersion": "1.44.30",
        })
        self.assertEqual(translations, [("Translation", "0x0000 0x04b0")])  # neutral, code page 1200

    def test_icon_group_32512_holds_a_png_image_for_every_scale(self):
        self.assertEqual([k for k in self.res if k[0] == RT_GROUP_ICON], [(RT_GROUP_ICON, 32512)])
        (lang, group), = self.res[(RT_GROUP_ICON, 32512)]
        reserved, kind, count = struct.unpack("<HHH", group[:6])
        self.assertEqual((reserved, kind, count), (0, 1, len(SIZES)))
        seen = []
        for i in range(count):
            w, h, colours, _, planes, bits, size, icon_id = struct.unpack(
                "<BBBBHHIH", group[6 + 14 * i:20 + 14 * i])
            (_, image), = self.res[(RT_ICON, icon_id)]
            self.assertEqual(len(image), size)
            side = w or 256
            self.assertEqual((w, h), (side % 256, side % 256))
            self.assertEqual(bits, 32)
            self.assertEqual(png_size(image), (side, side))
            if ICONS:
                self.assertEqual(image, (ICONS / f"{side}.png").read_bytes(), f"{side} px image differs")
            seen.append(side)
        self.assertEqual(sorted(seen), SIZES)

    def test_manifest(self):
        manifests = [k for k in self.res if k[0] == RT_MANIFEST]
        self.assertEqual(manifests, [(RT_MANIFEST, 1)])
        (_, text), = self.res[(RT_MANIFEST, 1)]
        root = ET.fromstring(text)
        v1 = "{urn:schemas-microsoft-com:asm.v1}"
        v3 = "{urn:schemas-microsoft-com:asm.v3}"
        compat = "{urn:schemas-microsoft-com:compatibility.v1}"
        ws2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
        ws2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
        self.assertEqual(root.tag, v1 + "assembly")
        identity = root.find(f"{v1}dependency/{v1}dependentAssembly/{v1}assemblyIdentity")
        self.assertEqual(identity.attrib, {
            "type": "win32",
            "name": "Microsoft.Windows.Common-Controls",
            "version": "6.0.0.0",
            "processorArchitecture": "*",
            "publicKeyToken": "6595b64144ccf1df",
            "language": "*",
        })
        level = root.find(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/{v3}requestedExecutionLevel")
        self.assertEqual(level.attrib, {"level": "asInvoker", "uiAccess": "false"})
        # Windows 10 and 11 share one identifier.
        supported = [e.attrib["Id"] for e in root.findall(f"{compat}compatibility/{compat}application/{compat}supportedOS")]
        self.assertEqual(supported, ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])
        settings = root.find(f"{v3}application/{v3}windowsSettings")
        self.assertEqual(settings.find(ws2016 + "dpiAwareness").text.replace(" ", ""), "PerMonitorV2,PerMonitor")
        # Read by systems before Windows 10 1607, which know no dpiAwareness.
        self.assertEqual(settings.find(ws2005 + "dpiAware").text, "true/pm")
        self.assertEqual(settings.find(ws2016 + "longPathAware").text, "true")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
