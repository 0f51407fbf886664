#include "platform/media/video_frame_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

extern "C" {
#include <libswscale/swscale.h>
}

namespace pellix::platform::media {
namespace {

constexpr std::uint8_t kBlackLuma = 16;
constexpr std::uint8_t kNeutralChroma = 128;

// Full horizontal chroma input lets libswscale use its SIMD RGB readers, which it has only for
// that mode; it halves the scaler's time at the same picture (within one level).
constexpr int kScalerFlags = SWS_BILINEAR | SWS_FULL_CHR_H_INP;

int even_down(int value) { return value & ~1; }

void fill_rect(AVFrame& frame, int plane, int x, int y, int width, int height, std::uint8_t value) {
  if (width <= 0 || height <= 0) return;
  for (int row = y; row < y + height; ++row) {
    std::memset(frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane] + x,
                value, static_cast<std::size_t>(width));
  }
}

// Paints everything outside the placement black, in all three planes.
void fill_bars(AVFrame& frame, int width, int height, const VideoPlacement& at) {
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;
    const std::uint8_t value = plane == 0 ? kBlackLuma : kNeutralChroma;
    const int w = width >> shift, h = height >> shift;
    const int x0 = at.x >> shift, y0 = at.y >> shift;
    const int x1 = (at.x + at.width) >> shift, y1 = (at.y + at.height) >> shift;
    fill_rect(frame, plane, 0, 0, w, y0, value);
    fill_rect(frame, plane, 0, y1, w, h - y1, value);
    fill_rect(frame, plane, 0, y0, x0, y1 - y0, value);
    fill_rect(frame, plane, x1, y0, w - x1, y1 - y0, value);
  }
}

// --- Unscaled conversion ---------------------------------------------------------------------
//
// An image that lands at its own size (the common case: the screen at the video's size) skips
// the scaler: libswscale spends about 5 ms on a 1080p frame here, a third of the encoder's budget,
// and no packaged converter does BT.709 from RGB (libyuv's ARGB converters are BT.601 only).
// Luma per pixel, chroma from the mean of each 2x2 block, limited range, in fixed point with
// 15 fraction bits. The AVX2 rows compute exactly what the scalar rows compute.

constexpr int kFractionBits = 15;
constexpr double kRedWeight = 0.2126;
constexpr double kBlueWeight = 0.0722;
constexpr double kGreenWeight = 1.0 - kRedWeight - kBlueWeight;
constexpr double kLumaScale = 219.0 / 255.0;
constexpr double kChromaScale = 224.0 / 255.0;

constexpr int to_fixed(double value) {
  return static_cast<int>(value * (1 << kFractionBits) + (value < 0 ? -0.5 : 0.5));
}

constexpr int kYR = to_fixed(kRedWeight * kLumaScale);
constexpr int kYG = to_fixed(kGreenWeight * kLumaScale);
constexpr int kYB = to_fixed(kBlueWeight * kLumaScale);
// The weights of each chroma row sum to exactly zero, so that every grey has neutral chroma.
constexpr int kUR = to_fixed(-kRedWeight / (2 * (1 - kBlueWeight)) * kChromaScale);
constexpr int kUB = to_fixed(kChromaScale / 2);
constexpr int kUG = -kUR - kUB;
constexpr int kVB = to_fixed(-kBlueWeight / (2 * (1 - kRedWeight)) * kChromaScale);
constexpr int kVR = to_fixed(kChromaScale / 2);
constexpr int kVG = -kVR - kVB;
// Offsets with rounding folded in. Chroma works on sums of four pixels, two bits more. Every
// sum stays positive and within 16..235 / 16..240 after the shift: no clamping is needed.
constexpr int kLumaOffset = (kBlackLuma << kFractionBits) + (1 << (kFractionBits - 1));
constexpr int kChromaOffset = (kNeutralChroma << (kFractionBits + 2)) + (1 << (kFractionBits + 1));

// Two source rows of `width` pixels (even) into two luma rows and one row of each chroma plane,
// from pixel `from` (even) on.
struct RowPair {
  const std::uint8_t* top;
  const std::uint8_t* bottom;
  std::uint8_t* luma_top;
  std::uint8_t* luma_bottom;
  std::uint8_t* u;
  std::uint8_t* v;
};

void convert_rows_scalar(const RowPair& rows, std::ptrdiff_t from, std::ptrdiff_t width) {
  const auto luma = [](const std::uint8_t* p) {
    return static_cast<std::uint8_t>((kYB * p[0] + kYG * p[1] + kYR * p[2] + kLumaOffset) >>
                                     kFractionBits);
  };
  for (std::ptrdiff_t x = from; x < width; x += 2) {
    const std::uint8_t* a = rows.top + 4 * x;
    const std::uint8_t* b = rows.bottom + 4 * x;
    rows.luma_top[x] = luma(a);
    rows.luma_top[x + 1] = luma(a + 4);
    rows.luma_bottom[x] = luma(b);
    rows.luma_bottom[x + 1] = luma(b + 4);
    const int blue = a[0] + a[4] + b[0] + b[4];
    const int green = a[1] + a[5] + b[1] + b[5];
    const int red = a[2] + a[6] + b[2] + b[6];
    rows.u[x / 2] = static_cast<std::uint8_t>(
        (kUR * red + kUG * green + kUB * blue + kChromaOffset) >> (kFractionBits + 2));
    rows.v[x / 2] = static_cast<std::uint8_t>(
        (kVR * red + kVG * green + kVB * blue + kChromaOffset) >> (kFractionBits + 2));
  }
}

using ConvertRows = void (*)(const RowPair&, std::ptrdiff_t);

void convert_rows_baseline(const RowPair& rows, std::ptrdiff_t width) {
  convert_rows_scalar(rows, 0, width);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight BGRA pixels into eight luma values in 32-bit lanes, in order. `weights` holds
// (B, G, R, 0) per pixel; madd pairs B·wb + G·wg and R·wr + A·0, hadd joins the pairs.
[[gnu::target("avx2")]] __m256i luma8(const std::uint8_t* pixels, __m256i weights,
                                      __m256i offset) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
  const __m256i low = _mm256_madd_epi16(_mm256_unpacklo_epi8(bytes, zero), weights);
  const __m256i high = _mm256_madd_epi16(_mm256_unpackhi_epi8(bytes, zero), weights);
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(low, high), offset),
                           kFractionBits);
}

// 32 pixels of a row into 32 luma bytes.
[[gnu::target("avx2")]] void luma32(const std::uint8_t* pixels, std::uint8_t* out,
                                    __m256i weights, __m256i offset) {
  // packs/packus interleave 128-bit lanes; the permutation puts the bytes back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i first = _mm256_packs_epi32(luma8(pixels, weights, offset),
                                           luma8(pixels + 32, weights, offset));
  const __m256i second = _mm256_packs_epi32(luma8(pixels + 64, weights, offset),
                                            luma8(pixels + 96, weights, offset));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(first, second), order));
}

// The 16-bit channel sums of the four 2x2 blocks of eight pixels in each of two rows: blocks
// 0, 1 in the low 128-bit lane, 2, 3 in the high one, four channels each.
[[gnu::target("avx2")]] __m256i block_sums(const std::uint8_t* top, const std::uint8_t* bottom) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom));
  const __m256i low = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
  const __m256i high =
      _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
  return _mm256_add_epi16(_mm256_unpacklo_epi64(low, high), _mm256_unpackhi_epi64(low, high));
}

// One chroma plane's values of the eight blocks of 16 pixels, in order, in 32-bit lanes.
[[gnu::target("avx2")]] __m256i chroma8(__m256i first_sums, __m256i second_sums, __m256i weights,
                                        __m256i offset) {
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  const __m256i sums = _mm256_hadd_epi32(_mm256_madd_epi16(first_sums, weights),
                                         _mm256_madd_epi16(second_sums, weights));
  return _mm256_permutevar8x32_epi32(
      _mm256_srai_epi32(_mm256_add_epi32(sums, offset), kFractionBits + 2), order);
}

[[gnu::target("avx2")]] void convert_rows_avx2(const RowPair& rows, std::ptrdiff_t width) {
  const __m256i luma_weights = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG,
                                                 kYR, 0, kYB, kYG, kYR, 0);
  const __m256i u_weights = _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR,
                                              0, kUB, kUG, kUR, 0);
  const __m256i v_weights = _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR,
                                              0, kVB, kVG, kVR, 0);
  const __m256i luma_offset = _mm256_set1_epi32(kLumaOffset);
  const __m256i chroma_offset = _mm256_set1_epi32(kChromaOffset);
  std::ptrdiff_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* top = rows.top + 4 * x;
    const std::uint8_t* bottom = rows.bottom + 4 * x;
    luma32(top, rows.luma_top + x, luma_weights, luma_offset);
    luma32(bottom, rows.luma_bottom + x, luma_weights, luma_offset);
    __m256i u[2], v[2];
    for (int half = 0; half < 2; ++half) {
      const __m256i first = block_sums(top + 64 * half, bottom + 64 * half);
      const __m256i second = block_sums(top + 64 * half + 32, bottom + 64 * half + 32);
      u[half] = chroma8(first, second, u_weights, chroma_offset);
      v[half] = chroma8(first, second, v_weights, chroma_offset);
    }
    // 0xD8 swaps the middle 64-bit quarters, undoing the lane interleave of each pack.
    const __m256i u16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(u[0], u[1]), 0xD8);
    const __m256i v16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(v[0], v[1]), 0xD8);
    const __m256i uv = _mm256_permute4x64_epi64(_mm256_packus_epi16(u16, v16), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
  convert_rows_scalar(rows, x, width);
}
#endif

