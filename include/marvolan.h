/* marvolan.h: the image readers of Marvolan as a C library.
 *
 * For each TIFF/GeoTIFF, JPEG or PNG image, the GeoTIFF model tie point, the
 * model pixel scale, the width and the height: as the five texts the report
 * shows (exactly the values and error texts marvolan.exe writes), and as
 * numbers at full precision. Asked for (marvolan_read_file_flags), the rest
 * of the georeferencing too: the GeoKey directory, the coordinate systems, the
 * raster type, the transformation matrix, and the image's affine transform,
 * from the file or from a world file beside it.
 *
 * Ownership: every record the library hands out belongs to the caller, who
 * gives it back with marvolan_free_record; every buffer, with marvolan_free.
 * Texts a record returns live as long as the record.
 *
 * Threads: the library keeps no state between calls but in the records and
 * readers it hands out. Any number of threads may read images at once; a
 * record may be read from several threads, and freed by one, once none
 * reads it any more; a reader is driven by one thread at a time, any.
 *
 * Errors: functions return MARVOLAN_OK or an error code; nothing is thrown,
 * printed or ended across this interface. A file that cannot be read is not
 * an error: its record says why, as the report would. Every code the
 * library gives has a text (marvolan_result_text, marvolan_read_error_text,
 * and one such function for each family of codes below). The families'
 * numbers overlap (most start at 0), so a code is only ever compared with
 * its own family's macros and given to its own family's _text function.
 *
 * Absent: each getter lists every value it gives, and says "nothing" as the
 * others of its kind do. A text getter gives null when the record cannot
 * answer the question (a null record, an unknown field, a key that is not
 * text) and "" when the answer is empty; a numbers getter gives a count of 0
 * and a null *values; a code getter gives its family's 0 (_ABSENT, _NONE,
 * _UNKNOWN); a yes-or-no getter gives 0 and leaves its out-value alone.
 * marvolan_geokey_text departs from this once, as it says; marvolan_read_error,
 * which always has an answer, gives MARVOLAN_READ_MISSING for a null record.
 *
 * Paths and texts are UTF-8. On Windows a path takes every form marvolan.exe
 * takes, long paths included.
 *
 * C89; the names are the interface, stable within the major version: code
 * written for 2.x compiles and does the same with every later 2.y, and a
 * program linked against 2.x runs with it. What came after 2.3 says "since"
 * its version; marvolan_version_number tells a caller which it was given.
 *
 * The next addition keeps the interface one design:
 * - new functions come in a new minor version and a new symbol node of their
 *   own (src/library/marvolan.map) that inherits the one before; the nodes
 *   of the functions already there never change;
 * - nothing existing changes what it means, gives or returns; what a new
 *   function supersedes stays, deprecated by a comment (never by an
 *   attribute, which would fail a caller's build that treats warnings as
 *   errors);
 * - a new option is a new MARVOLAN_FLAG_ bit, never a new level; a bit the
 *   library does not know is refused, not ignored;
 * - a new kind of input is a new kind of source, never a new read function.
 *   The library reads a path (marvolan_read_file_flags; as wide text,
 *   marvolan_read_file_wide), bytes in memory (marvolan_read_memory_flags)
 *   and a marvolan_source (marvolan_read_source); and where the caller
 *   moves the bytes itself, a marvolan_reader takes them (since 2.8),
 *   asking for the very ranges a marvolan_source is asked for. The other
 *   read functions read as one of these does with some flags, and stay.
 *   Whatever comes next (a handle, a stream, an object store) reaches the
 *   readers as a marvolan_source, one the caller fills in or one a new
 *   function fills in for it, which makes the source and reads nothing, or
 *   through a marvolan_reader. marvolan_source never gains a member: a
 *   caller's struct holds the three it has held since 2.7;
 * - a new field takes the next number (8 after MARVOLAN_WORLD_FILE), never
 *   one given before, and its comment names every getter that takes it, as
 *   each field's does; a getter that takes fields lists them and gives its
 *   "nothing" for any other, so that a library older than the field gives
 *   "nothing" too (marvolan_version_number tells the two apart). Which
 *   getters take the next field: marvolan_text only the report's five,
 *   since the report never grows; marvolan_field_state every field after
 *   them, for whether the file has it and whether it reads;
 *   marvolan_numbers a field whose value is numbers, marvolan_size one
 *   whose value is one whole number, as a size is; a value none of these
 *   gives (a text, say) comes with a getter of its own;
 * - a new code joins one family and gets its text from that family's _text
 *   function; a new family comes with its own _text function;
 * - a new getter lists every value it gives and says "absent" as the others
 *   of its kind do;
 * - the record and the reader stay opaque, the caller owns what it is
 *   handed, and no state is kept between calls but in what was handed out. */
#ifndef MARVOLAN_H
#define MARVOLAN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(MARVOLAN_BUILDING)
#    define MARVOLAN_API __declspec(dllexport)
#  elif defined(MARVOLAN_STATIC)
#    define MARVOLAN_API
#  else
#    define MARVOLAN_API __declspec(dllimport)
#  endif
#elif defined(MARVOLAN_BUILDING)
#  define MARVOLAN_API __attribute__((visibility("default")))
#else
#  define MARVOLAN_API
#endif

#define MARVOLAN_VERSION_MAJOR 2
#define MARVOLAN_VERSION_MINOR 8
/* The two as one number, major * 10000 + minor * 100 (20500 for 2.5), for
 * comparing with marvolan_version_number or in #if. Since 2.5. */
#define MARVOLAN_VERSION_NUMBER (MARVOLAN_VERSION_MAJOR * 10000 + MARVOLAN_VERSION_MINOR * 100)

/* Results. */
#define MARVOLAN_OK 0
#define MARVOLAN_INVALID_ARGUMENT 1 /* a null pointer, a path or name that is not valid UTF-8, or an option not listed */
#define MARVOLAN_OUT_OF_MEMORY 2
/* A call that does not fit where a marvolan_reader stands: bytes it did not
 * ask for, or asked for and was given already, a failure when it asks for
 * nothing, a record before it is ready or after it was taken. Nothing is
 * changed. Since 2.8. */
#define MARVOLAN_OUT_OF_STEP 3

/* The fields of a record: the report's five, in its order (further fields
 * below, with the georeferencing). Four getters take a field, each only some
 * of them, and give their "nothing" for the rest: marvolan_text,
 * marvolan_numbers, marvolan_size and marvolan_field_state. Each field says
 * which take it. */
#define MARVOLAN_TIE_POINT 0   /* "Model Tie Point": marvolan_text, marvolan_numbers, marvolan_field_state */
#define MARVOLAN_PIXEL_SCALE 1 /* "Pixel Scale": marvolan_text, marvolan_numbers, marvolan_field_state */
#define MARVOLAN_WIDTH 2       /* "Image Width": marvolan_text, marvolan_size */
#define MARVOLAN_HEIGHT 3      /* "Image Height": marvolan_text, marvolan_size */
#define MARVOLAN_ERROR 4       /* "Error", empty when there is nothing to say: marvolan_text */

/* What was read of one image. Opaque: ask with the functions below. */
typedef struct marvolan_record marvolan_record;

/* The library's version as text, "<major>.<minor>" as the two macros above say. Static: not to be freed. */
MARVOLAN_API const char* marvolan_version(void);

/* The library's version as MARVOLAN_VERSION_NUMBER counts it, at run time:
 * the header a caller compiled with may be older or newer than the library
 * it runs with, so a caller that uses a 2.5 function through a library it
 * loads checks marvolan_version_number() >= 20500 first. Since 2.5. */
MARVOLAN_API int marvolan_version_number(void);

/* A result's text (MARVOLAN_OK and the error codes above), in English, for
 * a message or a log; "unknown result code" for another number. Static, never
 * null. Since 2.5. */
MARVOLAN_API const char* marvolan_result_text(int result);

/* Reads the image at path (UTF-8), choosing the reader by the name's
 * extension as marvolan.exe does. On MARVOLAN_OK, *record is the caller's.
 * Whatever the result, *record (when record is not null) holds a record only
 * on MARVOLAN_OK and is null otherwise, so freeing it is always safe. The
 * same holds for every function below that hands something out. */
MARVOLAN_API int marvolan_read_file(const char* path, marvolan_record** record);

/* As marvolan_read_file, but only the texts: marvolan_numbers then gives
 * none. For callers that want what the report shows and no more, as
 * marvolan.exe does; it spares decoding every value a second time. */
MARVOLAN_API int marvolan_read_file_texts(const char* path, marvolan_record** record);

/* Reads an image held in memory: size bytes at bytes (which may be null only
 * when size is 0). name (UTF-8) picks the reader by its extension and stands
 * for the file in error texts. The bytes are not kept. */
MARVOLAN_API int marvolan_read_memory(const void* bytes, size_t size, const char* name, marvolan_record** record);

/* What marvolan_read_file_flags and marvolan_read_memory_flags read besides
 * the five texts (since 2.5): bits, combined with |. A bit gives what it
 * names and what that cannot be had without, and nothing more:
 * MARVOLAN_FLAG_NUMBERS: marvolan_numbers, as marvolan_read_file gives them.
 * MARVOLAN_FLAG_GEOREFERENCING: a GeoTIFF's key directory, matrix and
 *   transform, and the field states below; from the same few reads. Gives
 *   the numbers too: the transform is made from them.
 * MARVOLAN_FLAG_WORLD_FILE: for an image without a transform of its own, the
 *   transform of the world file beside it; by path only. Gives the
 *   georeferencing (and so the numbers) too: only that tells whether the
 *   image has a transform of its own. Costs up to six lookups of names for
 *   an image without one, so no other bit looks for a world file.
 * 0: the five texts alone, as marvolan_read_file_texts. */
#define MARVOLAN_FLAG_NUMBERS 1u
#define MARVOLAN_FLAG_GEOREFERENCING 2u
#define MARVOLAN_FLAG_WORLD_FILE 4u

/* MARVOLAN_FLAG_STRUCTURE (since 2.8, below the georeferencing's getters):
 * the raster's bands, layout and overviews, from the same reads. */

/* As marvolan_read_file, reading what flags asks for: 0, or MARVOLAN_FLAG_
 * bits combined with |. A bit not listed above is MARVOLAN_INVALID_ARGUMENT,
 * never ignored: a caller asking a library for what it cannot give learns so.
 * Since 2.5. */
MARVOLAN_API int marvolan_read_file_flags(const char* path, unsigned flags, marvolan_record** record);

/* As marvolan_read_file_flags, for a path held as wide text, as Windows
 * gives it (wmain's argv, GetCommandLineW, the wide file dialogs): UTF-16
 * where wchar_t has 16 bits (Windows), UTF-32 where it has 32. A Windows
 * caller need not convert names to UTF-8 itself, and its C runtime's argv,
 * which holds them in the ANSI code page, is no path to give to the
 * functions above. A text that is not valid in its encoding (an unpaired
 * surrogate) is MARVOLAN_INVALID_ARGUMENT. Since 2.5. */
