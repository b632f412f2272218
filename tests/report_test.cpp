#include "report.h"

#include <gtest/gtest.h>


TEST(entryPieces, reportBytes) {
  const imageMetadata full{"0.000000 0.000000 0.000000 512.500000 300.250000 0.000000", "0.500000 0.500000 0.000000",
                           "640", "480", ""};
  const imageMetadata failed = failureRecord("Unsupported file type"), empty{};
  struct row {
    const char* name;
    std::string path;
    const imageMetadata* record;
    std::string bytes;
  };
  const row rows[] = {
      {"every value, no error", "C:\\maps\\a.tif", &full,
       "C:\\maps\\a.tif\r\n"
       "Model Tie Point               : 0.000000 0.000000 0.000000 512.500000 300.250000 0.000000\r\n"
       "Pixel Scale                   : 0.500000 0.500000 0.000000\r\n"
       "Image Width                   : 640\r\n"
       "Image Height                  : 480\r\n"
       "\r\n"},
      {"a failure record", "x.gif", &failed,
       "x.gif\r\n"
       "Model Tie Point               : N/A\r\n"
       "Pixel Scale                   : N/A\r\n"
       "Image Width                   : N/A\r\n"
       "Image Height                  : N/A\r\n"
       "Error                         : Unsupported file type\r\n"
       "\r\n"},
      {"the empty record after a fault", "bad.tif", &empty,
       "bad.tif\r\n"
       "Model Tie Point               : \r\n"
       "Pixel Scale                   : \r\n"
       "Image Width                   : \r\n"
       "Image Height                  : \r\n"
       "\r\n"},
      {"a file not found", "gone.png", nullptr, "gone.png\r\n? File not found\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.bytes, entryBytes(r.path, r.record));
  }
}

TEST(entryPieces, pathOutsideTheCodePageKeepsItsLineEnd) {
  const imageMetadata record = failureRecord("EOF");
  const std::string bytes = entryBytes("C:\\\xCE\xB3\xCE\xB7\\caf\xC3\xA9 \xE5\x9C\xB0.tif", &record);
  EXPECT_EQ(0u, bytes.find("C:\\\xE3\xE7\\caf? ?.tif\r\nModel Tie Point"));
}

TEST(entryPieces, valueWithLineFeedsGetsCrLf) {
  const imageMetadata record = failureRecord("two\nlines\r\nhere");
  EXPECT_NE(std::string::npos, entryBytes("a.tif", &record).find(": two\r\nlines\r\r\nhere\r\n\r\n"));
}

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

