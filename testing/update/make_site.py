#!/usr/bin/python3
"""An update site for the auto-updater's tests: from a table of file entries, the packages (zip
files made by testing/zip_maker.py, entry names exactly as given), the file list "web_update.xml",
the version document "version.xml" (UTF-8) and the installed files of a program folder.

  make_site.py LAYOUT.json        writes what the layout says and prints "ok"

As a module: build(layout) -> {"entries": [...]} with each entry's "md5", "size", "url" and "zip"
(the package's bytes).

The layout (JSON or a dict):
  site, program      the folders (made when missing)
  base_url           the list's downloadpackage value (default "http://127.0.0.1:1/")
  version, description   write version.xml with these (optional)
  list_body          bytes or text written as web_update.xml instead of the list (optional)
  entries            a list of dicts:
    list             "common", "orvolive" or "va"
    path, name       the package's folder below base_url and its file name; a "?query" in the name
                     is dropped for the file on disk
    unzip_name       the installed file's name, relative to the program folder
    content          the new file's bytes (text is UTF-8)
    content_size     instead: that many seeded random bytes (seed: "seed", default 1)
    installed        "current" (default), "old", "absent" or "directory": the program folder's copy
    damage           "truncate", "flip", "empty" (a zip without entries), "notzip" (HTML), "gone"
                     (no package file on the site)
    md5              "upper", "wrong", or a literal text for the list (default: the content's)
    extra            [[entry name, content], ...] more files in the package
    backslash        entry names with "\\" separators
    members          [[entry name, content], ...] replaces the package's files (a name ending in
                     "/" is a directory entry)
    size             the list's "size" text (default: the package's length)
    attributes       the entry's attributes as given, instead of the five (a dict)
"""
import hashlib
import json
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import zip_maker  # noqa: E402

LISTS = {"common": ("common",), "orvolive": ("orvolive", "filelist"), "va": ("va", "filelist")}


def _bytes(value):
    return value.encode() if isinstance(value, str) else bytes(value)


def _xml_attr(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def package(members, backslash=False):
    """A zip package (deflated) of [name, content] members, made by testing/zip_maker.py; a name
    ending in "/" is a folder."""
    items = []
    for name, content in members:
        if backslash:
            name = name.replace("/", "\\")
        items.append({"name": name, "hex": _bytes(content).hex(), "deflate": True,
                      "dir": name.endswith("/")})
    with tempfile.TemporaryDirectory(prefix="make-site-") as work:
        out = os.path.join(work, "package.zip")
        zip_maker.build({"items": items}, out)
        with open(out, "rb") as f:
            return f.read()


def _damaged(data, damage):
    if damage == "truncate":
        return data[:len(data) // 2]
    if damage == "flip":
        # A byte inside the first member's compressed data: its CRC check fails.
        at = 30 + int.from_bytes(data[26:28], "little") + int.from_bytes(data[28:30], "little")
        return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1:]
    if damage == "empty":
        return package([])
    if damage == "notzip":
        return b"<html><body>not a package</body></html>"
    return data


def build(layout):
    site, program = layout["site"], layout["program"]
    os.makedirs(site, exist_ok=True)
    os.makedirs(program, exist_ok=True)
    base = layout.get("base_url", "http://127.0.0.1:1/")
    lists = {k: [] for k in LISTS}
    done = []
    for e in layout.get("entries", []):
        if "content_size" in e:
            content = random.Random(e.get("seed", 1)).randbytes(e["content_size"])
        else:
            content = _bytes(e.get("content", ""))
        unzip = e.get("unzip_name", "")
        members = e.get("members")
        if members is None:
            members = [[unzip.replace("\\", "/"), content]] + list(e.get("extra", []))
        data = _damaged(package(members, e.get("backslash", False)), e.get("damage"))
        rel = (e.get("path", "").replace("\\", "/").strip("/") + "/" if e.get("path") else "")
        disk_name = e.get("name", "").split("?", 1)[0]
        if e.get("damage") != "gone" and disk_name not in ("", ".", ".."):
            target = os.path.join(site, rel, disk_name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
        md5 = hashlib.md5(content).hexdigest()
        if e.get("md5") == "upper":
            md5 = md5.upper()
        elif e.get("md5") == "wrong":
            md5 = hashlib.md5(content + b"?").hexdigest()
        elif e.get("md5"):
            md5 = e["md5"]
        installed = e.get("installed", "current")
        local = os.path.join(program, unzip.replace("\\", "/"))
        if installed in ("current", "old") and unzip:
            os.makedirs(os.path.dirname(local) or program, exist_ok=True)
            with open(local, "wb") as f:
                f.write(content if installed == "current" else content + b" (old)")
        elif installed == "directory":
            os.makedirs(local, exist_ok=True)
        attrs = e.get("attributes")
        if attrs is None:
            attrs = {"path": e.get("path", ""), "name": e.get("name", ""), "md5": md5,
                     "unzip_name": unzip, "size": e.get("size", str(len(data)))}
        lists[e.get("list", "common")].append(
            "<file %s/>" % " ".join('%s="%s"' % (k, _xml_attr(v)) for k, v in attrs.items()))
        done.append({"md5": md5, "size": len(data), "zip": data,
                     "url": base + rel + e.get("name", "")})

    body = layout.get("list_body")
    if body is None:
        def wrap(key):
            inner = "\n".join(lists[key])
            for tag in reversed(LISTS[key]):
                inner = "<%s>%s</%s>" % (tag, inner, tag)
            return inner
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<root><client>\n'
                '<downloadpackage value="%s"/>\n%s\n%s\n%s\n</client></root>\n'
                % (_xml_attr(base), wrap("common"), wrap("orvolive"), wrap("va")))
    with open(os.path.join(site, "web_update.xml"), "wb") as f:
        f.write(_bytes(body))
    if "version" in layout:
        doc = ('<?xml version="1.0" encoding="UTF-8"?>\n<Update><LastVersion>%s</LastVersion>'
               '<Description>%s</Description></Update>\n'
               % (layout["version"], _xml_attr(layout.get("description", ""))))
        with open(os.path.join(site, "version.xml"), "wb") as f:
            f.write(doc.encode())
    return {"entries": done}


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        build(json.load(f))
    print("ok", flush=True)