MARVOLAN_API int marvolan_read_file_wide(const wchar_t* path, unsigned flags, marvolan_record** record);

/* As marvolan_read_memory, reading what flags asks for. MARVOLAN_FLAG_WORLD_FILE
 * gives the georeferencing and looks for no world file: bytes in memory have
 * nothing beside them. Since 2.5. */
MARVOLAN_API int marvolan_read_memory_flags(const void* bytes, size_t size, const char* name, unsigned flags,
                                            marvolan_record** record);

/* MARVOLAN_FLAG_BIGTIFF: read a BigTIFF, the large-file TIFF (version 43,
 * 64-bit offsets), as a TIFF. Without it a BigTIFF gives what it gave before
 * 2.7, MARVOLAN_READ_NOT_AN_IMAGE with "Invalid TIFF magic", so that a caller
 * who writes the report's entries from records gets the program's entries.
 * Combines with every other bit. Since 2.7. */
#define MARVOLAN_FLAG_BIGTIFF 8u

/* Deprecated since 2.5, kept as they were: the MARVOLAN_FLAG_ bits say the
 * same and combine. These are levels (since 2.4), each including those
 * before it, for marvolan_read_file_with and marvolan_read_memory_with: they
 * do not combine, as MARVOLAN_WITH_NUMBERS | MARVOLAN_WITH_GEOREFERENCING is
 * 3, MARVOLAN_WITH_WORLD_FILE, and looks for world files.
 * MARVOLAN_WITH_NUMBERS: marvolan_numbers, as marvolan_read_file gives them.
 * MARVOLAN_WITH_GEOREFERENCING: a GeoTIFF's key directory, matrix and
 *   transform, and the field states below; from the same few reads.
 * MARVOLAN_WITH_WORLD_FILE: for an image without a transform of its own, the
 *   transform of the world file beside it. Costs a few lookups of names. */
#define MARVOLAN_WITH_TEXTS 0
#define MARVOLAN_WITH_NUMBERS 1
#define MARVOLAN_WITH_GEOREFERENCING 2
#define MARVOLAN_WITH_WORLD_FILE 3

/* Deprecated since 2.5 for marvolan_read_file_flags. As marvolan_read_file,
 * reading as much as with says (one of the MARVOLAN_WITH_ levels;
 * MARVOLAN_WITH_TEXTS reads the texts alone, as marvolan_read_file_texts
 * does). Another value is MARVOLAN_INVALID_ARGUMENT. */
MARVOLAN_API int marvolan_read_file_with(const char* path, int with, marvolan_record** record);

/* Deprecated since 2.5 for marvolan_read_memory_flags. As
 * marvolan_read_memory, reading as much as with says. A world file is never
 * looked for: bytes in memory have nothing beside them. */
MARVOLAN_API int marvolan_read_memory_with(const void* bytes, size_t size, const char* name, int with,
                                           marvolan_record** record);

/* An unsigned number of 64 bits, for offsets and sizes in sources (C89
 * names none). Since 2.7. */
#if defined(_MSC_VER)
typedef unsigned __int64 marvolan_uint64;
#elif defined(__GNUC__)
__extension__ typedef unsigned long long marvolan_uint64;
#else
typedef unsigned long long marvolan_uint64;
#endif

/* Bytes from anywhere: a file of the caller's own kind, an object store, an
 * HTTP server, a cache. The library asks for as few and as large ranges as
 * the image needs: one first range that holds the headers of nearly every
 * file (16 KiB for a TIFF, 64 KiB for a JPEG, 4 KiB for a PNG, or the whole
 * source where smaller), and, for a TIFF whose values lie past it, one more
 * range from the first of them to the end of the last. An image is asked
 * for 64 ranges at most (since 2.8): the read past them fails the image,
 * MARVOLAN_READ_DAMAGED. Since 2.7.
 *
 * read: puts up to size bytes from offset on into buffer and *got how many
 *   it put there. Fewer than size (0 included) says the source ends at
 *   offset + *got. Returns MARVOLAN_READ_OK, or when it failed one of
 *   MARVOLAN_READ_MISSING (there is no such source: an HTTP 404, say),
 *   MARVOLAN_READ_NO_PERMISSION (an HTTP 401 or 403) or MARVOLAN_READ_SYSTEM
 *   (anything else), with *reason (which may be left null) a UTF-8 text that
 *   stays valid until marvolan_read_source returns; the image's record then
 *   says "read <name>: <reason>" with that code, whichever read failed, and
 *   the source is not asked again for that image. More than size in *got is
 *   a failure of the source. Called from the thread that called
 *   marvolan_read_source, never after it returned.
 * size: puts the source's length in bytes in *size and returns 1, or returns
 *   0 when it cannot say. Asked once, after the first read, so a remote
 *   source may learn it from that answer; may be null. A source that cannot
 *   say its size, and whose first read filled the range asked for, fails. A
 *   read that comes back short sets the end wherever the size said it was.
 * context: handed to both, as the caller's own. */
typedef struct marvolan_source {
  int (*read)(void* context, marvolan_uint64 offset, void* buffer, size_t size, size_t* got, const char** reason);
  int (*size)(void* context, marvolan_uint64* size);
  void* context;
} marvolan_source;

/* Reads the image a source holds, as marvolan_read_memory_flags reads bytes
 * in memory: name (UTF-8) picks the reader by its extension and stands for
 * the image in error texts; flags as for marvolan_read_file_flags, with
 * MARVOLAN_FLAG_WORLD_FILE looking for no world file. A source that fails is
 * not an error of this call: the record says why, as it does for a file that
 * cannot be read. A null source or source->read is MARVOLAN_INVALID_ARGUMENT.
 * Since 2.7. */
MARVOLAN_API int marvolan_read_source(const marvolan_source* source, const char* name, unsigned flags,
                                      marvolan_record** record);

/* An image read without I/O (since 2.8): the caller moves every byte, from
 * wherever the image is, with whatever it likes (an event loop, a
 * multiplexed HTTP client, an object store's own client), as many images at
 * once as it likes. The reader says which range of the image it needs,
 * takes the bytes as they come, and has the record once it has all it needs.
 * It calls nothing back, starts no thread and never waits; it keeps nothing
 * global, and readers share nothing, so each may be driven from any thread,
 * by one thread at a time.
 *
 *   marvolan_reader* reader;
 *   marvolan_uint64 offset;
 *   size_t size;
 *   marvolan_reader_new("a.tif", flags, &reader);
 *   while (marvolan_reader_next(reader, &offset, &size) == MARVOLAN_OK && size > 0) {
 *     fetch [offset, offset + size); as the answer comes:
 *       marvolan_reader_length(reader, length)   when it tells the image's length
 *       marvolan_reader_give(reader, at, bytes, n)   for each piece, in any order
 *     or, when it cannot be had:
 *       marvolan_reader_fail(reader, MARVOLAN_READ_MISSING, "HTTP 404")
 *   }
 *   marvolan_reader_record(reader, &record);
 *   marvolan_reader_free(reader);
 *
 * The ranges asked for are those marvolan_read_source asks a source for,
 * in the same order, and the record is the one it gives for the same bytes,
 * to the bit (and so the one marvolan_read_memory_flags gives for the whole
 * image). Rounds: one range for nearly every image; a TIFF whose values lie
 * past its first range takes a second, one whose directory lies past it a
 * third. Only a TIFF whose values lie more than 1 MiB apart takes more: one
 * for each value read where it lies, and a value longer than 1 MiB comes in
 * slices that double (1, 2, 4 MiB and so on: 11 for the longest a TIFF may
 * hold). No image takes more than 64: the 65th range it would ask for fails
 * it (MARVOLAN_READ_DAMAGED), as it fails through a marvolan_source. Each
 * round costs a read of the bytes held so far, which is microseconds for the
 * headers of an image; the bytes given are held until the record is ready.
 *
 * A reader stands in one of two places: asking for a range (from the first
 * marvolan_reader_next on), or done (marvolan_reader_next gave a size of 0).
 * A call that does not fit where it stands is MARVOLAN_OUT_OF_STEP and
 * changes nothing. */
typedef struct marvolan_reader marvolan_reader;

/* A reader for the image called name (UTF-8: it picks the reader by its
 * extension, as marvolan_read_source's does, and stands for the image in
 * error texts), reading what flags asks for, as for marvolan_read_source.
 * *reader is the caller's, to give back with marvolan_reader_free. */
MARVOLAN_API int marvolan_reader_new(const char* name, unsigned flags, marvolan_reader** reader);

/* Ends the range asked for with what was given of it and says what is
 * needed next: *size > 0 asks for the bytes from *offset on; *size == 0 says
 * the record is ready. What was given from the range's start on, without a
 * gap, is its answer: fewer bytes than asked (none included) say the image
 * ends there, as a short read does; bytes after a gap fail the image, as a
 * source that gave fewer bytes than it had would. After the record is ready
 * it keeps saying so. */
MARVOLAN_API int marvolan_reader_next(marvolan_reader* reader, marvolan_uint64* offset, size_t* size);

/* size bytes of the range asked for, from offset on: wholly inside the
 * range, over none given already (MARVOLAN_OUT_OF_STEP otherwise). The
 * bytes are copied; bytes may be null only when size is 0. */
MARVOLAN_API int marvolan_reader_give(marvolan_reader* reader, marvolan_uint64 offset, const void* bytes,
                                      size_t size);

/* The image's whole length in bytes, as the answer told it (an HTTP
 * Content-Range, an object's size). It is asked for, as a source's size is,
 * only when the first range came back whole: a reader never told fails the
 * image then, as a source that cannot say its size does. Told more than once,
 * the last word before it was asked holds. */
MARVOLAN_API int marvolan_reader_length(marvolan_reader* reader, marvolan_uint64 length);

/* The range asked for cannot be had: error is MARVOLAN_READ_MISSING (an
 * HTTP 404, a missing key), MARVOLAN_READ_NO_PERMISSION (401, 403) or
 * MARVOLAN_READ_SYSTEM (anything else; any other code counts as this), and
 * reason (UTF-8, may be null; copied; taken as it is, as a source's) its words: the record then says "read
 * <name>: <reason>" with that code, as marvolan_read_source's does. The
 * first failure of a range holds; bytes given for it are dropped. */
MARVOLAN_API int marvolan_reader_fail(marvolan_reader* reader, int error, const char* reason);

/* Once marvolan_reader_next said the record is ready: *record is the
 * caller's, as from marvolan_read_source. Once only. */
MARVOLAN_API int marvolan_reader_record(marvolan_reader* reader, marvolan_record** record);

/* Gives a reader back, at any step; null is allowed. */
MARVOLAN_API void marvolan_reader_free(marvolan_reader* reader);

/* Gives a record back; null is allowed. */
MARVOLAN_API void marvolan_free_record(marvolan_record* record);

/* 0 when the path named nothing (the report's "? File not found"): the
 * record's texts are then empty. 1 otherwise. */
MARVOLAN_API int marvolan_found(const marvolan_record* record);

/* A field as the report shows it (UTF-8): "N/A" for a value the image does
 * not give, numbers with six decimals, decimal sizes; empty for every field
 * after a contained fault in a reader. Takes the report's five fields,
 * MARVOLAN_TIE_POINT to MARVOLAN_ERROR; null for any other field or a null
 * record. */
MARVOLAN_API const char* marvolan_text(const marvolan_record* record, int field);

/* Why a reader gave up on the image, when a fault inside it was contained
 * (out of memory, say): the record's texts are then all empty, as the report
 * shows it. Empty when there was none; null for a null record. marvolan.exe
 * prints it on its error stream; the library prints nothing. */
MARVOLAN_API const char* marvolan_fault(const marvolan_record* record);

/* The numbers of MARVOLAN_TIE_POINT or MARVOLAN_PIXEL_SCALE (or, read with
 * the georeferencing, MARVOLAN_TRANSFORMATION) as the file holds them.
 * Returns their count, and *values points at them (null when there are
 * none); 0 for other fields. */
MARVOLAN_API size_t marvolan_numbers(const marvolan_record* record, int field, const double** values);

/* MARVOLAN_WIDTH or MARVOLAN_HEIGHT as a number: 1 and *value when the image
 * gives it, 0 otherwise. */
MARVOLAN_API int marvolan_size(const marvolan_record* record, int field, unsigned long* value);

/* The report entry marvolan.exe writes for path and record: Windows-1253
 * bytes with CR LF line ends. *entry (*size bytes, with a 0 byte after them)
 * is the caller's, to give back with marvolan_free. */
MARVOLAN_API int marvolan_report_entry(const char* path, const marvolan_record* record, char** entry, size_t* size);

/* Why an image could not be read, the same on every system (since 2.4); the
 * MARVOLAN_ERROR text says it in the system's words, which differ. */
#define MARVOLAN_READ_OK 0
#define MARVOLAN_READ_MISSING 1       /* the path names nothing, or a folder on the way is missing */
#define MARVOLAN_READ_NO_PERMISSION 2 /* the file may not be opened (on Windows: or another program holds it) */
#define MARVOLAN_READ_NOT_AN_IMAGE 3  /* a folder or device, or the wrong signature for its extension */
#define MARVOLAN_READ_CUT_SHORT 4     /* the file ends before what it must hold ("EOF", "unexpected EOF") */
#define MARVOLAN_READ_DAMAGED 5       /* it starts as its kind does, but the size is not found */
#define MARVOLAN_READ_UNSUPPORTED 6   /* the extension names no reader */
#define MARVOLAN_READ_SYSTEM 7        /* the system failed to open or read it otherwise */
#define MARVOLAN_READ_FAULT 8         /* a reader gave up (see marvolan_fault) */

/* One of the MARVOLAN_READ_ codes; MARVOLAN_READ_MISSING for a null record. */
MARVOLAN_API int marvolan_read_error(const marvolan_record* record);

/* A MARVOLAN_READ_ code's text, in English and the same on every system;
 * "unknown read error code" for another number. Static, never null. Since 2.5. */
MARVOLAN_API const char* marvolan_read_error_text(int error);

/* Georeferencing (since 2.4): given by records read with
 * MARVOLAN_FLAG_GEOREFERENCING or MARVOLAN_FLAG_WORLD_FILE (or the level
 * MARVOLAN_WITH_GEOREFERENCING or more); a record read without, or an image
 * that is no TIFF, gives none (except a world file's transform). */

/* Further fields, after the report's five. ModelTransformationTag's 16
 * numbers, row by row; the GeoKey directory (with its GeoDoubleParams and
 * GeoAsciiParams), whose keys marvolan_geokey gives; and the world file,
 * whose path marvolan_world_file gives. */
#define MARVOLAN_TRANSFORMATION 5 /* marvolan_numbers, marvolan_field_state */
#define MARVOLAN_GEOKEYS 6        /* marvolan_field_state */
#define MARVOLAN_WORLD_FILE 7     /* marvolan_field_state */

#define MARVOLAN_FIELD_ABSENT 0     /* the file does not have it */
#define MARVOLAN_FIELD_READ 1
#define MARVOLAN_FIELD_UNREADABLE 2 /* it is there, but its value cannot be taken: *reason says why */

/* Whether a georeferencing field (MARVOLAN_TIE_POINT, MARVOLAN_PIXEL_SCALE,
 * MARVOLAN_TRANSFORMATION, MARVOLAN_GEOKEYS, MARVOLAN_WORLD_FILE) or, since
 * 2.8, a structure field (MARVOLAN_BANDS to MARVOLAN_PALETTE, below) is
 * absent, read or unreadable; *reason (when reason is not null) gets why it
 * is unreadable, "" otherwise. A GeoKey directory may be unreadable and still
 * give the keys it holds before the fault. MARVOLAN_FIELD_ABSENT for any other field. */
MARVOLAN_API int marvolan_field_state(const marvolan_record* record, int field, const char** reason);

/* A MARVOLAN_FIELD_ state's text ("absent", "read", "unreadable"); "unknown
 * field state code" for another number. Static, never null. Since 2.5. */
MARVOLAN_API const char* marvolan_field_state_text(int state);

/* Where a GeoKey's value is kept, as marvolan_geokey gives it. */
#define MARVOLAN_GEOKEY_SHORT 3   /* numbers: one or more SHORTs */
#define MARVOLAN_GEOKEY_DOUBLE 12 /* numbers: DOUBLEs from GeoDoubleParams */
#define MARVOLAN_GEOKEY_ASCII 2   /* text, from GeoAsciiParams */

/* How many keys the GeoKey directory gives, in its order. */
MARVOLAN_API size_t marvolan_geokey_count(const marvolan_record* record);

/* The key at index (below marvolan_geokey_count): returns its id (1024 for
 * GTModelTypeGeoKey, and so on), 0 past the last. *type (when not null) gets
 * one of the MARVOLAN_GEOKEY_ types, *count its count as the directory says
 * it, and *reason "" or why its value could not be taken (an index outside
 * its array, a tag that is missing); it then has no value. Past the last,
 * *type and *count get 0 and *reason "". */
MARVOLAN_API int marvolan_geokey(const marvolan_record* record, size_t index, int* type, size_t* count,
                                 const char** reason);

/* A SHORT or DOUBLE key's numbers (SHORTs are exact as doubles): their count,
 * and *values points at them (null when there are none). */
MARVOLAN_API size_t marvolan_geokey_numbers(const marvolan_record* record, size_t index, const double** values);

/* An ASCII key's text, without its closing "|", up to its first 0 byte; null
 * for a SHORT or DOUBLE key, an index past the last and a null record. The
 * bytes are the file's: ASCII by the format, passed on as they are otherwise.
 * Unlike the other getters, it says "absent" with "" for an ASCII key whose
 * value could not be taken (marvolan_geokey_numbers gives no numbers for such
 * a SHORT or DOUBLE key): "" is then either an empty text or none at all, and
 * marvolan_geokey's *reason tells them apart ("" only for an empty text).
 * Callers since 2.4 rely on the "", so it stays. */
MARVOLAN_API const char* marvolan_geokey_text(const marvolan_record* record, size_t index);

/* A MARVOLAN_GEOKEY_ type's text ("SHORT", "DOUBLE", "ASCII"); "unknown
 * GeoKey type code" for another number, such as the 0 marvolan_geokey gives
 * past the last key. Static, never null. Since 2.5. */
MARVOLAN_API const char* marvolan_geokey_type_text(int type);

/* GTModelTypeGeoKey's values (the macros since 2.5; the values are the file's). */
#define MARVOLAN_MODEL_NONE 0
#define MARVOLAN_MODEL_PROJECTED 1
#define MARVOLAN_MODEL_GEOGRAPHIC 2
#define MARVOLAN_MODEL_GEOCENTRIC 3
#define MARVOLAN_MODEL_USER_DEFINED 32767 /* the file defines the model by further keys */
/* GTModelTypeGeoKey's first SHORT as the file holds it: one of the
 * MARVOLAN_MODEL_ values, or any other number up to 65535 a file holds,
 * passed on as it is. MARVOLAN_MODEL_NONE when the key is absent, holds 0
 * ("undefined"), is not a SHORT, or could not be read. It is the file's
 * number and not the library's code, so it has no _text function. */
MARVOLAN_API int marvolan_model_type(const marvolan_record* record);

#define MARVOLAN_RASTER_UNKNOWN 0 /* GTRasterTypeGeoKey absent, or a value not below */
#define MARVOLAN_RASTER_AREA 1    /* the tie point names the corner of its pixel */
#define MARVOLAN_RASTER_POINT 2   /* the tie point names the centre of its pixel */
MARVOLAN_API int marvolan_raster_type(const marvolan_record* record);

/* A MARVOLAN_RASTER_ type's text; "unknown raster type code" for another
 * number. Static, never null. Since 2.5. */
MARVOLAN_API const char* marvolan_raster_type_text(int type);

/* The coordinate systems, by the key that names each. */
#define MARVOLAN_CRS_PROJECTED 3072  /* ProjectedCSTypeGeoKey */
#define MARVOLAN_CRS_GEOGRAPHIC 2048 /* GeographicTypeGeoKey */
#define MARVOLAN_CRS_VERTICAL 4096   /* VerticalCSTypeGeoKey */

#define MARVOLAN_CRS_NONE 0         /* the key is absent, or says "undefined" (0) */
#define MARVOLAN_CRS_EPSG 1         /* *code is the EPSG code the key names */
#define MARVOLAN_CRS_USER_DEFINED 2 /* 32767: the file defines it by further keys */
/* Which of the three the key gives; *code (when not null) gets its value
 * (0 for MARVOLAN_CRS_NONE, 32767 for MARVOLAN_CRS_USER_DEFINED). A which
 * other than the three keys above, or a null record, gives MARVOLAN_CRS_NONE. */
MARVOLAN_API int marvolan_crs(const marvolan_record* record, int which, int* code);

/* The text of what marvolan_crs returns (MARVOLAN_CRS_NONE, _EPSG or
 * _USER_DEFINED); "unknown CRS kind code" for another number. Static, never
 * null. Since 2.5. */
MARVOLAN_API const char* marvolan_crs_kind_text(int kind);

/* The units of measure, by the key that names each: a CRS code alone can
 * mislead where a file's units key says otherwise (a projected CRS in metres
 * whose file says US survey feet, say). */
#define MARVOLAN_UNITS_PROJECTED_LINEAR 3076   /* ProjLinearUnitsGeoKey */
#define MARVOLAN_UNITS_GEOGRAPHIC_LINEAR 2052  /* GeogLinearUnitsGeoKey */
#define MARVOLAN_UNITS_GEOGRAPHIC_ANGULAR 2054 /* GeogAngularUnitsGeoKey */
#define MARVOLAN_UNITS_VERTICAL 4099           /* VerticalUnitsGeoKey */
/* The unit the key names: returns its code (9001 for metres, 9003 for US
 * survey feet, 9102 for degrees, 32767 for a unit the file defines by further
 * keys), or 0 when the key is absent, is not a SHORT, or could not be read;
 * and *name (when not null) gets the unit's English name, static, for the
 * codes GeoTIFF lists and 32767, or null for another code or 0. A which other
 * than the four keys above, or a null record, gives 0. Since 2.6. */
