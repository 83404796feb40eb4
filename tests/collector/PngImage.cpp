/*
 * Decodes an 8-bit, non-interlaced RGB or RGBA PNG into packed 0xRRGGBB pixels with a Deflate
 * decoder of its own. decodePng walks the chunks, keeps the IHDR fields and joins every IDAT
 * payload into one zlib stream. It skips that stream's two-byte header and hands the rest to a
 * single-use Inflater, whose run() decodes block after block into one byte vector. The rows are
 * then unfiltered against the row above and packed into PngImage::pixels. Inflater throws Bad on
 * malformed data, and decodePng returns its message as the error text.
 */
#include "PngImage.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace orvo_test {

namespace {

// Thrown only by Inflater; decodePng catches it and returns what() as the error string.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Deflate (RFC 1951): stored, fixed and dynamic Huffman blocks, decoded
// with canonical code counts.
class Inflater {
 public:
  Inflater(const uint8_t *data, size_t size) : in_(data), size_(size) {}

  // Decodes blocks until one whose first header bit is set. Type 0 is stored, 1 is fixed Huffman,
  // 2 is dynamic Huffman, and 3 is rejected. The output is moved out, so each Inflater serves one
  // run().
  std::vector<uint8_t> run() {
    int last;
    do {
      last = bits(1);
      const int type = bits(2);
      if (type == 0)
        stored();
      else if (type == 1)
        fixed();
      else if (type == 2)
        dynamic();
      else
        throw Bad("bad deflate block type");
    } while (!last);
    return std::move(out_);
  }

 private:
  // Canonical code table. count[len] is how many symbols have a code of len bits, and count[0]
  // collects unused symbols. symbol[] lists the used symbols ordered by length, then by value. Its
  // 320 entries cover the largest alphabet here, which is 288.
  struct Huffman {
    short count[16] = {};
    short symbol[320] = {};
  };

  // Returns the next `need` bits, least significant first. It pulls whole bytes in only when
  // needed, so fewer than 8 bits stay buffered between calls. need 0 reads nothing and returns 0,
  // which codes() relies on for codes with no extra bits.
  int bits(int need) {
    uint32_t value = bitBuffer_;
    while (bitCount_ < need) {
      if (pos_ >= size_) throw Bad("deflate data ends early");
      value |= static_cast<uint32_t>(in_[pos_++]) << bitCount_;
      bitCount_ += 8;
    }
    bitBuffer_ = value >> need;
    bitCount_ -= need;
    return static_cast<int>(value & ((1u << need) - 1));
  }

  // Dropping the partial byte still buffered moves to the next byte boundary, where a stored
  // block's LEN starts. LEN must equal the one's complement of NLEN, both little-endian, and the
  // LEN bytes are then copied unchanged.
  void stored() {
    bitBuffer_ = 0;
    bitCount_ = 0;
    if (pos_ + 4 > size_) throw Bad("stored block ends early");
    const unsigned len = in_[pos_] | (in_[pos_ + 1] << 8);
    const unsigned nlen = in_[pos_ + 2] | (in_[pos_ + 3] << 8);
    pos_ += 4;
    if (len != (~nlen & 0xffff) || pos_ + len > size_) throw Bad("bad stored block");
    out_.insert(out_.end(), in_ + pos_, in_ + pos_ + len);
    pos_ += len;
  }

  // offs[len] is where codes of that length start in symbol[], the running sum of the shorter
  // counts with count[0] left out. Example: for fixed() the 24 seven-bit symbols (256 to 279) take
  // places 0 to 23, and the 152 eight-bit symbols start at 24.
  static void build(Huffman &h, const short *length, int n) {
    for (int i = 0; i < 16; ++i) h.count[i] = 0;
    for (int s = 0; s < n; ++s) ++h.count[length[s]];
    short offs[16];
    offs[1] = 0;
    for (int len = 1; len < 15; ++len) offs[len + 1] = static_cast<short>(offs[len] + h.count[len]);
    for (int s = 0; s < n; ++s)
      if (length[s] != 0) h.symbol[offs[length[s]]++] = static_cast<short>(s);
  }

