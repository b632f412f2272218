#!/usr/bin/env python3
"""Reads images with libmarvolan through ctypes, in process, and writes for
each the report entry marvolan.exe would write for it.

    examples/read.py LIBRARY IMAGE...

LIBRARY is the path of libmarvolan.so.2 (or marvolan.dll on Windows).
"""
import ctypes
import sys


def load(path):
    lib = ctypes.CDLL(path)
    record = ctypes.c_void_p
    lib.marvolan_version.restype = ctypes.c_char_p
    lib.marvolan_read_file.argtypes = [ctypes.c_char_p, ctypes.POINTER(record)]
    lib.marvolan_free_record.argtypes = [record]
    lib.marvolan_text.argtypes = [record, ctypes.c_int]
    lib.marvolan_text.restype = ctypes.c_char_p
    lib.marvolan_numbers.argtypes = [record, ctypes.c_int, ctypes.POINTER(ctypes.POINTER(ctypes.c_double))]
    lib.marvolan_numbers.restype = ctypes.c_size_t
    lib.marvolan_report_entry.argtypes = [ctypes.c_char_p, record, ctypes.POINTER(ctypes.c_void_p),
                                          ctypes.POINTER(ctypes.c_size_t)]
    lib.marvolan_free.argtypes = [ctypes.c_void_p]
    return lib


def main(argv):
    lib = load(argv[0])
    out = sys.stdout.buffer
    for path in argv[1:]:
        name = path.encode("utf-8")
        record = ctypes.c_void_p()
        if lib.marvolan_read_file(name, ctypes.byref(record)) != 0:
            sys.stderr.write("cannot read %s\n" % path)
            return 1
        try:
            entry, size = ctypes.c_void_p(), ctypes.c_size_t()
            if lib.marvolan_report_entry(name, record, ctypes.byref(entry), ctypes.byref(size)) == 0:
                out.write(ctypes.string_at(entry, size.value))
                lib.marvolan_free(entry)
        finally:
            lib.marvolan_free_record(record)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