MARVOLAN_API int marvolan_units(const marvolan_record* record, int which, const char** name);

/* Where the affine transform came from. */
#define MARVOLAN_TRANSFORM_NONE 0
#define MARVOLAN_TRANSFORM_TIE_POINT 1      /* the first tie point and the pixel scale */
#define MARVOLAN_TRANSFORM_MATRIX 2         /* ModelTransformationTag */
#define MARVOLAN_TRANSFORM_WORLD_FILE 3     /* the world file marvolan_world_file names */

/* The image's affine transform: a pixel's column c and row r (0, 0 being the
 * corner of the first pixel) lie at
 *   x = t[0] + c * t[1] + r * t[2],  y = t[3] + c * t[4] + r * t[5]
 * in its CRS. A PixelIsPoint image's tie point names the centre of the first
 * pixel, so its transform is moved back by half a pixel, as GIS readers do.
 * Returns where it came from; t (six doubles, when not null) is set only when
 * there is one. */
MARVOLAN_API int marvolan_transform(const marvolan_record* record, double* t);

/* A MARVOLAN_TRANSFORM_ source's text; "unknown transform source code" for
 * another number. Static, never null. Since 2.5. */
MARVOLAN_API const char* marvolan_transform_source_text(int source);

/* The world file's path, when one was found beside the image (read or not,
 * see marvolan_field_state); "" otherwise, null for a null record. */
MARVOLAN_API const char* marvolan_world_file(const marvolan_record* record);

/* The image's entry in the JSON report that `marvolan -j` writes: one
 * object, UTF-8, with no comma or line end around it, the very bytes the
 * program writes for the same path and record (the program reads with
 * MARVOLAN_FLAG_WORLD_FILE | MARVOLAN_FLAG_BIGTIFF and, since 2.8,
 * MARVOLAN_FLAG_STRUCTURE; a record read with less holds less: one read
 * without the structure has no "structure" member). path is the
 * name the entry carries. *entry gets a buffer the caller gives back with
 * marvolan_free, ended by a 0 byte, and *size its length. Since 2.6. */
MARVOLAN_API int marvolan_json_entry(const char* path, const marvolan_record* record, char** entry, size_t* size);

/* The raster's structure (since 2.8): what an image holds beside where it
 * lies, for catalogues and tile indexes. Given by records read with
 * MARVOLAN_FLAG_STRUCTURE, from the same reads as the rest (a
 * cloud-optimised GeoTIFF's overview directories lie in its first read);
 * a value that lies past them is MARVOLAN_FIELD_UNREADABLE with where it
 * lies, never fetched. A record read without the bit gives none: every
 * structure field is MARVOLAN_FIELD_ABSENT.
 *
 * Each field names the getters that take it: marvolan_field_state takes
 * every one; the others as listed. A TIFF gives every field but the two
 * PNG ones; a JPEG gives MARVOLAN_BANDS; a PNG MARVOLAN_BANDS,
 * MARVOLAN_COLOUR_TYPE and MARVOLAN_PALETTE. An absent TIFF field has the
 * value TIFF gives it (no compression, one band of one bit, chunky), which
 * the getters leave to the caller: they give only what the file holds. */
#define MARVOLAN_FLAG_STRUCTURE 16u

/* SamplesPerPixel with BitsPerSample and SampleFormat; a JPEG's components
 * and precision; a PNG's colour type and bit depth. marvolan_value: the
 * band count; marvolan_band: each band. */
#define MARVOLAN_BANDS 8
/* Compression. marvolan_value: its code (1 none, 5 LZW, 8 deflate, ...);
 * marvolan_value_text: its usual name, lower case as rasterio's profile
 * spells it ("none", "lzw", "deflate", "jpeg", "zstd", ...), null for a
 * code without one. */
#define MARVOLAN_COMPRESSION 9
/* PhotometricInterpretation. marvolan_value: its code; marvolan_value_text:
 * "minisblack", "rgb", "palette", "ycbcr", ... (null for another code). */
#define MARVOLAN_PHOTOMETRIC 10
/* PlanarConfiguration. marvolan_value: 1 (chunky: a pixel's samples
 * together) or 2 (planar: each band apart), or the file's other number. */
#define MARVOLAN_PLANAR 11
/* Predictor. marvolan_value: its code; marvolan_value_text: "none",
 * "horizontal", "floating point" (null for another code). */
#define MARVOLAN_PREDICTOR 12
/* Strips or tiles. marvolan_value: MARVOLAN_BLOCKS_STRIPS or _TILES;
 * marvolan_value_text: "strips" or "tiles"; marvolan_numbers: the block's
 * width and height in pixels (a strip is as wide as the image). */
#define MARVOLAN_BLOCKS 13
#define MARVOLAN_BLOCKS_STRIPS 1
#define MARVOLAN_BLOCKS_TILES 2
/* GDAL's nodata value (TIFF tag 42113). marvolan_value: the number, NaN and
 * the infinities included; marvolan_value_text: the file's text. A text
 * that is no number is MARVOLAN_FIELD_UNREADABLE and still has its text. */
#define MARVOLAN_NODATA 14
/* GDAL's per-band metadata (TIFF tag 42112): scale, offset, unit and
 * description, by marvolan_band_value and marvolan_band_text. Only the
 * XML GDAL writes is read. */
