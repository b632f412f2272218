"""The package's declarations of the C functions, held to include/marvolan.h:
each function it calls is declared in the header, with the ctypes result
and arguments the header's types call for; a library older than the
package is refused."""
import ctypes
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support import ROOT, Case, LIBRARY, marvolan

HEADER = os.path.join(ROOT, "include", "marvolan.h")


def header_text() -> str:
    with open(HEADER, encoding="utf-8") as f:
        return re.sub(r"/\*.*?\*/", " ", f.read(), flags=re.S)


def c_type(text: str) -> str:
    """A C type as one spelling: "const char *" and "const char*" alike."""
    return re.sub(r"\s*\*", "*", " ".join(text.split()))


def split_parameter(text: str) -> str:
    """A parameter's type without its name ("const char* path" -> "const char*")."""
    text = c_type(text)
    if text == "void":
        return text
    return c_type(re.sub(r"\b\w+$", "", text))


def prototypes() -> dict:
    """Each function the header declares: name -> (result type, [parameter types])."""
    found = {}
    for result, name, parameters in re.findall(r"MARVOLAN_API\s+([\w\s\*]+?)\s*\b(marvolan_\w+)\s*\(([^)]*)\)\s*;",
                                               header_text()):
        types = [split_parameter(p) for p in parameters.split(",")]
        found[name] = (c_type(result), [] if types == ["void"] else types)
    return found


# What each C type of the header is in ctypes, by the package's rule: a text
# the library keeps is a c_char_p; a buffer or record handed over, an address.
POINTER_TO_ADDRESS = (ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_char_p))
CTYPES = {
    "void": (None,),
    "int": (ctypes.c_int,),
    "unsigned": (ctypes.c_uint,),
    "size_t": (ctypes.c_size_t,),
    "marvolan_uint64": (ctypes.c_uint64,),
    "const char*": (ctypes.c_char_p,),
    "const void*": (ctypes.c_void_p,),
    "void*": (ctypes.c_void_p,),
    "const marvolan_record*": (ctypes.c_void_p,),
    "marvolan_record*": (ctypes.c_void_p,),
    "marvolan_record**": (ctypes.POINTER(ctypes.c_void_p),),
    "marvolan_reader*": (ctypes.c_void_p,),
    "marvolan_reader**": (ctypes.POINTER(ctypes.c_void_p),),
    "char**": (ctypes.POINTER(ctypes.c_void_p),),
    "const char**": POINTER_TO_ADDRESS,
    "int*": (ctypes.POINTER(ctypes.c_int),),
    "size_t*": (ctypes.POINTER(ctypes.c_size_t),),
    "unsigned long*": (ctypes.POINTER(ctypes.c_ulong),),
    "unsigned*": (ctypes.POINTER(ctypes.c_uint),),
    "marvolan_uint64*": (ctypes.POINTER(ctypes.c_uint64),),
    "double*": (ctypes.POINTER(ctypes.c_double),),
    "const double**": (ctypes.POINTER(ctypes.POINTER(ctypes.c_double)),),
}


def mismatches(declared_result, declared_arguments, result, arguments) -> list:
    """How a ctypes declaration differs from the C types given."""
    wrong = []
    if len(declared_arguments) != len(arguments):
        return ["%d arguments where the header has %d" % (len(declared_arguments), len(arguments))]
    for what, declared, c in [("result", declared_result, result)] + [
            ("argument %d" % (i + 1), d, a) for i, (d, a) in enumerate(zip(declared_arguments, arguments))]:
        if c not in CTYPES:
            wrong.append("%s: the header's %s has no ctypes type in this test" % (what, c))
        elif not any(declared is t for t in CTYPES[c]):
            wrong.append("%s: %s where the header's %s is %s" %
                         (what, getattr(declared, "__name__", declared), c, " or ".join(
                             getattr(t, "__name__", str(t)) for t in CTYPES[c])))
    return wrong


class Prototypes(Case):
    def test_header_is_parsed(self):
        found = prototypes()
        # Holds the parser itself: a function with no arguments, one with many, and one spread over lines.
        self.assertEqual(found["marvolan_version"], ("const char*", []))
        self.assertEqual(found["marvolan_read_memory_flags"],
                         ("int", ["const void*", "size_t", "const char*", "unsigned", "marvolan_record**"]))
        self.assertEqual(found["marvolan_free_record"], ("void", ["marvolan_record*"]))
        self.assertGreaterEqual(len(found), len(marvolan._PROTOTYPES))

    def test_each_declaration_is_the_headers(self):
        found = prototypes()
        for name, (result, arguments) in marvolan._PROTOTYPES.items():
            with self.subTest(name):
                self.assertIn(name, found, "the package declares a function the header does not")
                self.assertEqual(mismatches(result, arguments, *found[name]), [])

    def test_the_loaded_functions_carry_the_declarations(self):
        functions = marvolan.Library(LIBRARY)._lib
        for name, (result, arguments) in marvolan._PROTOTYPES.items():
            with self.subTest(name):
                function = getattr(functions, name)
                self.assertIs(function.restype, result)
                self.assertEqual(function.argtypes, arguments)
        # One the package does not declare cannot be called by a slip: ctypes would guess its arguments.
        self.assertFalse(hasattr(functions, "marvolan_read_file_with"))

    def test_version_is_the_headers(self):
        with open(HEADER, encoding="utf-8") as f:
            header = f.read()
        major, minor = (int(re.search(r"^#define MARVOLAN_VERSION_%s (\d+)$" % part, header, re.M).group(1))
                        for part in ("MAJOR", "MINOR"))
        self.assertEqual(marvolan._VERSION_NUMBER, major * 10000 + minor * 100)


# The version the package needs, as its refusals write it.
NEEDS = r"%d\.%d" % (marvolan._VERSION_NUMBER // 10000, marvolan._VERSION_NUMBER // 100 % 100)

# Libraries that are not the package's: each a C file compiled for the test, and what loading it says.
IMPOSTORS = [
    ("a 2.6 library", 'const char* marvolan_version(void) { return "2.6"; }\n'
                      'int marvolan_version_number(void) { return 20600; }\n',
     r"is libmarvolan 2\.6; this package needs " + NEEDS + r" or a later 2\.x$"),
    ("a 2.4 library, without a version number", 'const char* marvolan_version(void) { return "2.4"; }\n',
     r"is libmarvolan 2\.4; this package needs " + NEEDS + r" or a later 2\.x$"),
    ("a 3.0 library", 'const char* marvolan_version(void) { return "3.0"; }\n'
                      'int marvolan_version_number(void) { return 30000; }\n',
     r"is libmarvolan 3\.0; this package needs " + NEEDS + r" or a later 2\.x$"),
    ("another library", "int other(void) { return 0; }\n", r"is not libmarvolan$"),
]


class OtherLibraries(Case):
    def test_refused(self):
        compiler = shutil.which("cc") or shutil.which("gcc")
        if not compiler:
            self.skipTest("no C compiler to make other libraries with")
        with tempfile.TemporaryDirectory() as work:
            for what, code, message in IMPOSTORS:
                with self.subTest(what):
                    source, built = os.path.join(work, "fake.c"), os.path.join(work, what.replace(" ", "-") + ".so")
                    with open(source, "w") as f:
                        f.write(code)
                    subprocess.run([compiler, "-shared", "-fPIC", "-o", built, source], check=True, timeout=60)
                    with self.assertRaisesRegex(marvolan.MarvolanError, message):
                        marvolan.Library(built)


if __name__ == "__main__":
    unittest.main()
