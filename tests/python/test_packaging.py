"""The package as pip installs it: its metadata, written once in
pyproject.toml, and an editable install whose code is the source folder's.
Each works on a copy of python/ (and the header, which gives the version)
in a folder of the test's own, with the library under test given to the
backend, so nothing is built and no package index is asked."""
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from support import DATA, LIBRARY, ROOT, Case

try:
    import tomllib
except ImportError:
    tomllib = None


def copy_of_the_package(work) -> str:
    """python/ and include/marvolan.h in work, as the backend finds them; the python folder's path."""
    shutil.copytree(os.path.join(ROOT, "python"), os.path.join(work, "python"),
                    ignore=shutil.ignore_patterns("__pycache__", "libmarvolan.so.2", "marvolan.dll"))
    os.makedirs(os.path.join(work, "include"))
    shutil.copy(os.path.join(ROOT, "include", "marvolan.h"), os.path.join(work, "include"))
    return os.path.join(work, "python")


def backend(folder):
    found = importlib.util.spec_from_file_location("wheel_backend_under_test", os.path.join(folder, "wheel_backend.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class Metadata(Case):
    def test_the_wheels_metadata_is_pyprojects(self):
        with tempfile.TemporaryDirectory() as work:
            folder = copy_of_the_package(work)
            built = backend(folder)
            if tomllib:
                with open(os.path.join(folder, "pyproject.toml"), "rb") as f:
                    self.assertEqual(built._project(), tomllib.load(f)["project"])
            project = built._project()
            # A description changed in pyproject.toml alone reaches the wheel.
            with open(os.path.join(folder, "pyproject.toml"), encoding="utf-8") as f:
                text = f.read()
            with open(os.path.join(folder, "pyproject.toml"), "w", encoding="utf-8") as f:
                f.write(text.replace(project["description"], "Said once, here"))
            name = built.build_wheel(work, {"library": LIBRARY})
            with zipfile.ZipFile(os.path.join(work, name)) as wheel:
                metadata = wheel.read("marvolan-%s.dist-info/METADATA" % built._version()).decode()
                self.assertIn("marvolan/" + built.LIBRARY, wheel.namelist())
            self.assertEqual(metadata, "Metadata-Version: 2.1\nName: marvolan\nVersion: %s\nSummary: Said once, here\n"
                                       "License: %s\nRequires-Python: %s\n" %
                             (built._version(), project["license"]["text"], project["requires-python"]))


class Editable(Case):
    def test_pip_install_editable(self):
        with tempfile.TemporaryDirectory() as work:
            folder = copy_of_the_package(work)
            venv = os.path.join(work, "venv")
            try:
                subprocess.run([sys.executable, "-m", "venv", venv], check=True, capture_output=True, timeout=300)
            except subprocess.CalledProcessError as e:
                self.skipTest("no venv with pip here: %s" % e.stderr.decode(errors="replace").strip())
            python = os.path.join(venv, "bin", "python")
            env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
            env.pop("MARVOLAN_LIBRARY", None)
            env.pop("PYTHONPATH", None)
            installed = subprocess.run([python, "-m", "pip", "install", "-e", folder, "--config-settings",
                                        "library=" + LIBRARY], capture_output=True, timeout=300, env=env)
            self.assertEqual(installed.returncode, 0, installed.stdout.decode() + installed.stderr.decode())
            ask = ("import marvolan, os; i = marvolan.read(%r); "
                   "print(marvolan.__file__); print(marvolan._library()._lib._name); print(i.width, i.ok)" %
                   os.path.join(DATA, "geo-le.tif"))
            said = subprocess.run([python, "-c", ask], capture_output=True, timeout=120, env=env, cwd=work, text=True)
            self.assertEqual(said.returncode, 0, said.stderr)
            here = os.path.join(folder, "marvolan")
            self.assertEqual(said.stdout.splitlines(), [os.path.join(here, "__init__.py"),
                                                        os.path.join(here, "libmarvolan.so.2"), "64 True"])
            # The source is the package: a change there is seen at the next import, with no install.
            with open(os.path.join(here, "__init__.py"), "a", encoding="utf-8") as f:
                f.write("\nedited_in_place = True\n")
            said = subprocess.run([python, "-c", "import marvolan; print(marvolan.edited_in_place)"],
                                  capture_output=True, timeout=120, env=env, cwd=work, text=True)
            self.assertEqual(said.stdout, "True\n", said.stderr)


if __name__ == "__main__":
    unittest.main()
