/* marvolan.h: the image readers of Marvolan as a C library.
 *
 * For each TIFF/GeoTIFF, JPEG or PNG image, the GeoTIFF model tie point, the
 * model pixel scale, the width and the height: as the five texts the report
 * shows (exactly the values and error texts marvolan.exe writes), and as
 * numbers at full precision.
 *
 * Ownership: every record the library hands out belongs to the caller, who
 * gives it back with marvolan_free_record; every buffer, with marvolan_free.
 * Texts a record returns live as long as the record.
 *
 * Threads: the library keeps no state between calls. Any number of threads
 * may read images at once; a record may be read from several threads, and
 * freed by one, once none reads it any more.
 *
 * Errors: functions return MARVOLAN_OK or an error code; nothing is thrown,
 * printed or ended across this interface. A file that cannot be read is not
 * an error: its record says why, as the report would.
 *
 * Paths and texts are UTF-8. On Windows a path takes every form marvolan.exe
 * takes, long paths included.
 *
 * C89; the names are the interface, stable within the major version. */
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
#define MARVOLAN_VERSION_MINOR 3

/* Results. */
#define MARVOLAN_OK 0
#define MARVOLAN_INVALID_ARGUMENT 1 /* a null pointer, or a path or name that is not valid UTF-8 */
#define MARVOLAN_OUT_OF_MEMORY 2

/* The fields of a record, in the report's order. */
#define MARVOLAN_TIE_POINT 0   /* "Model Tie Point" */
#define MARVOLAN_PIXEL_SCALE 1 /* "Pixel Scale" */
#define MARVOLAN_WIDTH 2       /* "Image Width" */
#define MARVOLAN_HEIGHT 3      /* "Image Height" */
#define MARVOLAN_ERROR 4       /* "Error": empty when there is nothing to say */

/* What was read of one image. Opaque: ask with the functions below. */
typedef struct marvolan_record marvolan_record;

/* The library's version as text, "<major>.<minor>" as the two macros above say. Static: not to be freed. */
MARVOLAN_API const char* marvolan_version(void);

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

/* Gives a record back; null is allowed. */
MARVOLAN_API void marvolan_free_record(marvolan_record* record);

/* 0 when the path named nothing (the report's "? File not found"): the
 * record's texts are then empty. 1 otherwise. */
MARVOLAN_API int marvolan_found(const marvolan_record* record);

/* A field as the report shows it (UTF-8): "N/A" for a value the image does
 * not give, numbers with six decimals, decimal sizes; empty for every field
 * after a contained fault in a reader. Null for a null record or an unknown field. */
MARVOLAN_API const char* marvolan_text(const marvolan_record* record, int field);

/* Why a reader gave up on the image, when a fault inside it was contained
 * (out of memory, say): the record's texts are then all empty, as the report
 * shows it. Empty when there was none; null for a null record. marvolan.exe
 * prints it on its error stream; the library prints nothing. */
MARVOLAN_API const char* marvolan_fault(const marvolan_record* record);

/* The numbers of MARVOLAN_TIE_POINT or MARVOLAN_PIXEL_SCALE as the file holds
 * them. Returns their count, and *values points at them (null when there are
 * none); 0 for other fields. */
MARVOLAN_API size_t marvolan_numbers(const marvolan_record* record, int field, const double** values);

/* MARVOLAN_WIDTH or MARVOLAN_HEIGHT as a number: 1 and *value when the image
 * gives it, 0 otherwise. */
MARVOLAN_API int marvolan_size(const marvolan_record* record, int field, unsigned long* value);

/* The report entry marvolan.exe writes for path and record: Windows-1253
 * bytes with CR LF line ends. *entry (*size bytes, with a 0 byte after them)
 * is the caller's, to give back with marvolan_free. */
MARVOLAN_API int marvolan_report_entry(const char* path, const marvolan_record* record, char** entry, size_t* size);

/* Gives back a buffer the library handed out; null is allowed. */
MARVOLAN_API void marvolan_free(void* buffer);

#ifdef __cplusplus
}
#endif

#endif
