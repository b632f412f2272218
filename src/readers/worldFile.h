// World files: six lines of text beside an image (.tfw, .jgw, .pgw, .wld, …)
// that give its affine transform, for images that carry none of their own.
#pragma once

#include <string>
#include <string_view>

#include "readers/record.h"

/// The six numbers of a world file's text, or why there are none: the first
/// six lines that are not blank, each one number (a decimal point or comma).
std::string parseWorldFile(std::string_view text, double (&world)[6]);

/// Looks beside the image at path, whose extension is as spelled (with its
/// "."), for a world file: "<first and last letter>w", then "<extension>w",
/// then "wld", each in lower case and, where the file system tells case
/// apart, then in upper case. The first that reads gives numbers its
/// transform; one that is there but does not read is passed over, and its
/// reason kept when none reads.
void readWorldFile(const std::string& path, std::string_view extension, imageNumbers& numbers);
