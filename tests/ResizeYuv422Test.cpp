// The packed 4:2:2 resize: row filters against their model, the entry's
// checks, output sizes and mends, the figures of each method, and random
// requests in every variant against a double-precision reference (linear,
// super-sampling) and against each other, under guard pages.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "resize/ImageStatus.h"
#include "resize/ResizeMemory.h"
#include "resize/ResizeYuv422.h"
#include "resize/ResizeYuv422Cubic.h"
#include "resize/ResizeYuv422Rows.h"
#include "tests/ResizeTestSupport.h"

namespace velmora::test {
namespace {

using namespace velmora::resize;

// Every row-filter pair (generic, SSE2, SSE3, SSSE3) is run on the same random row, indices and
// weights as the horizontal and vertical models, for 0 to 5 pairs. Zero pairs checks that nothing
// is written at all.
TEST(ResizeYuv422Rows, MembersEqualTheModel) {
    const struct {
        decltype(&ResizeYuv422LinearRowH_Generic) h;
        decltype(&ResizeYuv422LinearRowV_Generic) v;
    } members[] = {{ResizeYuv422LinearRowH_Generic, ResizeYuv422LinearRowV_Generic},
                   {ResizeYuv422LinearRowH_Sse2, ResizeYuv422LinearRowV_Sse2},
                   {ResizeYuv422LinearRowH_Sse3, ResizeYuv422LinearRowV_Sse3},
                   {ResizeYuv422LinearRowH_Ssse3, ResizeYuv422LinearRowV_Ssse3}};
    // A fixed seed makes every run draw the same rows, indices and weights.
    std::mt19937 rng(3);
    for (int32_t pairs = 0; pairs <= 5; ++pairs) {
        // Luma indices reach at most 28 and chroma indices at most 24, so every sample they name
        // lies in these 32 bytes.
        std::vector<uint8_t> row(4 * 8);
        for (auto& b : row)
            b = static_cast<uint8_t>(rng());
        // Weights come two per output sample, first and second neighbour. The eight trailing luma
        // weights are never set by the loops and stay zero.
        std::vector<int32_t> yIndex(2 * pairs), cIndex(pairs);
        std::vector<uint16_t> yW(4 * pairs + 8), cW(2 * pairs);
        for (int32_t i = 0; i < 2 * pairs; ++i) {
            // Luma sits at even bytes, so a luma index is even, from 0 to 28.
            yIndex[i] = 2 * static_cast<int32_t>(rng() % 15);
            // Each weight pair sums to 16384, the 14-bit unit. The second weight is drawn from 0
            // to 16384 and the first is its complement.
            yW[2 * i + 1] = static_cast<uint16_t>(rng() % 16385);
            yW[2 * i] = static_cast<uint16_t>(16384 - yW[2 * i + 1]);
        }
        for (int32_t i = 0; i < pairs; ++i) {
            // A chroma index is a multiple of 4, the first byte of a pair, from 0 to 24.
            cIndex[i] = 4 * static_cast<int32_t>(rng() % 7);
            // The first chroma pair always puts the whole unit on its second sample, so the
            // all-one-side weight is always among the cases.
            cW[2 * i + 1] = i == 0 ? 16384 : static_cast<uint16_t>(rng() % 16385);
            cW[2 * i] = static_cast<uint16_t>(16384 - cW[2 * i + 1]);
        }
        // The buffer holds 2·pairs luma, then pairs U, then pairs V, plus one slot filled with 9.
        // Comparing whole vectors also compares that last slot, so a member may write no further
        // than the model does.
        std::vector<uint16_t> want(4 * pairs + 1, 9), got(want.size(), 9);
        ResizeYuv422LinearRowHModel(row.data(), pairs, yIndex.data(), cIndex.data(), yW.data(),
                                    cW.data(), want.data(), want.data() + 2 * pairs,
                                    want.data() + 3 * pairs);
        for (const auto& m : members) {
            // Refilling between members stops one member from passing on values left by the one
            // before.
            std::fill(got.begin(), got.end(), 9);
            m.h(row.data(), pairs, yIndex.data(), cIndex.data(), yW.data(), cW.data(), got.data(),
                got.data() + 2 * pairs, got.data() + 3 * pairs);
            EXPECT_EQ(got, want) << "pairs " << pairs;
            // Each pair gives four interleaved output bytes. The extra byte, filled with 7, must
            // survive the vertical member.
            std::vector<uint8_t> out(4 * pairs + 1, 7), ref(out.size(), 7);
            const uint32_t w = static_cast<uint32_t>(rng() % 16385);
            // The same buffer is passed as both upper and lower row of each plane, so the output
            // depends only on the rounding from the buffer's scale back to bytes.
            ResizeYuv422LinearRowVModel(ref.data(), pairs, w, want.data(), want.data(),
                                        want.data() + 2 * pairs, want.data() + 2 * pairs,
                                        want.data() + 3 * pairs, want.data() + 3 * pairs);
            m.v(out.data(), pairs, w, want.data(), want.data(), want.data() + 2 * pairs,
                want.data() + 2 * pairs, want.data() + 3 * pairs, want.data() + 3 * pairs);
            EXPECT_EQ(out, ref);
            // The vertical member wrote nothing past 4·pairs bytes.
            EXPECT_EQ(out.back(), 7);
        }
    }
    // Equal weights between 10 and 11: 672 in the buffer, 11 in the output.
    const uint8_t two[8] = {10, 0, 11, 0, 0, 0, 0, 0};
    // With zero indices, the two luma samples blended are bytes 0 and 2 (10 and 11). The chroma
    // samples are bytes 1 and 3, both zero.
    const int32_t yIndex[2] = {0, 0}, cIndex[1] = {0};
    alignas(16) const uint16_t yW[4] = {8192, 8192, 8192, 8192};
    const uint16_t cW[2] = {8192, 8192};
    alignas(16) uint16_t y[2];
    uint16_t u, v;
    // 8192·10 + 8192·11 = 172032 = 672·256, so the buffer keeps the luma at 64 times its value:
    // 10.5 · 64 = 672.
    ResizeYuv422LinearRowH_Generic(two, 1, yIndex, cIndex, yW, cW, y, &u, &v);
    EXPECT_EQ(y[0], 672);
    uint8_t out[4];
    // The two rows are the same, so weight 5000 and its complement 11384 add back to the whole
    // unit. 672/64 = 10.5 comes out as 11, a half rounded up.
    ResizeYuv422LinearRowV_Generic(out, 1, 5000, y, y, &u, &u, &v, &v);
    EXPECT_EQ(out[0], 11);
}

// A packed image between guards; pixel (x, y) has luma at byte 2x and its
// pair's U, V at bytes 4(x / 2) + 1 and + 3.
struct Yuv422Image {
    // A w-pixel row is 2w bytes of one channel. The default Back places the last byte of the last
    // stored row against the trailing guard.
    Yuv422Image(int32_t w, int32_t h, bool bottomUp, uint8_t fill, Flush flush = Flush::Back)
        : image(2 * w, h, 1, flush, bottomUp), width(w) {
        image.Fill([fill] { return fill; });
    }
    uint8_t* origin() const { return image.origin(); }
    int32_t step() const { return image.step(); }
    // `byte` counts bytes within the row, not pixels.
    uint8_t& at(int32_t byte, int32_t y) const { return image.at(byte, y, 0); }
    GuardedImage<uint8_t> image;
    int32_t width;
};

// The default request: an 8×8 source, the whole image as ROI, 16×16 pixels of destination room,
// factor 1, nearest.
struct Yuv422Call {
    int32_t srcW = 8, srcH = 8, roiX = 0, roiY = 0, roiW = 8, roiH = 8, dstW = 16, dstH = 16;
    double xF = 1, yF = 1;
    int32_t code = INTERP_NEAREST;
};

// Runs `c` in variant v on `src` into a fresh destination filled with 7.
int32_t CallVariant(int v, const Yuv422Call& c, const Yuv422Image& src, Yuv422Image& dst) {
    // The variant indexes the dispatch table. Image sizes, ROI and destination room are passed as
    // set in `c`, whatever the true size of the images.
    return ResizeYuv422DispatchTable[v](src.origin(), c.srcW, c.srcH, src.step(), c.roiX, c.roiY,
                                        c.roiW, c.roiH, dst.origin(), dst.step(), c.dstW, c.dstH,
                                        c.xF, c.yF, c.code);
}

// Output pixels and rows: the first byte per row and the first row that
// kept their fill.
std::pair<int32_t, int32_t> Written(const Yuv422Image& dst, int32_t w, int32_t h) {
    // The count stops at the first 7, so a test that uses this must keep every output byte from
    // being 7.
    int32_t cols = 0, rows = 0;
    while (cols < 2 * w && dst.at(cols, 0) != 7)
        ++cols;
    while (rows < h && dst.at(0, rows) != 7)
        ++rows;
    // Two bytes per pixel turn the byte count into pixels.
    return {cols / 2, rows};
}

// The source is 200 pixels wide and filled with 100, so every written byte is told apart from the
// fill of 7.
TEST(ResizeYuv422Entry, ChecksAndOutputSizes) {
    Yuv422Image src(200, 8, false, 100);
    for (int v = 0; v < av::kCpuVariantCount; ++v) {
        // Each case changes the default call, with srcW 200. A non-positive destination size still
        // gets a 2×1 image so the call has one to point at.
        auto run = [&](auto change) {
            Yuv422Call c;
            c.srcW = 200;
            change(c);
            Yuv422Image dst(c.dstW > 0 ? c.dstW : 2, c.dstH > 0 ? c.dstH : 1, false, 7);
            const int32_t status = CallVariant(v, c, src, dst);
            const auto written = Written(dst, c.dstW > 0 ? c.dstW : 2, c.dstH > 0 ? c.dstH : 1);
            return std::tuple{status, written.first, written.second};
        };
        using T = std::tuple<int32_t, int32_t, int32_t>;
        // The ROI runs past the 8-pixel width the call declares, so it is cut to the last 4
        // pixels.
        EXPECT_EQ(run([](auto& c) { c.srcW = 8, c.roiX = 4, c.roiW = 8; }), (T{0, 4, 8}));
        // 8·2 = 16 pixels exceed the room of 5, and 5 comes down to 4, a whole number of pairs.
        EXPECT_EQ(run([](auto& c) { c.dstW = 5, c.xF = 2; }), (T{0, 4, 8}));
        // 2·0.75 = 1.5 pixels gives one pair, while 2·0.7 = 1.4 gives no output. In rows, 2·0.25 =
        // 0.5 gives one row and 2·0.2 = 0.4 none.
        EXPECT_EQ(run([](auto& c) { c.roiW = 2, c.xF = 0.75; }), (T{0, 2, 8}));
        EXPECT_EQ(std::get<0>(run([](auto& c) { c.roiW = 2, c.xF = 0.7; })), STS_NO_OUTPUT_ERR);
        EXPECT_EQ(run([](auto& c) { c.roiH = 2, c.yF = 0.25; }), (T{0, 8, 1}));
        EXPECT_EQ(std::get<0>(run([](auto& c) { c.roiH = 2, c.yF = 0.2; })), STS_NO_OUTPUT_ERR);
        // 100·0.58 gives 58 pixels, already an even count.
        EXPECT_EQ(run([](auto& c) { c.roiW = 100, c.xF = 0.58, c.dstW = 100; }), (T{0, 58, 8}));
        // 10·0.7 = 7 pixels comes down to the even 6.
        EXPECT_EQ(run([](auto& c) { c.roiW = 10, c.xF = 0.7; }), (T{0, 6, 8}));
        // Code 8 refuses a factor of 1.5. Code 16 is no known method at all.
        EXPECT_EQ(std::get<0>(run([](auto& c) { c.code = 8, c.xF = 1.5; })), STS_RESIZE_FACTOR_ERR);
        EXPECT_EQ(std::get<0>(run([](auto& c) { c.code = 16; })), STS_INTERPOLATION_ERR);
        // The ROI starts at column 201 of a 201-wide image, so it meets none of the image and only
        // a warning comes back.
        EXPECT_EQ(std::get<0>(run([](auto& c) { c.roiX = 201, c.srcW = 201; })),
                  STS_NO_INTERSECTION_WARN);
        // An odd ROI start of 3 splits a pair and is refused as a size error.
        EXPECT_EQ(std::get<0>(run([](auto& c) { c.roiX = 3; })), STS_SIZE_ERR);
        // A one-pixel destination cannot hold a pair.
        EXPECT_EQ(std::get<0>(run([](auto& c) { c.dstW = 1; })), STS_SIZE_ERR);
        // Mends: non-finite factors refused; a huge factor clipped in double;
        // a ROI width near INT_MAX clipped.
        for (double bad : {std::nan(""), HUGE_VAL})
            EXPECT_EQ(std::get<0>(run([&](auto& c) { c.yF = bad; })), STS_RESIZE_FACTOR_ERR);
        // A factor of 1e10 is clipped to the 16 pixels of room, not overflowed.
        EXPECT_EQ(run([](auto& c) { c.xF = 1e10; }), (T{0, 16, 8}));
        // roiX + roiW would pass INT_MAX. The width is cut to the 4 pixels left in the image.
        EXPECT_EQ(run([](auto& c) { c.roiX = 196, c.roiW = INT_MAX - 1; }), (T{0, 4, 8}));
        Yuv422Image dst(4, 4, false, 7);
        // A null destination is reported although the source width of -1 is also bad.
        EXPECT_EQ(ResizeYuv422DispatchTable[v](src.origin(), -1, 8, src.step(), 0, 0, 8, 8, nullptr,
                                               8, 0, 0, 1, 1, 1),
                  STS_NULL_PTR_ERR);
    }
}

// Exact outputs worked by hand for each method in every variant: image edges, method fallbacks,
// outputs raised to one pair or row, and allocation failures.
TEST(ResizeYuv422Methods, Figures) {
    for (int v = 0; v < av::kCpuVariantCount; ++v) {
        // Linear x2 on a ROI of 4 pixels ending at the image's edge: the last
        // output luma is the last source luma.
        Yuv422Image src(8, 4, false, 0);
        // Byte x of row y holds 10x + y, so every byte of the 8×4 source differs.
        for (int32_t x = 0; x < 16; ++x)
            for (int32_t y = 0; y < 4; ++y)
                src.at(x, y) = static_cast<uint8_t>(10 * x + y);
        Yuv422Call c;
        // The ROI is the image's right half, pixels 4 to 7, doubled across.
        c.srcW = 8, c.srcH = 4, c.roiX = 4, c.roiW = 4, c.roiH = 4, c.xF = 2, c.yF = 1;
        c.code = INTERP_LINEAR;
        Yuv422Image dst(16, 16, false, 7);
        ASSERT_EQ(CallVariant(v, c, src, dst), STS_OK);
        // Byte 14 is the luma of the eighth output pixel and of source pixel 7. Byte 8 is the luma
        // of pixel 4, the ROI's first.
        EXPECT_EQ(dst.at(14, 0), src.at(14, 0));
        EXPECT_EQ(dst.at(0, 0), src.at(8, 0));
        // A 6-pixel image asked for cubic runs linear; a 2-pixel one nearest.
        for (int32_t w : {6, 2}) {
            Yuv422Call cubic = c;
            // The ROI covers the whole w-pixel image from column 0.
            cubic.srcW = cubic.roiW = w, cubic.roiX = 0, cubic.code = INTERP_CUBIC;
            Yuv422Call lower = cubic;
            lower.code = w == 6 ? INTERP_LINEAR : INTERP_NEAREST;
            Yuv422Image a(16, 16, false, 7), b(16, 16, false, 7);
            ASSERT_EQ(CallVariant(v, cubic, src, a), STS_OK);
            ASSERT_EQ(CallVariant(v, lower, src, b), STS_OK);
            // Whole images are compared, the fill outside the output included.
            EXPECT_EQ(a.image.Pixels(), b.image.Pixels());
        }
        // Nearest x0.5 on 8 pixels: luma 1, 3, 5, 7, pairs 1 and 3.
        Yuv422Call n;
        n.srcW = 8, n.srcH = 4, n.roiW = 8, n.roiH = 4, n.xF = 0.5;
        Yuv422Image near(16, 16, false, 7);
        ASSERT_EQ(CallVariant(v, n, src, near), STS_OK);
        // Step 2 and first position 1 pick source pixels 1, 3, 5, 7 and pairs 1, 3. Output bytes Y
        // U Y V then map to source bytes 2, 5, 6, 7 and 10, 13, 14, 15.
        const int32_t want[8] = {2, 5, 6, 7, 10, 13, 14, 15};
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(near.at(k, 0), src.at(want[k], 0)) << k;
        // Super-sampling halves: 2 + 3 + 3 + 3 gives 3.
        Yuv422Image ss(4, 2, false, 3);
        ss.at(0, 0) = 2;
        Yuv422Call s;
        s.srcW = s.roiW = 4, s.srcH = s.roiH = 2, s.xF = s.yF = 0.5, s.code = INTERP_SUPERSAMPLE;
        Yuv422Image out(4, 4, false, 7);
        ASSERT_EQ(CallVariant(v, s, ss, out), STS_OK);
        EXPECT_EQ(out.at(0, 0), 3);
        // The output is 2 pixels, one pair, so byte 4 keeps its fill.
        EXPECT_EQ(out.at(4, 0), 7);  // one pair only
        // An output raised to one row or one pair takes the ROI's own rows
        // and pixels, its last repeated (byte b of row y holds 60y + 3b).
        Yuv422Image ramp(8, 4, false, 0);
        for (int32_t b = 0; b < 16; ++b)
            for (int32_t y = 0; y < 4; ++y)
                ramp.at(b, y) = static_cast<uint8_t>(60 * y + 3 * b);
        // Each row of this table gives a method, a ROI, factors, one output byte and its value.
        const struct {
            int32_t code, roiX, roiY, roiW, roiH;
            double xF, yF;
            int32_t byte, want;
        } raised[] = {
            {INTERP_NEAREST, 0, 1, 8, 2, 1, 0.25, 0, 120},     // ROI row 1, not 2
            {INTERP_NEAREST, 4, 0, 2, 4, 0.75, 1, 2, 30},      // ROI luma 1, not 2
            {INTERP_SUPERSAMPLE, 0, 1, 8, 1, 1, 0.75, 0, 60},  // no third of row 2
            {INTERP_SUPERSAMPLE, 4, 0, 2, 4, 0.75, 1, 2, 30},  // no share of luma 2
            {INTERP_SUPERSAMPLE, 4, 0, 2, 4, 0.75, 1, 1, 27},  // no share of pair 1
        };
        // srcW keeps its default 8, the ramp's true width.
        for (const auto& r : raised) {
            Yuv422Call rc;
            rc.roiX = r.roiX, rc.roiY = r.roiY, rc.roiW = r.roiW, rc.roiH = r.roiH;
            rc.srcH = 4, rc.xF = r.xF, rc.yF = r.yF, rc.code = r.code;
            Yuv422Image got(16, 16, false, 7);
            ASSERT_EQ(CallVariant(v, rc, ramp, got), STS_OK);
            EXPECT_EQ(got.at(r.byte, 0), r.want) << "variant " << v << " code " << r.code;
        }
        // Allocation failure: -9 and nothing written.
        // Allocation failure at every block: -9, nothing written, all freed.
        for (int32_t code : {INTERP_NEAREST, INTERP_LINEAR, INTERP_CUBIC, INTERP_SUPERSAMPLE}) {
            // The linear ×2 ROI from above is reused at ×0.5 for each method.
            c.code = code, c.xF = 0.5;
            // While this object lives, library blocks sit against trailing guards and are counted.
            GuardedResizeHeap heap;
            // The successful run that follows gives the count that the next call returns, used
            // here as the number of blocks a run takes.
            SetResizeAllocFailure(0);
            Yuv422Image ok(16, 16, false, 7);
            ASSERT_EQ(CallVariant(v, c, src, ok), STS_OK);
            const int64_t blocks = SetResizeAllocFailure(0);
            for (int64_t n = 1; n <= blocks; ++n) {
                Yuv422Image none(16, 16, false, 7);
                // Block n of the next run is made to fail.
                SetResizeAllocFailure(n);
                EXPECT_EQ(CallVariant(v, c, src, none), STS_NO_MEM_ERR) << code << " block " << n;
                // Failures are switched off before checks, so no later block fails.
                SetResizeAllocFailure(0);
                // No output byte was written before the failure was reported.
                EXPECT_EQ(Written(none, 16, 16).first, 0);
                // Each block taken before the failure was given back.
                EXPECT_EQ(heap.Outstanding(), 0u);
            }
        }
    }
}

// One form of the cubic checked on fixed points. With the last argument true and after byte
// conversion, the midpoint of 0, 0, 255, 255 gives 128. The overshoot 270.9375 clamps to 255 and
// the undershoot from 255, 0, 0, 0 clamps to 0. Exact halves round up. Positions -1, 0, 1, 2
// return the four samples themselves.
template <CubicForm F>
void CheckCubicForm() {
    EXPECT_NEAR(ResizeYuv422CubicValue<F>(0, 0, 255, 255, 0.5f, false), 127.5, 1e-4);
    EXPECT_EQ(ResizeYuv422CubicByte<F>(ResizeYuv422CubicValue<F>(0, 0, 255, 255, 0.5f, true)), 128);
    EXPECT_NEAR(ResizeYuv422CubicValue<F>(0, 255, 255, 255, 0.5f, true), 270.9375, 1e-3);
    EXPECT_EQ(ResizeYuv422CubicByte<F>(270.9375), 255);
    EXPECT_EQ(ResizeYuv422CubicByte<F>(ResizeYuv422CubicValue<F>(255, 0, 0, 0, 0.5f, true)), 0);
    EXPECT_EQ(ResizeYuv422CubicByte<F>(2.5), 3);
    EXPECT_EQ(ResizeYuv422CubicByte<F>(2.4999), 2);
    for (float t : {-1.0f, 0.0f, 1.0f, 2.0f})
        EXPECT_NEAR(ResizeYuv422CubicValue<F>(10, 20, 40, 80, t, false),
                    t == -1  ? 10
                    : t == 0 ? 20
                    : t == 1 ? 40
                             : 80,
                    1e-4);
}

// Samples one stride before and two after q. The stride is 2 for luma and 4 for chroma.
template <CubicForm F>
float CubicModelH(const uint8_t* q, int32_t stride, float t) {
    return static_cast<float>(
        ResizeYuv422CubicValue<F>(q[-stride], q[0], q[stride], q[2 * stride], t, false));
}

// Positions from -1 to 2, the edge ones among them.
float CubicFrac(std::mt19937& rng) {
    return static_cast<float>(rng() % 301) / 100 - 1;
}

void CheckCubicVectorRowH(std::mt19937& rng, int32_t pairs) {
    // The 64 spare bytes hold the farthest index and the samples read after it.
    std::vector<uint8_t> row(4 * pairs + 64);
    for (auto& b : row)
        b = static_cast<uint8_t>(rng());
    std::vector<int32_t> yIndex(2 * pairs), cIndex(pairs);
    std::vector<float> yFrac(2 * pairs + 4), cFrac(pairs);
    // yF is the first 16-byte-aligned float in yFrac, 0 to 3 floats in, and the 4 spare entries
    // cover that shift. An address ending in 8 gives (16 − 8) % 16 / 4 = 2 floats.
    float* const yF =
        yFrac.data() + (16 - (reinterpret_cast<uintptr_t>(yFrac.data()) & 15)) % 16 / 4;
    for (int32_t i = 0; i < 2 * pairs; ++i) {
        // Luma indices run from 2 to 4·pairs + 56, so reads from index − 2 to index + 4 stay
        // inside the row.
        yIndex[i] = 2 + 2 * static_cast<int32_t>(rng() % (2 * pairs + 28));
        yF[i] = CubicFrac(rng);
    }
    for (int32_t i = 0; i < pairs; ++i) {
        // Chroma indices run from 4 to 4·pairs + 48. The U and V reads, from index − 3 to index +
        // 11, stay inside the row.
        cIndex[i] = 4 + 4 * static_cast<int32_t>(rng() % (pairs + 12));
        cFrac[i] = CubicFrac(rng);
    }
    const decltype(&ResizeYuv422CubicRowH_Generic) members[] = {
        ResizeYuv422CubicRowH_Sse2, ResizeYuv422CubicRowH_Sse3, ResizeYuv422CubicRowH_Ssse3};
    for (auto member : members) {
        // These hold up to 34 pairs, the largest count tested.
        alignas(16) float y[80], u[40], v[40];
        member(row.data(), pairs, yIndex.data(), cIndex.data(), yF, cFrac.data(), y, u, v);
        for (int32_t p = 0; p < pairs; ++p) {
            // Pairs below the largest even count use the core form, and an odd last pair uses the
            // single form. With 5 pairs, pairs 0 to 3 are core and pair 4 is single.
            auto model = [&](int32_t at, int32_t stride, float t) {
                return p < (pairs & ~1)
                           ? CubicModelH<CubicForm::Core>(row.data() + at, stride, t)
                           : CubicModelH<CubicForm::Single>(row.data() + at, stride, t);
            };
            // Floats are compared exactly, so the vector members must match the model bit for bit.
            EXPECT_EQ(y[2 * p], model(yIndex[2 * p], 2, yF[2 * p])) << pairs << " " << p;
            EXPECT_EQ(y[2 * p + 1], model(yIndex[2 * p + 1], 2, yF[2 * p + 1]));
            EXPECT_EQ(u[p], model(cIndex[p] + 1, 4, cFrac[p])) << pairs << " " << p;
            EXPECT_EQ(v[p], model(cIndex[p] + 3, 4, cFrac[p])) << pairs << " " << p;
        }
    }
}

// Rows with the overshoot of a cubic, values near halves among them.
void CheckCubicVectorRowV(std::mt19937& rng, int32_t pairs) {
    alignas(16) float y[4][80], u[4][40], v[4][40];
    auto value = [&] {
        // One value in four is an exact half from 0.5 to 255.5. The rest run from -80 to 320, past
        // both byte limits.
        return rng() % 4 == 0 ? static_cast<float>(rng() % 256) + 0.5f
                              : static_cast<float>(rng() % 40001) / 100.0f - 80.0f;
    };
    for (int k = 0; k < 4; ++k) {
        for (int32_t i = 0; i < 2 * pairs; ++i)
            y[k][i] = value();
        for (int32_t i = 0; i < pairs; ++i)
            u[k][i] = value(), v[k][i] = value();
    }
    // One weight serves the whole row and is passed by address.
    const float t = CubicFrac(rng);
    const decltype(&ResizeYuv422CubicRowV_Generic) members[] = {
        ResizeYuv422CubicRowV_Sse2, ResizeYuv422CubicRowV_Sse3, ResizeYuv422CubicRowV_Ssse3};
    for (auto member : members) {
        // Unwritten bytes keep 0x5A, so the byte just past the row shows any overrun.
        std::vector<uint8_t> out(4 * pairs + 8, 0x5A);
        member(out.data(), pairs, &t, y[0], y[1], y[2], y[3], u[0], u[1], u[2], u[3], v[0], v[1],
               v[2], v[3]);
        auto model = [&](const auto& rows, int32_t k, int32_t p) {
            const bool core = p < (pairs & ~1);
            const double r = core ? ResizeYuv422CubicValue<CubicForm::Core>(
                                        rows[0][k], rows[1][k], rows[2][k], rows[3][k], t, true)
                                  : ResizeYuv422CubicValue<CubicForm::Single>(
                                        rows[0][k], rows[1][k], rows[2][k], rows[3][k], t, true);
            return core ? ResizeYuv422CubicByte<CubicForm::Core>(r)
                        : ResizeYuv422CubicByte<CubicForm::Single>(r);
        };
        for (int32_t p = 0; p < pairs; ++p) {
            // Each output pair is laid out Y, U, Y, V.
            EXPECT_EQ(out[4 * p], model(y, 2 * p, p)) << pairs << " " << p;
            EXPECT_EQ(out[4 * p + 1], model(u, p, p)) << pairs << " " << p;
            EXPECT_EQ(out[4 * p + 2], model(y, 2 * p + 1, p)) << pairs << " " << p;
            EXPECT_EQ(out[4 * p + 3], model(v, p, p)) << pairs << " " << p;
        }
        EXPECT_EQ(out[4 * pairs], 0x5A) << "nothing past the row";
    }
}

TEST(ResizeYuv422Cubic, FormsAndMembers) {
    CheckCubicForm<CubicForm::Double>();
    CheckCubicForm<CubicForm::Single>();
    CheckCubicForm<CubicForm::Core>();
    // The vector members: the even part in the core form, an odd last pair
    // in the single form.
    std::mt19937 rng(9);
    // Counts of pairs, odd and even, small and past 32.
    for (int32_t pairs : {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 33, 34}) {
        CheckCubicVectorRowH(rng, pairs);
        CheckCubicVectorRowV(rng, pairs);
    }
    // x2 on 8 pixels ending at the image's right edge: the last output luma is
    // the last source luma (t = 2 on the last four samples).
    for (int v = 0; v < av::kCpuVariantCount; ++v) {
        // Byte b of row r holds 7b + r, at most 166, so no two bytes are equal.
        Yuv422Image src(12, 6, false, 0);
        for (int32_t b = 0; b < 24; ++b)
            for (int32_t r = 0; r < 6; ++r)
                src.at(b, r) = static_cast<uint8_t>(7 * b + r);
        Yuv422Call c;
        // The ROI is pixels 4 to 11, the image's right edge, doubled across to 16 output pixels.
        c.srcW = 12, c.srcH = 6, c.roiX = 4, c.roiW = 8, c.roiH = 6, c.xF = 2, c.yF = 1;
        c.code = INTERP_CUBIC;
        Yuv422Image dst(16, 16, false, 7);
        ASSERT_EQ(CallVariant(v, c, src, dst), STS_OK);
        // Byte 30 is the luma of output pixel 15, and byte 22 the luma of source pixel 11.
        EXPECT_EQ(dst.at(30, 0), src.at(22, 0));
        EXPECT_EQ(dst.at(0, 0), src.at(8, 0));
    }
}

// A uniform source stays uniform for every factor and method, outputs
// raised to their minimum and ROIs at the image's edges included.
TEST(ResizeYuv422Methods, UniformStaysUniform) {
    const double factors[] = {1, 0.5, 1.0 / 3, 0.4, 0.75, 0.9999999, 0.3, 0.26, 2, 1.5};
    // The source is bottom-up and against its leading guard, filled with 77.
    Yuv422Image src(10, 6, true, 77, Flush::Front);
    for (int v = 0; v < av::kCpuVariantCount; ++v)
        for (int32_t code : {INTERP_NEAREST, INTERP_LINEAR, INTERP_CUBIC, INTERP_SUPERSAMPLE})
            for (double xF : factors)
                for (double yF : factors)
                    for (int32_t roiX : {0, 6, 8}) {
                        Yuv422Call c;
                        // The ROI starts at columns 0, 6 or 8 and rows 0, 3 or 4, and always runs
                        // to the right and bottom edges.
                        c.srcW = 10, c.srcH = 6, c.roiX = roiX, c.roiY = roiX / 2;
                        c.roiW = 10 - roiX, c.roiH = 6 - roiX / 2, c.xF = xF, c.yF = yF;
                        c.code = code, c.dstW = 16, c.dstH = 10;
                        Yuv422Image dst(16, 10, false, 7);
                        const int32_t status = CallVariant(v, c, src, dst);
                        // Requests that are refused, such as ones with no output, are skipped.
                        if (status != STS_OK) continue;
                        const auto [w, h] = Written(dst, 16, 10);
                        for (int32_t y = 0; y < h; ++y)
                            for (int32_t b = 0; b < 2 * w; ++b)
                                ASSERT_EQ(dst.at(b, y), 77) << "code " << code << " factors " << xF
                                                            << " " << yF << " roi " << roiX;
                    }
}

// Double-precision references on the sequences' own grids.
double LinearRef(const std::vector<double>& seq, double p) {
    // A position at or past the last sample gives the last sample.
    const auto last = static_cast<int32_t>(seq.size()) - 1;
    if (p >= last) return seq[last];
    const auto k = static_cast<int32_t>(p);
    return seq[k] + (seq[k + 1] - seq[k]) * (p - k);
}
// The mean of seq over [a, b), each sample spread over its unit cell. Cells past the end repeat
// the last sample. For {2, 4} on [0.5, 1.5] this gives (0.5·2 + 0.5·4) / 1 = 3.
double AreaRef(const std::vector<double>& seq, double a, double b) {
    double sum = 0;
    for (auto k = static_cast<int64_t>(a); k < b; ++k) {
        const double w = std::max(0.0, std::min(b, k + 1.0) - std::max(a, static_cast<double>(k)));
        sum += w * seq[std::min<int64_t>(k, static_cast<int64_t>(seq.size()) - 1)];
    }
    return sum / (b - a);
}

// Random requests in every variant under guard pages: statuses agree; the
// output stays in its rectangle; nearest and linear are bit-exact across
// variants and super-sampling within one; linear is within one of a
// separable double bilinear and super-sampling within one of the area mean
// (both on images whose rows are a ramp plus a column pattern).
TEST(ResizeYuv422Random, VariantsAgreeAndFollowTheReferences) {
    // A fixed seed gives the same requests on every run.
    std::mt19937 rng(422);
    auto pick = [&](int32_t n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    const double factors[] = {1,         0.5, 0.25, 1.0 / 3, 0.4,  0.75,
                              0.9999999, 0.6, 2,    1.5,     13.7, static_cast<float>(1.0 / 3)};
    const int32_t codes[] = {INTERP_NEAREST, INTERP_LINEAR, INTERP_SUPERSAMPLE, INTERP_CUBIC};
    for (int i = 0; i < RandomRequests(2500); ++i) {
        Yuv422Call c;
        // Widths are even, 2 to 34 pixels, and heights 1 to 33. ROIs start on a pair and may run
        // past the image.
        c.srcW = 2 + 2 * pick(17);
        c.srcH = 1 + pick(33);
        c.roiX = 2 * pick(c.srcW / 2);
        c.roiY = pick(c.srcH);
        c.roiW = 2 + 2 * pick(c.srcW / 2 + 1);
        c.roiH = 1 + pick(c.srcH + 1);
        c.dstW = 2 + pick(60);
        c.dstH = 1 + pick(60);
        c.xF = factors[pick(std::size(factors))];
        c.yF = factors[pick(std::size(factors))];
        c.code = codes[pick(4)];
        const bool bottomUp = pick(2) == 0;
        Yuv422Image src(c.srcW, c.srcH, bottomUp, 0, pick(2) ? Flush::Front : Flush::Back);
        for (int32_t y = 0; y < c.srcH; ++y)
            for (int32_t b = 0; b < 2 * c.srcW; ++b)
                src.at(b, y) = static_cast<uint8_t>(3 * y + 5 * (b / 2) + (b % 4) * 20);
        GuardedResizeHeap heap;
        std::vector<uint8_t> first, single;
        int32_t firstStatus = 0;
        for (int v = 0; v < av::kCpuVariantCount; ++v) {
            // The destination's orientation is the opposite of the source's, against a random
            // guard.
            Yuv422Image dst(c.dstW, c.dstH, !bottomUp, 7, pick(2) ? Flush::Front : Flush::Back);
            const int32_t status = CallVariant(v, c, src, dst);
            // Pixels come out top-down, so outputs of either orientation compare directly.
            const auto out = dst.image.Pixels();
            if (v == 0) {
                firstStatus = status;
                first = out;
            }
            // The vector super-sampling members run the single-precision
            // form of the scalar Sse member, byte for byte.
            if (v == 1) single = out;
            if (v > 1 && c.code == INTERP_SUPERSAMPLE) {
                ASSERT_EQ(out, single) << "case " << i << " variant " << v;
            }
            ASSERT_EQ(status, firstStatus) << "case " << i << " variant " << v;
            if (status != STS_OK) continue;
            for (size_t k = 0; k < out.size(); ++k) {
                // Super-sampling and cubic may differ from variant 0 by one. Nearest and linear
                // must equal it.
                const int tol = c.code == INTERP_SUPERSAMPLE || c.code == INTERP_CUBIC ? 1 : 0;
                ASSERT_LE(std::abs(out[k] - first[k]), tol) << "case " << i << " variant " << v;
            }
        }
        // Every block of every variant was released.
        ASSERT_EQ(heap.Outstanding(), 0u);
        // Only linear and super-sampling are checked against a double reference.
        if (firstStatus != STS_OK || c.code == INTERP_NEAREST || c.code == INTERP_CUBIC) continue;
        // Linear is not checked on images under 4 pixels wide or 2 rows high.
        if (c.code == INTERP_LINEAR && (c.srcW < 4 || c.srcH < 2)) continue;
        // The ROI is cut to the image, as the entry does.
        const int32_t roiW = std::min(c.roiW, c.srcW - c.roiX);
        const int32_t roiH = std::min(c.roiH, c.srcH - c.roiY);
        // The same products, nudged by 1e-7, that decide output counts in size mode.
        const double w = roiW * c.xF + 1e-7, h = roiH * c.yF + 1e-7;
        // Raised linear outputs place their last position past the ROI.
        if (c.code == INTERP_LINEAR && (w < 2 || h < 1)) continue;
        // The width is limited to the room and brought down to an even count of pixels.
        const auto outW = static_cast<int32_t>(std::min<double>(w, c.dstW)) / 2 * 2;
        const auto outH = static_cast<int32_t>(std::min<double>(h, c.dstH));
        // Luma of pixel x, row y; U of pair p.
        auto seqAt = [&](int32_t byte, int32_t y) {
            return static_cast<double>(src.at(2 * c.roiX + byte, c.roiY + y));
        };
        // The reference check runs on variant 0, into a fresh top-down destination.
        Yuv422Image dst(c.dstW, c.dstH, false, 7);
        ASSERT_EQ(CallVariant(0, c, src, dst), STS_OK);
        for (int32_t y = 0; y < outH; ++y) {
            for (int32_t x = 0; x < outW; ++x) {
                for (int32_t comp = 0; comp < 2; ++comp) {  // luma, then U
                    // Luma has roiW samples two bytes apart. U has roiW/2 samples four bytes
                    // apart, starting at byte 1.
                    const int32_t n = comp == 0 ? roiW : roiW / 2;
                    const int32_t byteOf = comp == 0 ? 2 : 4;
                    const int32_t offset = comp == 0 ? 0 : 1;
                    const int32_t idx = comp == 0 ? x : x / 2;
                    std::vector<std::vector<double>> rows(roiH, std::vector<double>(n));
                    for (int32_t r = 0; r < roiH; ++r)
                        for (int32_t k = 0; k < n; ++k)
                            rows[r][k] = seqAt(byteOf * k + offset, r);
                    double ref;
                    if (c.code == INTERP_LINEAR) {
                        // The size-mode linear step, (n − 1)/(n·factor − 1), maps the first output
                        // onto the first sample and the last onto the last. With n = 4 at ×2 the
                        // step is 3/7.
                        const double sx = n * c.xF > 1 ? (n - 1) / (n * c.xF - 1) : 0.0;
                        const double sy = roiH * c.yF > 1 ? (roiH - 1) / (roiH * c.yF - 1) : 0.0;
                        std::vector<double> column(roiH);
                        for (int32_t r = 0; r < roiH; ++r)
                            column[r] = LinearRef(rows[r], idx * sx);
                        ref = LinearRef(column, y * sy);
                        if (static_cast<int32_t>(c.roiY + y * sy + 1e-7) >= c.srcH - 1 ||
                            c.roiX / byteOf * 2 + static_cast<int32_t>(idx * sx) >=
                                c.srcW / (comp ? 2 : 1) - 1)
                            continue;  // the image's edge rule, checked in the figures
                    } else {
                        // Each output sample averages 1/factor source samples in each direction.
                        const double rx = 1 / c.xF, ry = 1 / c.yF;
                        std::vector<double> column(roiH);
                        for (int32_t r = 0; r < roiH; ++r)
                            column[r] = AreaRef(rows[r], idx * rx, (idx + 1) * rx);
                        ref = AreaRef(column, y * ry, (y + 1) * ry);
                    }
                    // The luma of pixel x is byte 4(x/2) + 2(x%2), and the U of its pair is byte
                    // 4(x/2) + 1.
                    const double got = dst.at(4 * (x / 2) + (comp == 0 ? 2 * (x % 2) : 1), y);
                    // The 1e-6 allows for double rounding in the reference.
                    ASSERT_LE(std::fabs(got - ref), 1.0 + 1e-6)
                        << "case " << i << " code " << c.code << " at " << x << "," << y << " comp "
                        << comp;
                }
            }
        }
    }
}

}  // namespace
}  // namespace velmora::test