  // Reads a code one bit at a time, most significant first. `first` is the first canonical code of
  // the current length, and `index` counts the symbols of all shorter lengths. Example with the
  // fixed table: after seven 0 bits, code and first are both 0, and 0 - 24 < 0 returns symbol[0],
  // which is 256, the end of a block. If nothing matches within 15 bits, it throws.
  int decode(const Huffman &h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
      code |= bits(1);
      const int count = h.count[len];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    throw Bad("bad Huffman code");
  }

  // Emits literals and copies matches until symbol 256. The tables are indexed by length code
  // minus 257 and by distance code, and give the base value plus how many extra bits to add to it.
  void codes(const Huffman &lengths, const Huffman &distances) {
    static const short kLengthBase[] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                        15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                        67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const short kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                         2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const short kDistBase[] = {
        1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const short kDistExtra[] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (;;) {
      int symbol = decode(lengths);
      if (symbol < 256) {
        out_.push_back(static_cast<uint8_t>(symbol));
      } else if (symbol == 256) {
        return;
      } else {
        symbol -= 257;
        if (symbol >= 29) throw Bad("bad length code");
        const size_t len = static_cast<size_t>(kLengthBase[symbol] + bits(kLengthExtra[symbol]));
        const int d = decode(distances);
        if (d >= 30) throw Bad("bad distance code");
        const size_t dist =
            static_cast<size_t>(kDistBase[d]) + static_cast<size_t>(bits(kDistExtra[d]));
        if (dist > out_.size()) throw Bad("distance beyond the start");
        // Copies byte by byte from the output itself, so overlapping matches work: distance 1 with
        // length 5 repeats the last byte five times. The source is re-indexed on every step, so
        // reallocation by push_back does no harm.
        for (size_t i = 0; i < len; ++i) out_.push_back(out_[out_.size() - dist]);
      }
    }
  }

  // Fixed code lengths for the 288 literal/length symbols, then 30 five-bit distance codes. The
  // same array is reused for both tables.
  void fixed() {
    short length[288];
    int s = 0;
    for (; s < 144; ++s) length[s] = 8;
    for (; s < 256; ++s) length[s] = 9;
    for (; s < 280; ++s) length[s] = 7;
    for (; s < 288; ++s) length[s] = 8;
    Huffman lengths, distances;
    build(lengths, length, 288);
    for (s = 0; s < 30; ++s) length[s] = 5;
    build(distances, length, 30);
    codes(lengths, distances);
  }

  // The header gives 257 to 288 literal/length codes, 1 to 32 distance codes and 4 to 19
  // code-length codes. The 3-bit code-length lengths arrive in kOrder's order, and the zeroed
  // array leaves any that are not sent at 0.
  void dynamic() {
    static const short kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
    const int nlen = bits(5) + 257, ndist = bits(5) + 1, ncode = bits(4) + 4;
    if (nlen > 286 || ndist > 30) throw Bad("bad code counts");
    short length[320] = {};
    for (int i = 0; i < ncode; ++i) length[kOrder[i]] = static_cast<short>(bits(3));
    Huffman lencode;
    build(lencode, length, 19);
    int index = 0;
    while (index < nlen + ndist) {
      int symbol = decode(lencode);
      if (symbol < 16) {
        length[index++] = static_cast<short>(symbol);
        continue;
      }
      // Symbol 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros, and 18 writes
      // 11 to 138 zeros. The lengths run on from the literal part into the distance part, so a
      // repeat may cross between them.
      short value = 0;
      int repeat;
      if (symbol == 16) {
        if (index == 0) throw Bad("repeat with no previous length");
        value = length[index - 1];
        repeat = 3 + bits(2);
      } else if (symbol == 17) {
        repeat = 3 + bits(3);
      } else {
        repeat = 11 + bits(7);
      }
      if (index + repeat > nlen + ndist) throw Bad("too many lengths");
      while (repeat--) length[index++] = value;
    }
    Huffman lengths, distances;
    build(lengths, length, nlen);
    build(distances, length + nlen, ndist);
    codes(lengths, distances);
  }

  const uint8_t *in_;
  size_t size_;
  size_t pos_ = 0;
  uint32_t bitBuffer_ = 0;
  int bitCount_ = 0;
  std::vector<uint8_t> out_;
};

uint32_t be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

std::string decodePng(const std::string &bytes, PngImage &image) {
  try {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes.data());
    const size_t n = bytes.size();
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Input shorter than the eight signature bytes, or not starting with them, is rejected before
    // any chunk is read.
    if (n < 8 || std::memcmp(p, kSignature, 8) != 0) return "not a PNG file";
    size_t at = 8;
    int colorType = -1, bitDepth = 0, interlace = 0;
    std::vector<uint8_t> compressed;
    // Each chunk is a big-endian length, a four-character type, the data and four trailing bytes
    // that are skipped unread, hence 12 + length. Other chunk types are stepped over. An IHDR
    // shorter than 13 bytes is ignored, which leaves bitDepth at 0.
    while (at + 8 <= n) {
      const uint32_t length = be32(p + at);
      const std::string type(reinterpret_cast<const char *>(p + at + 4), 4);
      if (at + 12 + length > n) return "chunk " + type + " ends early";
      const uint8_t *data = p + at + 8;
      if (type == "IHDR" && length >= 13) {
        image.width = be32(data);
        image.height = be32(data + 4);
        bitDepth = data[8];
        colorType = data[9];
        interlace = data[12];
      } else if (type == "IDAT") {
        compressed.insert(compressed.end(), data, data + length);
      } else if (type == "IEND") {
        break;
      }
      at += 12 + length;
    }
    // Without a usable IHDR, bitDepth stays 0 and colorType -1, so a missing header is also
    // reported here.
    if (bitDepth != 8 || (colorType != 2 && colorType != 6) || interlace != 0)
      return "unsupported PNG: bit depth " + std::to_string(bitDepth) + ", color type " +
             std::to_string(colorType) + ", interlace " + std::to_string(interlace);
    if (compressed.size() < 2) return "no image data";
    // The two bytes skipped are the zlib header. Decoding stops after the final Deflate block, so
    // any bytes after it are not read.
    const std::vector<uint8_t> raw = Inflater(compressed.data() + 2, compressed.size() - 2).run();
    const size_t bpp = colorType == 6 ? 4 : 3;
    const size_t stride = image.width * bpp;
    // Each row is one filter-type byte followed by stride bytes; a 1366-pixel RGBA row, for
    // example, is 1 + 5464 bytes.
    if (raw.size() < (stride + 1) * image.height) return "image data too short";
    // prev starts as zeros because the filters treat the row above the first row as zero. a is the
    // byte bpp to the left, b the byte above, and c the byte above-left.
    std::vector<uint8_t> prev(stride, 0), row(stride);
    image.pixels.clear();
    image.pixels.reserve(static_cast<size_t>(image.width) * image.height);
    for (uint32_t y = 0; y < image.height; ++y) {
      const uint8_t *line = raw.data() + y * (stride + 1);
      const int filter = line[0];
      for (size_t x = 0; x < stride; ++x) {
        const int a = x >= bpp ? row[x - bpp] : 0;
        const int b = prev[x];
        const int c = x >= bpp ? prev[x - bpp] : 0;
        int predicted = 0;
        // Filters 0 to 4 are None, Sub, Up, Average and Paeth, and the uint8_t cast wraps the sum
        // modulo 256. Example: Average of a = 200 and b = 101 predicts 150, so a stored 10 gives
        // 160.
        switch (filter) {
          case 0:
            break;
          case 1:
            predicted = a;
            break;
          case 2:
            predicted = b;
            break;
          case 3:
            predicted = (a + b) / 2;
            break;
          case 4: {
            const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
            predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            break;
          }
          default:
            return "bad filter type " + std::to_string(filter);
        }
        row[x] = static_cast<uint8_t>(line[1 + x] + predicted);
      }
      // Only the first three bytes of each pixel are kept, so an RGBA image loses its alpha.
      for (uint32_t x = 0; x < image.width; ++x) {
        const uint8_t *px = row.data() + x * bpp;
        image.pixels.push_back((static_cast<uint32_t>(px[0]) << 16) | (px[1] << 8) | px[2]);
      }
      prev.swap(row);
    }
    return "";
  } catch (const Bad &e) {
    return e.what();
  }
}

}  // namespace orvo_test
