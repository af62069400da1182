"""Builds the wheel of the oravex package with the standard library alone.

The package is pure Python (it loads the native library at run time), so a
wheel is a zip of oravex/ and its metadata. The version is the project's,
read from the top-level CMakeLists.txt, the one place it is kept.
"""

import base64
import hashlib
import os
import re
import zipfile

_HERE = os.path.dirname(os.path.abspath(__file__))
_NAME = "oravex"
_SUMMARY = ("Python binding of Oravex: a durable two-sided channel bridge "
            "and a magic-number registry")
_TAG = "py3-none-any"


def _version():
    cmake = os.path.join(_HERE, os.pardir, "CMakeLists.txt")
    with open(cmake, encoding="utf-8") as f:
        found = re.search(r"project\(Oravex VERSION ([0-9.]+)", f.read())
    if not found:
        raise RuntimeError("no project version in " + cmake)
    return found.group(1)


def _metadata(version):
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\n"
            "Requires-Python: >=3.6\n" % (_NAME, version, _SUMMARY))


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest())
    return "%s,sha256=%s,%d\n" % (path, digest.rstrip(b"=").decode(),
                                  len(data))


def _package_files():
    root = os.path.join(_HERE, _NAME)
    for name in sorted(os.listdir(root)):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(root, name), "rb") as f:
                yield "%s/%s" % (_NAME, name), f.read()


def _dist_info(version):
    info = "%s-%s.dist-info" % (_NAME, version)
    wheel = ("Wheel-Version: 1.0\nGenerator: oravex_build\n"
             "Root-Is-Purelib: true\nTag: %s\n" % _TAG)
    return info, [(info + "/METADATA", _metadata(version).encode()),
                  (info + "/WHEEL", wheel.encode())]


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info, files = _dist_info(_version())
    for path, data in files:
        target = os.path.join(metadata_directory, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    return info


def build_wheel(wheel_directory, config_settings=None,
                metadata_directory=None):
    version = _version()
    info, metadata = _dist_info(version)
    name = "%s-%s-%s.whl" % (_NAME, version, _TAG)
    entries = list(_package_files()) + metadata
    record = "".join(_record_line(path, data) for path, data in entries)
    record += info + "/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            wheel.writestr(path, data)
        wheel.writestr(info + "/RECORD", record)
    return name
