"""Builds the marvolan package's wheel with nothing but the standard library.

pip builds a package in a fresh environment with what pyproject.toml asks for;
asking for nothing means installing needs no package index. The wheel holds
the marvolan folder and the metadata pip wants (PEP 427, PEP 566); its
version is the library's, from the header in the repository beside it.
"""
import base64
import hashlib
import os
import re
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "marvolan"


def _version():
    with open(os.path.join(HERE, "..", "include", "marvolan.h"), encoding="utf-8") as f:
        header = f.read()
    return ".".join(re.search(r"^#define MARVOLAN_VERSION_%s (\d+)$" % part, header, re.M).group(1)
                    for part in ("MAJOR", "MINOR"))


def _metadata(version):
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
            "Summary: The georeferencing and size of TIFF, JPEG and PNG images, read by libmarvolan\n"
            "License: MIT\nRequires-Python: >=3.8\n" % (NAME, version))


def _digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    dist_info = "%s-%s.dist-info" % (NAME, version)
    wheel_name = "%s-%s-py3-none-any.whl" % (NAME, version)
    files = []
    package = os.path.join(HERE, NAME)
    for entry in sorted(os.listdir(package)):
        if entry.endswith(".py"):
            with open(os.path.join(package, entry), "rb") as f:
                files.append(("%s/%s" % (NAME, entry), f.read()))
    files.append((dist_info + "/METADATA", _metadata(version).encode()))
    files.append((dist_info + "/WHEEL", b"Wheel-Version: 1.0\nGenerator: wheel_backend\nRoot-Is-Purelib: true\n"
                                        b"Tag: py3-none-any\n"))
    record = "".join("%s,%s,%d\n" % (name, _digest(data), len(data)) for name, data in files)
    record += dist_info + "/RECORD,,\n"
    files.append((dist_info + "/RECORD", record.encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files:
            wheel.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), data)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []
