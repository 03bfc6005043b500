/*
 * Draws a label's digits on a colour gradient, compresses the picture to JPEG and can grow it to
 * an exact byte size. picture_jpeg reduces the label to digits, then make_picture renders, encodes
 * and pads at falling dimensions and quality until a result fits; recent results sit in a short
 * list behind a mutex. live_view_jpeg shares the rendering and encoding, skips the padding and
 * keeps one frame behind a mutex of its own. The encoder handle is per thread, so it needs no
 * lock.
 */
#include "picture.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace tavro::sim {

namespace {

// Digits 0-9 in a 5 x 7 grid, a row per byte, the top bit of five first.
constexpr std::array<std::array<std::uint8_t, 7>, 10> kDigits = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
}};

constexpr std::size_t kSegmentOverhead = 4;         // marker and length field
constexpr std::size_t kMaxSegmentData = 65535 - 2;  // the length counts itself

// render indexes kDigits with the character minus '0', so this filter is what keeps that index
// within 0 to 9.
std::string digits_of(const std::string& label) {
  std::string out;
  for (char c : label)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// RGB pixels: a gradient, and the digits in white, as large as fit.
std::vector<unsigned char> render(const std::string& digits, int width, int height) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(40 + 120 * x / width);
      p[1] = static_cast<unsigned char>(60 + 100 * y / height);
      p[2] = static_cast<unsigned char>(140);
    }
  }
  if (digits.empty()) return rgb;
  const int cells = static_cast<int>(digits.size()) * 6;
  // A digit takes six cells, five drawn and one gap. Four digits at 1280 x 854 make 24 cells: 1024
  // / 24 gives 42 and 427 / 7 gives 61, so the scale is 42.
  const int scale = std::max(1, std::min(width * 8 / 10 / cells, height / 2 / 7));
  const int left = (width - cells * scale) / 2;
  const int top = (height - 7 * scale) / 2;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const auto& glyph = kDigits[static_cast<std::size_t>(digits[i] - '0')];
    for (int row = 0; row < 7 * scale; ++row) {
      for (int col = 0; col < 5 * scale; ++col) {
        if (!(glyph[static_cast<std::size_t>(row / scale)] & (0x10 >> (col / scale)))) continue;
        const int x = left + static_cast<int>(i) * 6 * scale + col;
        const int y = top + row;
        // The scale stays at 1 or more, so a long label can be wider than the picture: four digits
        // at 16 x 16 need 24 pixels, left is -4 and the outer columns are cut off.
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        p[0] = p[1] = p[2] = 250;
      }
    }
  }
  return rgb;
}

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

Bytes encode(const std::vector<unsigned char>& rgb, int width, int height, int quality) {
  static thread_local std::unique_ptr<void, TjFree> tj(tjInitCompress());
  unsigned char* out = nullptr;
  unsigned long len = 0;
  // A null out makes TurboJPEG allocate the buffer, so it goes back through tjFree on both paths.
  // An empty result means failure.
  if (!tj || tjCompress2(tj.get(), rgb.data(), width, 0, height, TJPF_RGB, &out, &len, TJSAMP_420,
                         quality, 0) != 0) {
    if (out) tjFree(out);
    return {};
  }
  Bytes jpeg(out, out + len);
  tjFree(out);
  return jpeg;
}

// The JPEG grown to `size` bytes by comment segments after its SOI marker.
std::optional<Bytes> padded(const Bytes& jpeg, std::uint64_t size) {
  if (jpeg.size() < 2 || size < jpeg.size()) return std::nullopt;
  std::uint64_t left = size - jpeg.size();
  // One to three bytes cannot hold a segment's marker and length, so make_picture has to try
  // another encoding.
  if (left > 0 && left < kSegmentOverhead) return std::nullopt;
  Bytes out;
  out.reserve(static_cast<std::size_t>(size));
  out.insert(out.end(), jpeg.begin(), jpeg.begin() + 2);
  std::uint32_t fill = 0;
  while (left > 0) {
    std::uint64_t data = std::min<std::uint64_t>(left - kSegmentOverhead, kMaxSegmentData);
    // A last segment too short to stand alone: this one leaves room for it.
    const std::uint64_t after = left - kSegmentOverhead - data;
    // With 65539 bytes left, data is 65533 and 2 bytes would remain; taking 4 off gives 65529 and
    // leaves 6, a segment with 2 data bytes.
    if (after > 0 && after < kSegmentOverhead) data -= kSegmentOverhead;
    const std::uint64_t length = data + 2;
    out.push_back(0xFF);
    out.push_back(0xFE);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    for (std::uint64_t i = 0; i < data; ++i)
      out.push_back(static_cast<std::uint8_t>('a' + fill++ % 26));
    left -= kSegmentOverhead + data;
  }
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

std::optional<Bytes> make_picture(const std::string& digits, std::uint64_t size) {
  static constexpr std::array<std::pair<int, int>, 7> kDimensions = {
      {{1280, 854}, {960, 640}, {640, 426}, {320, 214}, {160, 106}, {64, 42}, {16, 16}}};
  // Larger pictures come first, and better quality first within a size, so the first result that
  // can be padded is the one returned.
  for (const auto& [w, h] : kDimensions) {
    const std::vector<unsigned char> rgb = render(digits, w, h);
    for (int quality = 90; quality >= 10; quality -= 10) {
      const Bytes jpeg = encode(rgb, w, h, quality);
      if (jpeg.empty() || jpeg.size() > size) continue;
      if (auto out = padded(jpeg, size)) return out;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Bytes> picture_jpeg(const std::string& label, std::uint64_t size) {
  struct Entry {
    std::string digits;
    std::uint64_t size;
    std::optional<Bytes> bytes;
  };
  static std::mutex mutex;
  static std::deque<Entry> recent;
  constexpr std::size_t kKept = 8;
  const std::string digits = digits_of(label);
  {
    std::lock_guard lock(mutex);
    for (const Entry& e : recent)
      if (e.digits == digits && e.size == size) return e.bytes;
  }
  // Made without the lock, so other callers are not held up; two that miss together both add an
  // entry. A nullopt is kept too, which spares repeating up to 63 attempts.
  std::optional<Bytes> bytes = make_picture(digits, size);
  std::lock_guard lock(mutex);
  recent.push_front(Entry{digits, size, bytes});
  if (recent.size() > kKept) recent.pop_back();
  return bytes;
}

Bytes live_view_jpeg(const std::string& label) {
  static std::mutex mutex;
  static std::string last_label;
  static Bytes last;
  std::lock_guard lock(mutex);
  // A failed encode leaves last empty, so the next call tries again even for the same label.
  if (last.empty() || label != last_label) {
    last = encode(render(digits_of(label), 1280, 720), 1280, 720, 80);
    last_label = label;
  }
  return last;
}

}  // namespace tavro::sim
