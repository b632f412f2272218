"""Builds the marvolan package's wheel with nothing but the standard library
and the project's own CMake build.

pip builds a package in a fresh environment with what pyproject.toml asks for;
asking for nothing means installing needs no package index. The wheel holds
the marvolan folder, the native library built from the repository beside
this folder (so the installed package needs nothing else), and the metadata
pip wants (PEP 427, PEP 566), from pyproject.toml's [project] table; its
version is the library's, from the header.

An editable install (pip install -e ./python) builds the library into the
package's own folder, python/marvolan/, as an in-place build does, and
installs only a path to this folder: the package's code is then the
clone's, and a change to the C++ needs the install run again.

A library built already can be given instead of building one:
    pip install ./python --config-settings library=/path/to/libmarvolan.so.2
"""
import base64
import hashlib
import json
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


def _project():
    """pyproject.toml's [project] table: the one place the metadata is
    written. Read here without tomllib (Python 3.11 and later only), for the
    forms that table uses: strings, lists of strings, and inline tables of
    strings, one key a line."""
    project, inside = {}, False
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                inside = line == "[project]"
            elif inside and line and not line.startswith("#"):
                key, _, value = (part.strip() for part in line.partition("="))
                if value.startswith("{"):
                    pairs = (pair.partition("=") for pair in value.strip("{} ").split(","))
                    project[key] = {k.strip(): json.loads(v) for k, _, v in pairs}
                else:
                    project[key] = json.loads(value)
    return project


def _metadata(version):
    project = _project()
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nLicense: %s\nRequires-Python: %s\n" %
            (project["name"], version, project["description"], project["license"]["text"],
             project["requires-python"]))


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


def _library(config_settings):
    given = (config_settings or {}).get("library")
    if given:
        with open(given, "rb") as f:
            return f.read()
    return _built_library()


def _write_wheel(wheel_directory, files):
    """The wheel of files (name in the wheel, bytes), with its metadata and record; returns its name."""
    version = _version()
    # The wheel carries a native library, or was built for one: it is for this platform alone.
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    dist_info = "%s-%s.dist-info" % (NAME, version)
    wheel_name = "%s-%s-py3-none-%s.whl" % (NAME, version, platform)
    files = files + [(dist_info + "/METADATA", _metadata(version).encode()),
                     (dist_info + "/WHEEL", ("Wheel-Version: 1.0\nGenerator: wheel_backend\nRoot-Is-Purelib: false\n"
                                             "Tag: py3-none-%s\n" % platform).encode())]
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


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    files = []
    package = os.path.join(HERE, NAME)
    for entry in sorted(os.listdir(package)):
        if entry.endswith(".py") or entry == "py.typed":
            with open(os.path.join(package, entry), "rb") as f:
                files.append(("%s/%s" % (NAME, entry), f.read()))
    files.append(("%s/%s" % (NAME, LIBRARY), _library(config_settings)))
    return _write_wheel(wheel_directory, files)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    library = _library(config_settings)
    # Beside the package's code, where it looks first. Written under another
    # name and renamed over the old one, so that a process that has the old
    # one loaded keeps its mapping whole.
    target = os.path.join(HERE, NAME, LIBRARY)
    made = target + ".new"
    with open(made, "wb") as f:
        f.write(library)
    os.chmod(made, 0o755)
    os.replace(made, target)
    return _write_wheel(wheel_directory, [(NAME + ".pth", (HERE + "\n").encode())])


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []
