/* Where an image lies: its corners in its coordinate system, from the
 * library's affine transform, and the EPSG code of that system.
 *
 *     place image.tif [more images]
 */
#include <stdio.h>

#include <marvolan.h>

int main(int argc, char** argv) {
  int i;
  for (i = 1; i < argc; ++i) {
    marvolan_record* record = NULL;
    unsigned long width = 0, height = 0;
    double t[6];
    int code = 0, k;
    const char* system = "a CRS of its own";
    if (marvolan_read_file_flags(argv[i], MARVOLAN_FLAG_WORLD_FILE, &record) != MARVOLAN_OK) return 2;
    if (marvolan_transform(record, t) == MARVOLAN_TRANSFORM_NONE || !marvolan_size(record, MARVOLAN_WIDTH, &width) ||
        !marvolan_size(record, MARVOLAN_HEIGHT, &height)) {
      printf("%s: not placed\n", argv[i]);
      marvolan_free_record(record);
      continue;
    }
    if (marvolan_crs(record, MARVOLAN_CRS_PROJECTED, &code) != MARVOLAN_CRS_EPSG &&
        marvolan_crs(record, MARVOLAN_CRS_GEOGRAPHIC, &code) != MARVOLAN_CRS_EPSG)
      code = 0;
    if (marvolan_crs(record, MARVOLAN_CRS_PROJECTED, NULL) == MARVOLAN_CRS_NONE &&
        marvolan_crs(record, MARVOLAN_CRS_GEOGRAPHIC, NULL) == MARVOLAN_CRS_NONE)
      system = "no CRS named";
    if (code) printf("%s: EPSG:%d", argv[i], code);
    else printf("%s: %s", argv[i], system);
    /* Column c and row r lie at x = t0 + c*t1 + r*t2, y = t3 + c*t4 + r*t5; (0, 0) is the outer corner. */
    for (k = 0; k < 4; ++k) {
      const double c = (k == 1 || k == 2) ? (double)width : 0.0, r = k >= 2 ? (double)height : 0.0;
      printf(" (%.17g %.17g)", t[0] + c * t[1] + r * t[2], t[3] + c * t[4] + r * t[5]);
    }
    putchar('\n');
    marvolan_free_record(record);
  }
  return 0;
}
