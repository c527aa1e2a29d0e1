#!/usr/bin/python3
"""Reads the version information and the application manifest from the resources of the
built file-encrypter.exe and checks each field Explorer, Task Manager and the Windows loader
act on. The resource section is read here with struct, as the loader finds it: through the
resource directory of the PE header, not by searching the file for text.
"""

import argparse
import struct
import sys
import xml.etree.ElementTree as ElementTree

RT_VERSION = 16
RT_MANIFEST = 24
CREATEPROCESS_MANIFEST = 1
RESOURCE_DIRECTORY_INDEX = 2
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD
VFT_APP = 1

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
SETTINGS_2019 = "http://schemas.microsoft.com/SMI/2019/WindowsSettings"
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
COMMON_CONTROLS = {"type": "win32", "name": "Microsoft.Windows.Common-Controls",
                   "version": "6.0.0.0", "publicKeyToken": "6595b64144ccf1df"}


class Failure(Exception):
    pass


class PortableExecutable:
    """The sections and the resource tree of a PE32+ file."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise Failure("not a Windows program (no MZ header)")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise Failure("no PE header")
        sections, optional_size = struct.unpack_from("<2xH12xH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        # The data directories follow the fixed part of the optional header: 96 bytes in
        # PE32, 112 in PE32+.
        directories = optional + (112 if magic == 0x20B else 96)
        self.resource_rva = struct.unpack_from("<I", data, directories + 8 * RESOURCE_DIRECTORY_INDEX)[0]
        if not self.resource_rva:
            raise Failure("the program has no resource section")
        table = optional + optional_size
        self.sections = [struct.unpack_from("<8xIIII", data, table + 40 * index)
                         for index in range(sections)]

    def offset(self, rva):
        for virtual_size, virtual_address, raw_size, raw_offset in self.sections:
            if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
                return raw_offset + rva - virtual_address
        raise Failure(f"address {rva:#x} lies in no section")

    def _entries(self, directory):
        named, numbered = struct.unpack_from("<12xHH", self.data, directory)
        for index in range(named + numbered):
            name, target = struct.unpack_from("<II", self.data, directory + 16 + 8 * index)
            yield name, target

    def resource(self, kind, identifier):
        """The bytes of the resource (any language), or None."""
        root = self.offset(self.resource_rva)
        for level, wanted in enumerate([kind, identifier, None]):
            for name, target in self._entries(root):
                if wanted is None or (not name & 0x80000000 and name == wanted):
                    break
            else:
                return None
            is_directory = bool(target & 0x80000000)
            if is_directory != (level < 2):
                raise Failure(f"the resource tree of {kind}/{identifier} is malformed")
            root = self.offset(self.resource_rva) + (target & 0x7FFFFFFF)
        rva, size = struct.unpack_from("<II", self.data, root)
        start = self.offset(rva)
        return self.data[start:start + size]


def version_nodes(block, start=0, end=None):
    """The VS_VERSIONINFO tree: (key, value bytes, value type, children) of each node."""
    end = len(block) if end is None else end
    nodes = []
    while start + 6 <= end:
        length, value_length, value_type = struct.unpack_from("<HHH", block, start)
        if length == 0:
            break
        key_end = start + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[start + 6:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        # A text value's length counts UTF-16 characters, a binary one's bytes.
        value_bytes = value_length * 2 if value_type == 1 else value_length
        value = block[value_start:value_start + value_bytes]
        children_start = (value_start + value_bytes + 3) & ~3
        children = version_nodes(block, children_start, start + length)
        nodes.append((key, value, value_type, children))
        start = (start + length + 3) & ~3
    return nodes


def read_version(data):
    [(key, fixed, _, children)] = version_nodes(data)
    if key != "VS_VERSION_INFO":
        raise Failure(f"the version resource starts with {key!r}")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    file_type = struct.unpack_from("<I", fixed, 36)[0]
    if signature != FIXED_FILE_INFO_SIGNATURE:
        raise Failure(f"the fixed version information has signature {signature:#x}")
    numbers = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)  # noqa: E731
    strings, translations = {}, []
    for name, _, _, tables in children:
        for table_key, value, _, entries in tables:
            if name == "StringFileInfo":
                strings[table_key] = {entry: text.decode("utf-16-le").rstrip("\0")
                                      for entry, text, _, _ in entries}
            elif name == "VarFileInfo" and table_key == "Translation":
                translations += [struct.unpack_from("<HH", value, offset)
                                 for offset in range(0, len(value), 4)]
    return {"file": numbers(file_ms, file_ls), "product": numbers(product_ms, product_ls),
            "type": file_type, "strings": strings, "translations": translations}


def expected_numbers(version):
    parts = [int(part) for part in version.split(".")]
    return tuple(parts + [0] * (4 - len(parts)))


def copyright_line(path):
    with open(path, encoding="utf-8") as file:
        for line in file:
            if line.startswith("Copyright "):
                return line.strip()
    raise Failure(f"{path} has no Copyright line")


def version_problems(version, project_version, copyright_text):
    problems = []
    numbers = expected_numbers(project_version)
    for kind in ["file", "product"]:
        if version[kind] != numbers:
            problems.append(f"the fixed {kind} version is {version[kind]}, not {numbers}")
    if version["type"] != VFT_APP:
        problems.append(f"the file type is {version['type']}, not an application")
    table = version["strings"].get("040904B0") or version["strings"].get("040904b0")
    if table is None:
        return problems + [f"no U.S. English Unicode string table: {sorted(version['strings'])}"]
    if (0x409, 1200) not in version["translations"]:
        problems.append(f"the translation list {version['translations']} lacks U.S. English, Unicode")
    company = table.get("CompanyName", "")
    wanted = {
        "ProductName": "File Encrypter and Decrypter",
        "FileDescription": "File Encrypter and Decrypter",
        "FileVersion": project_version,
        "ProductVersion": project_version,
        "LegalCopyright": copyright_text,
        "OriginalFilename": "file-encrypter.exe",
    }
    for key, value in wanted.items():
        if table.get(key) != value:
            problems.append(f"{key} is {table.get(key)!r}, not {value!r}")
    if not company or company not in copyright_text:
        problems.append(f"CompanyName {company!r} is not the holder of {copyright_text!r}")
    return problems


def manifest_problems(text):
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as error:
        return [f"the manifest is not well-formed XML: {error}"]
    if root.tag != f"{{{ASM_V1}}}assembly" or root.get("manifestVersion") != "1.0":
        return [f"the manifest's root is {root.tag} {root.attrib}"]
    problems = []
    settings = root.find(f"{{{ASM_V3}}}application/{{{ASM_V3}}}windowsSettings")
    wanted_settings = [(SETTINGS_2016, "dpiAwareness", "PerMonitorV2"),
                       (SETTINGS_2005, "dpiAware", "true/pm"),
                       (SETTINGS_2016, "longPathAware", "true"),
                       (SETTINGS_2019, "activeCodePage", "UTF-8")]
    for namespace, name, value in wanted_settings:
        element = None if settings is None else settings.find(f"{{{namespace}}}{name}")
        found = None if element is None else (element.text or "").strip()
        # Windows reads the first awareness of a list and takes the values without case.
        if name == "dpiAwareness" and found:
            found = found.split(",")[0].strip()
        if found is None or found.lower() != value.lower():
            problems.append(f"windowsSettings/{name} in {namespace} is {found!r}, not {value!r}")
    identities = [element.attrib for element in root.iterfind(
        f"{{{ASM_V1}}}dependency/{{{ASM_V1}}}dependentAssembly/{{{ASM_V1}}}assemblyIdentity")]
    if not any(all(identity.get(key) == value for key, value in COMMON_CONTROLS.items())
               for identity in identities):
        problems.append(f"no dependency on Common Controls 6: {identities}")
    supported = [element.get("Id", "").lower() for element in root.iterfind(
        f"{{{COMPATIBILITY}}}compatibility/{{{COMPATIBILITY}}}application/{{{COMPATIBILITY}}}supportedOS")]
    if WINDOWS_10_AND_11 not in supported:
        problems.append(f"supportedOS lacks Windows 10 and 11: {supported}")
    level = root.find(f"{{{ASM_V3}}}trustInfo/{{{ASM_V3}}}security/{{{ASM_V3}}}requestedPrivileges/"
                      f"{{{ASM_V3}}}requestedExecutionLevel")
    if level is None or level.get("level") != "asInvoker":
        problems.append("the manifest does not ask to run with the user's own rights (asInvoker)")
    return problems


def check(program, project_version, copyright_path):
    with open(program, "rb") as file:
        image = PortableExecutable(file.read())
    problems = []
    version = image.resource(RT_VERSION, 1)
    if version is None:
        problems.append("no version resource")
    else:
        problems += version_problems(read_version(version), project_version,
                                     copyright_line(copyright_path))
    manifest = image.resource(RT_MANIFEST, CREATEPROCESS_MANIFEST)
    if manifest is None:
        problems.append("no application manifest (RT_MANIFEST 1)")
    else:
        problems += manifest_problems(manifest)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--version", required=True, help="the project's version")
    parser.add_argument("--copyright", required=True, help="packaging/copyright")
    args = parser.parse_args()
    try:
        problems = check(args.program, args.version, args.copyright)
    except (Failure, struct.error, ValueError) as failure:
        problems = [str(failure)]
    for problem in problems:
        print(f"FAILED: {args.program}: {problem}")
    if problems:
        return 1
    print(f"{args.program}: version information and manifest as expected: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
