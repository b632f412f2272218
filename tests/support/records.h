// Checks shared by the JPEG and PNG reader tests: these formats carry sizes only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "readers/metadata.h"

inline void expectSizeRecord(const imageMetadata& m, const std::string& width, const std::string& height,
                             const std::string& err) {
  EXPECT_EQ("N/A", m.modelTiePoint);
  EXPECT_EQ("N/A", m.pixelScale);
  EXPECT_EQ(width, m.imageWidth);
  EXPECT_EQ(height, m.imageHeight);
  EXPECT_EQ(err, m.errorText);
}
