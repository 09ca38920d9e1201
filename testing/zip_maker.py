#!/usr/bin/python3
"""Builds a zip package from a JSON description, for the self-update tests.

  zip_maker.py --out FILE (--description JSON | --description-file PATH)

The description is {"items": [ITEM, ...], "truncate": N (keep only the first N bytes),
"empty_items": N (that many empty files "e00000", "e00001", ... after the items)}. An ITEM:
  "name"        stored exactly as given: absolute, drive-prefixed, ".." components and "\\"
                separators stay; "nul_at": N puts a NUL at that index of the name
  "text" / "hex" / "file"   the content (text, hexadecimal bytes, or a file's bytes)
  "zeros"       the content is that many zero bytes, written in pieces (with "deflate", a package
                far smaller than what it unpacks to)
  "version"     the content is a bare version record with this ProductVersion; with "library"
                (a path), that library with both of its ProductVersion values rewritten in place
  "dir": true   a directory item (attribute 0x10); "readonly": true sets attribute 0x01
  "date_time"   [Y, M, D, h, m, s] as the DOS time (default 2010-01-01 00:00:00)
  "ut"          {"flags": F, "times": [..], "data_len": N}: an "UT" extra block whose data is the
                flags byte and the u32 times (little-endian), cut or padded to N bytes when given
  "extra_hex"   raw extra field bytes (put before "ut")
  "deflate": true   compressed (stored otherwise)
  "bad_crc": true   the recorded CRC is wrong; "encrypted": true sets the encryption flag
Both the local and the central header carry the name, the extra field, the CRC and the flags."""
import argparse
import json
import struct
import sys
import zipfile

DIRECTORY, READ_ONLY = 0x10, 0x01


def version_record(version):
    return (b"ORVOVREC\x01ProductVersion\x00" + version.encode() + b"\x00FileVersion\x00"
            + version.encode() + b"\x00\x00")


def rewrite_library(path, version):
    """The library's bytes with the ProductVersion values of its version record (the plain one
    and the string table's) replaced by `version`, which must have the same length."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    new = version.encode()
    at = data.find(b"ORVOVREC\x01")
    if at < 0:
        raise SystemExit("zip_maker: %s holds no version record" % path)
    at += 9
    count = 0
    while data[at] != 0:
        key_end = data.index(b"\x00", at)
        value_end = data.index(b"\x00", key_end + 1)
        if data[at:key_end].endswith(b"ProductVersion"):
            if value_end - key_end - 1 != len(new):
                raise SystemExit("zip_maker: %s: version %r cannot be rewritten in place as %r"
                                 % (path, bytes(data[key_end + 1:value_end]), new))
            data[key_end + 1:value_end] = new
            count += 1
        at = value_end + 1
    if count != 2:
        raise SystemExit("zip_maker: %s holds %d ProductVersion values, not 2" % (path, count))
    return bytes(data)


def content(item):
    if "version" in item:
        if "library" in item:
            return rewrite_library(item["library"], item["version"])
        return version_record(item["version"])
    if "hex" in item:
        return bytes.fromhex(item["hex"])
    if "file" in item:
        with open(item["file"], "rb") as f:
            return f.read()
    return item.get("text", "").encode("latin-1")


def extra(item):
    out = bytes.fromhex(item.get("extra_hex", ""))
    ut = item.get("ut")
    if ut is not None:
        data = bytes([ut["flags"]]) + b"".join(struct.pack("<I", t) for t in ut.get("times", []))
        if "data_len" in ut:
            data = data[:ut["data_len"]].ljust(ut["data_len"], b"\x00")
        out += struct.pack("<HH", 0x5455, len(data)) + data
    return out


def write_zeros(z, info, count):
    piece = bytes(1 << 20)
    with z.open(info, "w") as w:
        while count > 0:
            w.write(piece[:count])
            count -= len(piece)


def placeholder(name, nul_at):
    if nul_at is None:
        return name
    return name[:nul_at] + "\x01" + name[nul_at + 1:]


def patch(data, items):
    """Applies NULs in names, wrong CRCs and encryption flags to both headers of each item."""
    data = bytearray(data)
    end = data.rfind(b"PK\x05\x06")
    count, cd_offset = struct.unpack_from("<H", data, end + 10)[0], struct.unpack_from("<I", data, end + 16)[0]
    at = cd_offset
    for index in range(count):
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        local = struct.unpack_from("<I", data, at + 42)[0]
        item = items[index] if index < len(items) else {}
        if item.get("nul_at") is not None:
            data[at + 46 + item["nul_at"]] = 0
            data[local + 30 + item["nul_at"]] = 0
        if item.get("bad_crc"):
            crc = struct.unpack_from("<I", data, at + 16)[0] ^ 0xFFFFFFFF
            struct.pack_into("<I", data, at + 16, crc)
            struct.pack_into("<I", data, local + 14, crc)
        if item.get("encrypted"):
            data[at + 8] |= 1
            data[local + 6] |= 1
        at += 46 + name_len + extra_len + comment_len
    return bytes(data)


def build(description, out):
    items = description.get("items", [])
    with zipfile.ZipFile(out, "w") as z:
        for item in items:
            info = zipfile.ZipInfo(placeholder(item["name"], item.get("nul_at")),
                                   date_time=tuple(item.get("date_time", (2010, 1, 1, 0, 0, 0))))
            info.compress_type = zipfile.ZIP_DEFLATED if item.get("deflate") else zipfile.ZIP_STORED
            if item.get("dir"):
                info.external_attr = (0o40755 << 16) | DIRECTORY
            elif item.get("readonly"):
                info.external_attr = (0o100444 << 16) | READ_ONLY
            else:
                info.external_attr = 0o100644 << 16
            info.extra = extra(item)
            if "zeros" in item:
                write_zeros(z, info, item["zeros"])
            else:
                z.writestr(info, b"" if item.get("dir") else content(item))
        for i in range(description.get("empty_items", 0)):
            z.writestr(zipfile.ZipInfo("e%05d" % i, date_time=(2010, 1, 1, 0, 0, 0)), b"")
    with open(out, "rb") as f:
        data = patch(f.read(), items)
    if "truncate" in description:
        data = data[:description["truncate"]]
    with open(out, "wb") as f:
        f.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--description")
    parser.add_argument("--description-file")
    args = parser.parse_args()
    if args.description_file:
        with open(args.description_file) as f:
            description = json.load(f)
    else:
        description = json.loads(args.description or "{}")
    build(description, args.out)


if __name__ == "__main__":
    sys.exit(main())