#define MARVOLAN_BAND_METADATA 15
/* The directories after the first, by the chain of directories: overviews,
 * masks and pages. marvolan_value: how many; marvolan_directory: each. A
 * chain that goes on past the bytes read, or loops, is
 * MARVOLAN_FIELD_UNREADABLE, with the directories before that point. */
#define MARVOLAN_OVERVIEWS 16
/* A cloud-optimised layout: every directory and overview before the image
 * data, in tiles, as GDAL's layout block says where written and the file
 * shows where held. marvolan_value: 1 or 0; marvolan_value_text: GDAL's
 * layout block as written ("LAYOUT=IFDS_BEFORE_DATA\n..."), "" when there is none.
 * A layout block the file belies is MARVOLAN_FIELD_UNREADABLE. */
#define MARVOLAN_CLOUD_OPTIMISED 17
/* A PNG's colour type. marvolan_value: its number (0 greyscale, 2 RGB, 3
 * palette, 4 greyscale and alpha, 6 RGBA); marvolan_value_text: its name. */
#define MARVOLAN_COLOUR_TYPE 18
/* A palette PNG's palette. marvolan_value: its number of entries. */
#define MARVOLAN_PALETTE 19

/* A structure field's number, as each field above says: 1 and *value (when
 * value is not null), or 0 when the record has none (absent or unreadable,
 * another field, a null record). Since 2.8. */
MARVOLAN_API int marvolan_value(const marvolan_record* record, int field, double* value);

/* A structure field's text, as each field above says; null when the record
 * has none (absent, another field, a null record). Lives as long as the
 * record. Since 2.8. */
MARVOLAN_API const char* marvolan_value_text(const marvolan_record* record, int field);

/* A band's data type: the container its samples fit in, as numpy and GDAL
 * name it (a 12-bit sample is MARVOLAN_DATA_UINT16 of 12 bits). */
#define MARVOLAN_DATA_UNKNOWN 0
#define MARVOLAN_DATA_UINT8 1
#define MARVOLAN_DATA_INT8 2
#define MARVOLAN_DATA_UINT16 3
#define MARVOLAN_DATA_INT16 4
#define MARVOLAN_DATA_UINT32 5
#define MARVOLAN_DATA_INT32 6
#define MARVOLAN_DATA_UINT64 7
#define MARVOLAN_DATA_INT64 8
#define MARVOLAN_DATA_FLOAT16 9
#define MARVOLAN_DATA_FLOAT32 10
#define MARVOLAN_DATA_FLOAT64 11
#define MARVOLAN_DATA_CINT16 12
#define MARVOLAN_DATA_CINT32 13
#define MARVOLAN_DATA_CFLOAT32 14
#define MARVOLAN_DATA_CFLOAT64 15
#define MARVOLAN_DATA_OTHER 16 /* a depth no container of its kind holds (a 96-bit integer) */

/* The band at index (0 for the first, below marvolan_value's band count):
 * returns its data type, one of the MARVOLAN_DATA_ codes, and *bits (when
 * not null) its bits as the file gives them; MARVOLAN_DATA_UNKNOWN and 0
 * past the last band. Since 2.8. */
MARVOLAN_API int marvolan_band(const marvolan_record* record, size_t index, unsigned* bits);

/* A MARVOLAN_DATA_ code's text, numpy's name ("uint8", "int16", "float32",
 * "cfloat64", "other"), or for MARVOLAN_DATA_UNKNOWN that it was not read;
 * "unknown data type code" for another number. Static, never null. Since 2.8. */
MARVOLAN_API const char* marvolan_data_type_text(int type);

#define MARVOLAN_BAND_SCALE 1       /* marvolan_band_value */
#define MARVOLAN_BAND_OFFSET 2      /* marvolan_band_value */
#define MARVOLAN_BAND_UNIT 3        /* marvolan_band_text */
#define MARVOLAN_BAND_DESCRIPTION 4 /* marvolan_band_text */

/* A band's MARVOLAN_BAND_SCALE or _OFFSET from GDAL's metadata: 1 and
 * *value (when not null), or 0 when the file gives none for the band. Since 2.8. */
MARVOLAN_API int marvolan_band_value(const marvolan_record* record, size_t index, int which, double* value);

/* A band's MARVOLAN_BAND_UNIT or _DESCRIPTION from GDAL's metadata: "" when
 * the file gives none for the band; null past the last band, for another
 * which, or a null record. Since 2.8. */
MARVOLAN_API const char* marvolan_band_text(const marvolan_record* record, size_t index, int which);

/* What a directory after the first holds, by its NewSubfileType. */
#define MARVOLAN_DIRECTORY_NONE 0          /* past the last */
#define MARVOLAN_DIRECTORY_OVERVIEW 1      /* a reduced-resolution image of the first */
#define MARVOLAN_DIRECTORY_MASK 2          /* a transparency mask of the first */
#define MARVOLAN_DIRECTORY_MASK_OVERVIEW 3 /* a mask of an overview */
#define MARVOLAN_DIRECTORY_PAGE 4          /* another image of a multi-page file */

/* The directory at index after the first, in the chain's order: returns
 * its kind, and *width and *height (when not null) its size; past the last,
 * MARVOLAN_DIRECTORY_NONE and 0. Since 2.8. */
MARVOLAN_API int marvolan_directory(const marvolan_record* record, size_t index, unsigned long* width,
                                    unsigned long* height);

/* A MARVOLAN_DIRECTORY_ kind's text ("overview", "mask", "mask overview",
 * "page"); "unknown directory kind code" for another number. Static, never null. Since 2.8. */
MARVOLAN_API const char* marvolan_directory_kind_text(int kind);

/* Gives back a buffer the library handed out; null is allowed. */
MARVOLAN_API void marvolan_free(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
