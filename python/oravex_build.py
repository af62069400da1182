"""Builds the wheel of the oravex package with the standard library alone.

The wheel carries the native library beside the package, so that
`oravex.load()` works after `pip install` with nothing else installed. The
library is, in this order:

- the file named by the config setting `library`
  (`pip install --config-settings library=/path/to/liboravex.so.1 ./python`),
  or by the environment variable ORAVEX_WHEEL_LIBRARY;
- else built here from the source tree around this directory with cmake
  (the library alone, no tests or tools), which needs cmake, a C++
  compiler and OpenSSL's headers (Debian: libssl-dev).

A Linux library (ELF) gives a wheel tagged for this machine's platform;
`Oravex.dll` (from the Windows build) gives one tagged win_amd64. The
version is the project's, read from the top-level CMakeLists.txt, the one
place it is kept.
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sysconfig
import tempfile
import zipfile

_HERE = os.path.dirname(os.path.abspath(__file__))
_SOURCE = os.path.normpath(os.path.join(_HERE, os.pardir))
_NAME = "oravex"
_SUMMARY = ("Python binding of Oravex: a durable two-sided channel bridge "
            "and a magic-number registry")
_LICENCE = os.path.join(_SOURCE, "LICENSE")


def _version():
    cmake = os.path.join(_SOURCE, "CMakeLists.txt")
    with open(cmake, encoding="utf-8") as f:
        found = re.search(r"project\(Oravex VERSION ([0-9.]+)", f.read())
    if not found:
        raise RuntimeError("no project version in " + cmake)
    return found.group(1)


def _metadata(version):
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\n"
            "License: MIT\n"
            "Classifier: License :: OSI Approved :: MIT License\n"
            "Requires-Python: >=3.6\n" % (_NAME, version, _SUMMARY))


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest())
    return "%s,sha256=%s,%d\n" % (path, digest.rstrip(b"=").decode(),
                                  len(data))


def _package_files(version):
    root = os.path.join(_HERE, _NAME)
    for name in sorted(os.listdir(root)):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(root, name), "rb") as f:
                yield "%s/%s" % (_NAME, name), f.read()
    yield ("%s/_version.py" % _NAME,
           ('"""The version of this package, the project\'s."""\n\n'
            '__version__ = "%s"\n' % version).encode())


def _built_library():
    """Builds the library alone from the source tree; returns its bytes."""
    build = tempfile.mkdtemp(prefix="oravex_wheel_")
    try:
        subprocess.check_call([
            "cmake", "-S", _SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
            "-DORAVEX_BUILD_TESTS=OFF", "-DORAVEX_BUILD_TOOLS=OFF",
            "-DORAVEX_BUILD_EXAMPLES=OFF", "-DORAVEX_BUILD_BENCH=OFF"])
        subprocess.check_call(["cmake", "--build", build, "--target", "oravex",
                               "--parallel", str(os.cpu_count() or 2)])
        library = os.path.join(build, "liboravex.so.1")
        with open(library, "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(build, ignore_errors=True)


def _library(config_settings):
    """(file name in the package, bytes, platform tag) of the library."""
    given = (config_settings or {}).get("library") or os.environ.get(
        "ORAVEX_WHEEL_LIBRARY")
    if given:
        with open(given, "rb") as f:
            data = f.read()
    else:
        data = _built_library()
    if data.startswith(b"MZ"):
        return "Oravex.dll", data, "win_amd64"
    if data.startswith(b"\x7fELF"):
        platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
        return "liboravex.so.1", data, platform
    raise RuntimeError("%s is neither a Linux nor a Windows library" % given)


def _dist_info(version, tag):
    info = "%s-%s.dist-info" % (_NAME, version)
    wheel = ("Wheel-Version: 1.0\nGenerator: oravex_build\n"
             "Root-Is-Purelib: false\nTag: %s\n" % tag)
    with open(_LICENCE, "rb") as f:
        licence = f.read()
    return info, [(info + "/METADATA", _metadata(version).encode()),
                  (info + "/WHEEL", wheel.encode()),
                  (info + "/LICENSE", licence)]


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = "%s-%s.dist-info" % (_NAME, _version())
    target = os.path.join(metadata_directory, info, "METADATA")
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target, "wb") as f:
        f.write(_metadata(_version()).encode())
    return info


def build_wheel(wheel_directory, config_settings=None,
                metadata_directory=None):
    version = _version()
    library_name, library, platform = _library(config_settings)
    tag = "py3-none-" + platform
    info, metadata = _dist_info(version, tag)
    name = "%s-%s-%s.whl" % (_NAME, version, tag)
    library_path = "%s/%s" % (_NAME, library_name)
    entries = list(_package_files(version)) + [
        (library_path, library)] + metadata
    record = "".join(_record_line(path, data) for path, data in entries)
    record += info + "/RECORD,,\n"
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            if path == library_path:
                # The loader maps it: readable and executable by everyone.
                entry = zipfile.ZipInfo(path)
                entry.external_attr = 0o100755 << 16
                entry.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(entry, data)
            else:
                wheel.writestr(path, data)
        wheel.writestr(info + "/RECORD", record)
    return name
