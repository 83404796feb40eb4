// Just enough of PNG to look at a browser's screenshot: 8-bit RGB or RGBA,
// not interlaced, decoded without any library.
#ifndef ORVO_TESTS_COLLECTOR_PNG_IMAGE_H
#define ORVO_TESTS_COLLECTOR_PNG_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace orvo_test {

struct PngImage {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row
};

// Returns "" on success, otherwise what is wrong with `bytes`.
std::string decodePng(const std::string &bytes, PngImage &image);

}  // namespace orvo_test

#endif