// Picked once, on first use. Not an ifunc: a resolver runs while the dynamic loader relocates,
// before sanitizer runtimes are up.
ConvertRows convert_rows() {
  static const ConvertRows chosen = [] {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return &convert_rows_avx2;
#endif
    return &convert_rows_baseline;
  }();
  return chosen;
}

// The image, whose size is even and equals the placement's, into the frame at the placement.
void convert_unscaled(const ScreenImage& image, AVFrame& frame, const VideoPlacement& at) {
  const ConvertRows convert = convert_rows();
  const std::ptrdiff_t stride = image.stride;
  const auto row_of = [&frame](int plane, int row, int x) {
    return frame.data[plane] + static_cast<std::ptrdiff_t>(row) * frame.linesize[plane] + x;
  };
  for (int y = 0; y < at.height; y += 2) {
    const std::uint8_t* top = image.pixels.get() + y * stride;
    convert({top, top + stride, row_of(0, at.y + y, at.x), row_of(0, at.y + y + 1, at.x),
             row_of(1, (at.y + y) / 2, at.x / 2), row_of(2, (at.y + y) / 2, at.x / 2)},
            at.width);
  }
}

}  // namespace

VideoPlacement video_placement(int source_width, int source_height, int width, int height) {
  const double scale = std::min(static_cast<double>(height) / source_height,
                                static_cast<double>(width) / source_width);
  VideoPlacement at;
  at.width = std::clamp(even_down(static_cast<int>(std::lround(source_width * scale))), 2, width);
  at.height =
      std::clamp(even_down(static_cast<int>(std::lround(source_height * scale))), 2, height);
  at.x = even_down((width - at.width) / 2);
  at.y = even_down((height - at.height) / 2);
  return at;
}

void fill_black(AVFrame& frame) {
  for (int plane = 0; plane < 3; ++plane) {
    const int shift = plane == 0 ? 0 : 1;
    fill_rect(frame, plane, 0, 0, frame.width >> shift, frame.height >> shift,
              plane == 0 ? kBlackLuma : kNeutralChroma);
  }
}

VideoFrameRenderer::~VideoFrameRenderer() { sws_freeContext(scaler_); }

bool VideoFrameRenderer::render(const ScreenImage& whole, AVFrame& frame) {
  // Never read past the buffer the image came with.
  if (!whole.usable()) return false;
  // A video's sides are even: a picture one pixel wider or taller (a region of an odd size) loses
  // its last column or row, and is never squeezed into a smaller picture with black bars beside.
  ScreenImage image = whole;
  if ((image.width & ~1U) == static_cast<std::uint32_t>(width_) &&
      (image.height & ~1U) == static_cast<std::uint32_t>(height_)) {
    image.width = static_cast<std::uint32_t>(width_);
    image.height = static_cast<std::uint32_t>(height_);
  }
  const int source_width = static_cast<int>(image.width);
  const int source_height = static_cast<int>(image.height);
  const VideoPlacement at = video_placement(source_width, source_height, width_, height_);
  const bool unscaled = at.width == source_width && at.height == source_height;
  if (!unscaled && (scaler_ == nullptr || scaler_source_width_ != source_width ||
                    scaler_source_height_ != source_height)) {
    sws_freeContext(scaler_);
    scaler_ = sws_getContext(source_width, source_height, AV_PIX_FMT_BGRA, at.width, at.height,
                             AV_PIX_FMT_YUV420P, kScalerFlags, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) return false;
    // Screen pixels are full-range sRGB; the video is BT.709 limited range.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(scaler_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    scaler_source_width_ = source_width;
    scaler_source_height_ = source_height;
  }
  if (unscaled) {
    convert_unscaled(image, frame, at);
    fill_bars(frame, width_, height_, at);
    return true;
  }
  const std::uint8_t* source[4] = {image.pixels.get(), nullptr, nullptr, nullptr};
  const int source_stride[4] = {static_cast<int>(image.stride), 0, 0, 0};
  std::uint8_t* target[4] = {
      frame.data[0] + static_cast<std::ptrdiff_t>(at.y) * frame.linesize[0] + at.x,
      frame.data[1] + static_cast<std::ptrdiff_t>(at.y / 2) * frame.linesize[1] + at.x / 2,
      frame.data[2] + static_cast<std::ptrdiff_t>(at.y / 2) * frame.linesize[2] + at.x / 2,
      nullptr};
  sws_scale(scaler_, source, source_stride, 0, source_height, target, frame.linesize);
  // The bars come last: the scaler's vector code writes whole blocks of pixels, past each row of
  // the picture into the bar beside it.
  fill_bars(frame, width_, height_, at);
  return true;
}

}  // namespace pellix::platform::media
