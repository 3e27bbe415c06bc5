"""Prints the version resource of a Windows module, one NAME=VALUE a line.

The fixed part as FixedFileVersion and FixedProductVersion (a.b.c.d), then
every string of each string table, sorted by name. Reads the file with
pefile (Debian's python3-pefile); fails with one line when the module has no
version resource.

Usage: version_resource.py MODULE
"""

import sys

import pefile


def dotted(most, least):
    return f"{most >> 16}.{most & 0xFFFF}.{least >> 16}.{least & 0xFFFF}"


def main(path):
    try:
        pe = pefile.PE(path, fast_load=True)
    except (OSError, pefile.PEFormatError) as error:
        sys.exit(f"{path}: {error}")
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    if not getattr(pe, "VS_FIXEDFILEINFO", None):
        sys.exit(f"{path}: no version resource")
    fixed = pe.VS_FIXEDFILEINFO[0]
    print("FixedFileVersion=" + dotted(fixed.FileVersionMS, fixed.FileVersionLS))
    print("FixedProductVersion=" + dotted(fixed.ProductVersionMS, fixed.ProductVersionLS))
    strings = {}
    for info in (entry for group in pe.FileInfo for entry in group):
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update(table.entries)
    for name in sorted(strings):
        print(f"{name.decode()}={strings[name].decode()}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: version_resource.py MODULE")
    main(sys.argv[1])
