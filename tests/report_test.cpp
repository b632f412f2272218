#include "program/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "support/builders.h"
#include "support/capturedStderr.h"
#include "support/records.h"
#include "support/tempDir.h"

TEST(readForReport, aContainedFaultIsOneRecoveryLineAndAnEmptyRecord) {
  scopedTempDir dir;
  const std::string path = dir.write("huge.png", pngChunkFile("IHDR", 0xFFFFFFFF, bytesOf().fill(13).bytes()));
  capturedStderr captured;
  imageReading m;
  m.record = failureRecord({readError::system, "before"});
  ASSERT_TRUE(readForReport(path, depth::texts, false, m));
  const std::string err = captured.text();
  EXPECT_EQ(emptyRecord(readError::fault), m.record);
  EXPECT_EQ(0u, err.find("Recovering from panic in extractMetadata: "));
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n'));
  // The next image is read as usual, into the same reading; a path that names nothing gives no record.
  ASSERT_TRUE(readForReport(dir.write("ok.png", pngOf(8, 9)), depth::texts, false, m));
  EXPECT_EQ(sizeRecord(8, 9), m.record);
  EXPECT_FALSE(readForReport((dir.path() / "missing.png").string(), depth::texts, false, m));
  EXPECT_EQ(emptyRecord(readError::missing), m.record);
}

// Either slash or a drive's colon ends the folder part. A trailing separator is dropped, but a
// bare root keeps its own.
TEST(lastElement, namesTheFile) {
  struct row {
    std::string path, name;
  };
  const row rows[] = {
      {"C:\\maps\\a.tif", "a.tif"}, {"/data/b.png", "b.png"},  {"a.tif", "a.tif"},
      {"C:a.tif", "a.tif"},         {"C:\\maps\\", "maps"},    {"mixed/sep\\c.jpg", "c.jpg"},
      {"C:\\", "\\"},               {"/", "/"},                {"\\\\server\\share\\d.tif", "d.tif"},
  };
  for (const row& r : rows) EXPECT_EQ(r.name, lastElement(r.path)) << r.path;
}

