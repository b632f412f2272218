"""Builds the marvolan package's wheel with nothing but the standard library
and the project's own CMake build.

pip builds a package in a fresh environment with what pyproject.toml asks for;
asking for nothing means installing needs no package index. The wheel holds
the marvolan folder, the native library built from the repository beside
this folder (so the installed package needs nothing else), and the metadata
pip wants (PEP 427, PEP 566); its version is the library's, from the header.

A library built already can be given instead of building one:
    pip install ./python --config-settings library=/path/to/libmarvolan.so.2
"""
import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
NAME = "marvolan"
LIBRARY = "marvolan.dll" if sys.platform == "win32" else "libmarvolan.so.2"


def _version():
    with open(os.path.join(ROOT, "include", "marvolan.h"), encoding="utf-8") as f:
        header = f.read()
    return ".".join(re.search(r"^#define MARVOLAN_VERSION_%s (\d+)$" % part, header, re.M).group(1)
                    for part in ("MAJOR", "MINOR"))


def _metadata(version):
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
            "Summary: The georeferencing and size of TIFF, JPEG and PNG images, read by libmarvolan\n"
            "License: MIT\nRequires-Python: >=3.8\n" % (NAME, version))


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def _built_library():
    """The library's bytes, built with the project's CMake (the library
    alone: no tests, no program), in a folder removed afterwards."""
    if not os.path.exists(os.path.join(ROOT, "CMakeLists.txt")):
        raise RuntimeError("marvolan: the package builds its library from the repository around python/; "
                           "install from a clone (pip install ./python), or give a built library with "
                           "--config-settings library=PATH")
    if not shutil.which("cmake"):
        raise RuntimeError("marvolan: building the library needs CMake and a C++20 compiler "
                           "(on Debian: apt-get install cmake g++), or give a built library with "
                           "--config-settings library=PATH")
    build = tempfile.mkdtemp(prefix="marvolan-wheel-")
    try:
        quiet = {"stdout": sys.stderr}
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DMARVOLAN_TESTS=OFF"],
                       check=True, **quiet)
        subprocess.run(["cmake", "--build", build, "--target", "marvolanShared", "-j", str(os.cpu_count() or 1)],
                       check=True, **quiet)
        with open(os.path.join(build, LIBRARY), "rb") as f:
            return f.read()
    finally:
        shutil.rmtree(build, ignore_errors=True)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    given = (config_settings or {}).get("library")
    if given:
        with open(given, "rb") as f:
            library = f.read()
    else:
        library = _built_library()
    # The wheel carries a native library: it is for this platform alone.
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    dist_info = "%s-%s.dist-info" % (NAME, version)
    wheel_name = "%s-%s-py3-none-%s.whl" % (NAME, version, platform)
    files = []
    package = os.path.join(HERE, NAME)
    for entry in sorted(os.listdir(package)):
        if entry.endswith(".py") or entry == "py.typed":
            with open(os.path.join(package, entry), "rb") as f:
                files.append(("%s/%s" % (NAME, entry), f.read()))
    files.append(("%s/%s" % (NAME, LIBRARY), library))
    files.append((dist_info + "/METADATA", _metadata(version).encode()))
    files.append((dist_info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: wheel_backend\nRoot-Is-Purelib: false\n"
                                         "Tag: py3-none-%s\n" % platform).encode()))
    record = "".join("%s,%s,%d\n" % (name, _digest(data), len(data)) for name, data in files)
    record += dist_info + "/RECORD,,\n"
    files.append((dist_info + "/RECORD", record.encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            info = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))
            # A regular file (pip keeps the mode only then), the library executable as shared objects are.
            info.external_attr = (0o100755 if name.endswith(LIBRARY) else 0o100644) << 16
            wheel.writestr(info, data)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []
