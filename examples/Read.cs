// Reads images with libmarvolan through P/Invoke, in process, and writes for
// each the report entry marvolan.exe would write for it.
//
//     mcs examples/Read.cs -out:Read.exe && mono Read.exe IMAGE...
//
// The library is found as "marvolan": marvolan.dll on Windows, libmarvolan.so
// on Linux (on the library path, or mapped with a .config file).
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

static class Marvolan {
    const string Lib = "marvolan";
    public const int TiePoint = 0, PixelScale = 1, Width = 2, Height = 3, Error = 4;

    [DllImport(Lib)] public static extern IntPtr marvolan_version();
    [DllImport(Lib)] public static extern int marvolan_read_file(byte[] utf8Path, out IntPtr record);
    [DllImport(Lib)] public static extern void marvolan_free_record(IntPtr record);
    [DllImport(Lib)] public static extern int marvolan_found(IntPtr record);
    [DllImport(Lib)] public static extern IntPtr marvolan_text(IntPtr record, int field);
    [DllImport(Lib)] public static extern UIntPtr marvolan_numbers(IntPtr record, int field, out IntPtr values);
    [DllImport(Lib)] public static extern int marvolan_report_entry(byte[] utf8Path, IntPtr record, out IntPtr entry,
                                                                   out UIntPtr size);
    [DllImport(Lib)] public static extern void marvolan_free(IntPtr buffer);

    // A path as the library takes it: UTF-8 with a 0 byte after it.
    public static byte[] Utf8(string s) { return Encoding.UTF8.GetBytes(s + "\0"); }
}

static class Read {
    static int Main(string[] args) {
        Stream output = Console.OpenStandardOutput();
        foreach (string path in args) {
            IntPtr record;
            if (Marvolan.marvolan_read_file(Marvolan.Utf8(path), out record) != 0) {
                Console.Error.WriteLine("cannot read " + path);
                return 1;
            }
            try {
                IntPtr entry;
                UIntPtr size;
                if (Marvolan.marvolan_report_entry(Marvolan.Utf8(path), record, out entry, out size) == 0) {
                    byte[] bytes = new byte[(int)size];
                    Marshal.Copy(entry, bytes, 0, bytes.Length);
                    output.Write(bytes, 0, bytes.Length);
                    Marvolan.marvolan_free(entry);
                }
            } finally {
                Marvolan.marvolan_free_record(record);
            }
        }
        output.Flush();
        return 0;
    }
}
