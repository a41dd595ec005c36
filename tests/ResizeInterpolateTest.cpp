/*
 * Checks the five variants' general resize entries for nearest, linear, cubic and Lanczos against
 * scalar models, statuses and working memory, together with their ResizeColor4 entries, kernel
 * tables and dispatch. A Case describes one request. RunAgainstModel builds guarded source and
 * destination planes from the Case's seed, calls the variant's entry, then rebuilds the expected
 * destination from ModelGrid and the model of the lowered method, and returns the driver's status.
 * RunTyped picks the sample type from a data-type code, and ExpectedCaseStatus predicts the status
 * that random requests must get. The kVariants order (Generic, Sse, Sse2, Sse3, Ssse3) is what the
 * loop index v and FormsOf rely on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "ResizeCubicModel.h"
#include "ResizeLanczosModel.h"
#include "ResizeTestSupport.h"
#include "resize/ResizeColor4.h"
#include "resize/ResizeInterpolate.h"
#include "resize/ResizeKernelTable.h"

namespace velmora::test {
namespace {

using namespace velmora::resize;

using InterpolateFn = int32_t (*)(const void*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                  int32_t, void*, int32_t, int32_t, int32_t, double, double, double,
                                  double, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);

// Pairs a printable name with a variant's general interpolate entry and its four-sample
// ResizeColor4 entry; tests address variants by index into kVariants.
struct Variant {
    const char* name;
    InterpolateFn interpolate;
    ResizeColor4Function color4;
};
// Index 0 is Generic, which FrameSizesEqualTheModel uses as the reference for the others; index 3
// is Sse3, the one FormsOf treats specially.
const Variant kVariants[] = {
    {"Generic", ResizeInterpolate_Generic, ResizeColor4_Generic},
    {"Sse", ResizeInterpolate_Sse, ResizeColor4_Sse},
    {"Sse2", ResizeInterpolate_Sse2, ResizeColor4_Sse2},
    {"Sse3", ResizeInterpolate_Sse3, ResizeColor4_Sse3},
    {"Ssse3", ResizeInterpolate_Ssse3, ResizeColor4_Ssse3},
};

// The 32f forms the kernels of variant v use for a layout.
FloatForms FormsOf(int v, bool oneCh, bool partV) {
    // Every variant not named below computes both axes in the Single form.
    FloatForms f{LinearForm::Single, LinearForm::Single};
    // Generic (v 0) uses the Double form on both axes whatever the layout.
    if (v == 0) return {LinearForm::Double, LinearForm::Double};
    // Sse3 (v 3) widens the horizontal pass to Double unless pixels have one sample, and uses
    // Mixed vertically when a packed layout processes fewer samples than it holds; e.g. {4, 3,
    // packed} gives Double and Mixed, while {1, 1} keeps Single on both.
    if (v == 3) {
        if (!oneCh) f.horizontal = LinearForm::Double;
        if (partV) f.vertical = LinearForm::Mixed;
    }
    return f;
}

// channels is the samples per pixel of the request, processed how many of them are resized; when
// planar, each plane holds one sample and processed chooses 3 or 4 planes.
struct ChannelLayout {
    int32_t channels;
    int32_t processed;
    bool planar;
};

// Defaults: an 8 x 8 source with a full ROI, a 16 x 16 destination, factors 1.0, linear, size mode
// 1 and 4-sample pixels of which 3 are processed.
struct Case {
    int variant = 0;
    int32_t srcW = 8, srcH = 8;
    int32_t roiX = 0, roiY = 0, roiW = 8, roiH = 8;
    int32_t dstW = 16, dstH = 16;
    double xF = 1.0, yF = 1.0;
    int32_t code = INTERP_LINEAR;
    int32_t sizeMode = 1;
    ChannelLayout layout{4, 3, false};
    Flush flush = Flush::Back;
    bool bottomUp = false;
    uint32_t seed = 1;
    bool sealed = false;  // the destination's rows end in a sample without access
};

template <typename T>
T RandomSample(std::mt19937& rng) {
    if constexpr (std::is_same_v<T, float>) {
        // Floats in [0, 255.99] in steps of 0.01, so single-precision results are not all whole
        // numbers.
        return static_cast<float>(rng() % 25600) / 100.0f;
    } else {
        // The 1u makes the sum unsigned, so the modulus is 256 for uint8_t and 65536 for uint16_t
        // and every value of the type can occur.
        return static_cast<T>(rng() % (std::numeric_limits<T>::max() + 1u));
    }
}

template <typename T>
constexpr int32_t DataTypeOf() {
    // Any type other than uint8_t and uint16_t maps to the 32f code.
    return std::is_same_v<T, uint8_t>
               ? RESIZE_DATA_8U
               : (std::is_same_v<T, uint16_t> ? RESIZE_DATA_16U : RESIZE_DATA_32F);
}

// The method the driver runs for a request: small sources lower it.
int32_t LoweredCode(const Case& c) {
    // The lowering steps cascade in order: a 3-wide source asked for Lanczos becomes cubic on the
    // first test and linear on the second; any side below 2 forces nearest whatever was asked.
    int32_t code = c.code;
    if ((c.srcW < 8 || c.srcH < 8) && code == INTERP_LANCZOS) code = INTERP_CUBIC;
    if ((c.srcW < 4 || c.srcH < 4) && code == INTERP_CUBIC) code = INTERP_LINEAR;
    if (c.srcW < 2 || c.srcH < 2) code = INTERP_NEAREST;
    return code;
}

// Runs one resize under guards and compares it with the model: processed
// samples equal, every other destination sample untouched. Returns the
// driver's status.
template <typename T>
int32_t RunAgainstModel(const Case& c) {
    // One generator per case fills all source planes and then all destination planes in turn, so
    // the same Case always rebuilds the same images.
    std::mt19937 rng(c.seed);
    const ChannelLayout& L = c.layout;
    // Planar layouts get one plane per processed sample (3, else 4); packed layouts use a single
    // image holding every sample.
    const int32_t planes = L.planar ? (L.processed == 3 ? 3 : 4) : 1;
    // A planar plane carries one sample per pixel.
    const int32_t imageChannels = L.planar ? 1 : L.channels;
    std::vector<std::unique_ptr<GuardedImage<T>>> src, dst;
    std::vector<const void*> srcPlanes;
    std::vector<void*> dstPlanes;
    for (int32_t p = 0; p < planes; ++p) {
        src.push_back(
            std::make_unique<GuardedImage<T>>(c.srcW, c.srcH, imageChannels, c.flush, c.bottomUp));
        // A sealed destination makes the last sample of each row inaccessible; otherwise the
        // destination takes the flush the source does not, so each case puts source and
        // destination against opposite guards.
        dst.push_back(
            c.sealed ? std::make_unique<GuardedImage<T>>(c.dstW, c.dstH, imageChannels,
                                                         typename GuardedImage<T>::SealedRowEnds{})
                     : std::make_unique<GuardedImage<T>>(
                           c.dstW, c.dstH, imageChannels,
                           c.flush == Flush::Back ? Flush::Front : Flush::Back, c.bottomUp));
        // Destinations start with random data so that samples the driver must not write can be
        // told from written ones.
        src.back()->Fill([&] { return RandomSample<T>(rng); });
        dst.back()->Fill([&] { return RandomSample<T>(rng); });
        srcPlanes.push_back(src.back()->origin());
        dstPlanes.push_back(dst.back()->origin());
    }
    // Snapshot of each destination plane, used both for the untouched check on failure and as the
    // base of the expected image.
    std::vector<std::vector<T>> before;
    for (auto& d : dst)
        before.push_back(d->Pixels());

    int32_t status;
    {
        // The guarded heap lives only for the call, so its outstanding count is read before it is
        // torn down.
        GuardedResizeHeap heap;
        // Planar requests pass arrays of plane pointers in place of the image pointers; packed
        // requests pass plane 0 itself. The steps of plane 0 stand for every plane, and both
        // shifts are zero.
        status = kVariants[c.variant].interpolate(
            L.planar ? static_cast<const void*>(srcPlanes.data()) : srcPlanes[0], c.srcW, c.srcH,
            src[0]->step(), c.roiX, c.roiY, c.roiW, c.roiH,
            L.planar ? static_cast<void*>(dstPlanes.data()) : dstPlanes[0], dst[0]->step(), c.dstW,
            c.dstH, c.xF, c.yF, 0.0, 0.0, L.channels, L.processed, DataTypeOf<T>(),
            L.planar ? 1 : 0, c.code, c.sizeMode);
        EXPECT_EQ(heap.Outstanding(), 0u) << "working memory released";
    }
    // A failing call must leave every destination plane as it was.
    if (status != STS_OK) {
        for (int32_t p = 0; p < planes; ++p)
            EXPECT_EQ(dst[p]->Pixels(), before[p]) << "untouched";
        return status;
    }
    // The ROI is clipped to the source: roiX 3 with roiW INT_MAX on a width of 8 gives 5 columns.
    const int32_t roiW = std::min(c.roiW, c.srcW - c.roiX);
    const int32_t roiH = std::min(c.roiH, c.srcH - c.roiY);
    // The model must follow the method the driver actually runs, not the one requested.
    const int32_t code = LoweredCode(c);
    const bool nearest = code == INTERP_NEAREST;
    // The grid's position counts give the output size, which may be smaller than the destination;
    // samples past it must keep their old values.
    const ModelAxis cols = ModelGrid(roiW, c.xF, c.dstW, nearest, c.sizeMode != 0);
    const ModelAxis rows = ModelGrid(roiH, c.yF, c.dstH, nearest, c.sizeMode != 0);
    const auto outW = static_cast<int32_t>(cols.positions.size());
    const auto outH = static_cast<int32_t>(rows.positions.size());
    // Planar planes count as one-sample pixels; partial vertical mode applies only to packed
    // layouts that skip samples.
    const bool oneCh = L.planar || L.processed == 1;
    const FloatForms forms = FormsOf(c.variant, oneCh, !oneCh && L.channels != L.processed);
    for (int32_t p = 0; p < planes; ++p) {
        // The expected output starts as the old destination, so samples the models leave alone
        // (unprocessed ones) keep their snapshot values.
        std::vector<T> want(static_cast<size_t>(outW) * outH * imageChannels);
        for (int32_t i = 0; i < outH; ++i)
            for (int32_t j = 0; j < outW; ++j)
                for (int32_t ch = 0; ch < imageChannels; ++ch)
                    want[(static_cast<size_t>(i) * outW + j) * imageChannels + ch] =
                        before[p][(static_cast<size_t>(i) * c.dstW + j) * imageChannels + ch];
        if (code == INTERP_LANCZOS) {
            // Each planar plane is resized as one processed sample; packed images pass the
            // layout's processed count.
            ModelResizeLanczos<T>(c.variant, src[p]->Pixels(), c.srcW, c.srcH, imageChannels,
                                  L.planar ? 1 : L.processed, c.roiX, c.roiY, cols, rows, &want);
        } else if (code == INTERP_CUBIC) {
            ModelResizeCubic<T>(c.variant, src[p]->Pixels(), c.srcW, c.srcH, imageChannels,
                                L.planar ? 1 : L.processed, c.roiX, c.roiY, cols, rows, &want);
        } else {
            ModelResize<T>(src[p]->Pixels(), c.srcW, c.srcH, imageChannels,
                           L.planar ? 1 : L.processed, c.roiX, c.roiY, cols, rows, nearest, forms,
                           &want);
        }
        const std::vector<T> got = dst[p]->Pixels();
        for (int32_t i = 0; i < c.dstH; ++i) {
            for (int32_t j = 0; j < c.dstW; ++j) {
                for (int32_t ch = 0; ch < imageChannels; ++ch) {
                    const size_t at = (static_cast<size_t>(i) * c.dstW + j) * imageChannels + ch;
                    const T expected =
                        (i < outH && j < outW)
                            ? want[(static_cast<size_t>(i) * outW + j) * imageChannels + ch]
                            : before[p][at];
                    // Bytes are compared so float results must match bit for bit, including the
                    // sign of zero.
                    if (std::memcmp(&got[at], &expected, sizeof(T)) != 0) {
                        // The unary plus prints uint8_t samples as numbers rather than characters.
                        ADD_FAILURE()
                            << kVariants[c.variant].name << " plane " << p << " row " << i
                            << " col " << j << " ch " << ch << ": " << +got[at]
                            << " != " << +expected << " (src " << c.srcW << "x" << c.srcH
                            << ", factors " << c.xF << " " << c.yF << ", code " << c.code << ")";
                        // Stops at the first mismatch so one faulty case does not flood the log.
                        return status;
                    }
                }
            }
        }
    }
    return status;
}

// Data-type codes 0 and 1 pick 8u and 16u; any other value runs the 32f path.
int32_t RunTyped(int32_t dataType, const Case& c) {
    switch (dataType) {
        case RESIZE_DATA_8U:
            return RunAgainstModel<uint8_t>(c);
        case RESIZE_DATA_16U:
            return RunAgainstModel<uint16_t>(c);
        default:
            return RunAgainstModel<float>(c);
    }
}

// Packed 4 of 4, 3 of 3, 4 of 3 and 1 of 1, then planar with 3 and with 4 planes.
const ChannelLayout kLayouts[] = {{4, 4, false}, {3, 3, false}, {4, 3, false},
                                  {1, 1, false}, {1, 3, true},  {1, 4, true}};
// Enlargements, reductions, a tiny 1/1000 that often gives no output, a large 13.7 and a value
// just below 1.
const double kScaleFactors[] = {1.0,  2.0, 0.5,        0.25, 1.0 / 3,  0.4,
                                0.75, 1.5, 1.0 / 1000, 13.7, 0.9999999};

// Every variant through its table entries, layouts, types and factors
// against the model on odd sizes from 1 to 33, both directions and flushes.
TEST(ResizeInterpolate, EveryVariantEqualsTheModel) {
    // The running seed both seeds the images and chooses factors, destination size, flush and
    // orientation, so consecutive cases differ in all of them.
    uint32_t seed = 1;
    for (int v = 0; v < 5; ++v) {
        for (int32_t dataType = 0; dataType < 3; ++dataType) {
            for (const ChannelLayout& layout : kLayouts) {
                for (int32_t code : {INTERP_NEAREST, INTERP_LINEAR, INTERP_CUBIC, INTERP_LANCZOS}) {
                    // Sizes 1, 5, ..., 33 with height 34 - size, so the source runs from 1 x 33 to
                    // 33 x 1 and every lowering of the method is reached.
                    for (int32_t size = 1; size <= 33; size += 4) {
                        Case c;
                        c.variant = v;
                        c.layout = layout;
                        c.code = code;
                        c.srcW = size;
                        c.srcH = 34 - size;
                        c.roiW = c.srcW;
                        c.roiH = c.srcH;
                        // The two factor indices use different multipliers so x and y factors do
                        // not move in step.
                        c.xF = kScaleFactors[seed % std::size(kScaleFactors)];
                        c.yF = kScaleFactors[(seed * 7 + 3) % std::size(kScaleFactors)];
                        // Destinations range from 1 to 33 on each side.
                        c.dstW = 1 + static_cast<int32_t>(seed * 13 % 33);
                        c.dstH = 1 + static_cast<int32_t>(seed * 5 % 33);
                        c.flush = seed % 2 ? Flush::Front : Flush::Back;
                        c.bottomUp = seed % 3 == 0;
                        c.seed = seed++;
                        const int32_t status = RunTyped(dataType, c);
                        // Small factors on small ROIs can leave no output, so that status is
                        // accepted alongside success.
                        ASSERT_TRUE(status == STS_OK || status == STS_NO_OUTPUT_ERR) << status;
                        // Only packed layouts with unprocessed samples go on to the sealed run,
                        // since only they leave a fourth sample unwritten.
                        if (layout.planar || layout.channels == layout.processed) continue;
                        // Three of four: the last pixel of every output row ends in a
                        // fourth sample without access, in a vector block (widths of
                        // whole blocks) or in the scalar tail (11, 23, 35).
                        c.sealed = true;
                        // Worked widths: size 1 gives 4, 5 gives 8, 9 gives 11, 13 gives 16, 21
                        // gives 23, 33 gives 35.
                        c.dstW = size + 3 - (size / 4 % 3 == 2 ? 1 : 0);
                        // Raising xF to at least dstW / srcW makes the output columns reach the
                        // sealed last pixel; yF of at least 1 / srcH keeps at least one output
                        // row, so success is required.
                        c.xF = std::max(c.xF, static_cast<double>(c.dstW) / c.srcW);
                        c.yF = std::max(c.yF, 1.0 / c.srcH);
                        ASSERT_EQ(RunTyped(dataType, c), STS_OK);
                    }
                }
            }
        }
    }
}

// Frame sizes: Generic against the model, every other variant against
// Generic (the 8u and 16u paths are bit-exact across variants).
TEST(ResizeInterpolate, FrameSizesEqualTheModel) {
    // Standard-definition up to full HD and full HD down to 1280 x 720.
    const std::pair<int32_t, int32_t> sizes[] = {{720, 576}, {1920, 1080}};
    for (const auto& [w, h] : sizes) {
        Case c;
        c.srcW = c.roiW = w;
        c.srcH = c.roiH = h;
        c.dstW = w == 720 ? 1920 : 1280;
        c.dstH = w == 720 ? 1080 : 720;
        // Factors taken as destination over source, e.g. 1920 / 720 = 2.666...
        c.xF = static_cast<double>(c.dstW) / w;
        c.yF = static_cast<double>(c.dstH) / h;
        // The 8u packed run of the default variant (Generic) is checked against the model.
        EXPECT_EQ(RunTyped(RESIZE_DATA_8U, c), STS_OK);

        // A fixed seed gives both codes the same 16-bit source.
        std::mt19937 rng(5);
        std::vector<uint16_t> src(static_cast<size_t>(w) * h * 4);
        for (auto& v : src)
            v = static_cast<uint16_t>(rng());
        for (int32_t code : {INTERP_NEAREST, INTERP_LINEAR}) {
            // The 8u source keeps the low byte of each 16-bit sample.
            std::vector<uint8_t> src8(src.begin(), src.end());
            std::vector<std::vector<uint8_t>> out8;
            std::vector<std::vector<uint16_t>> out16;
            for (int v = 0; v < 5; ++v) {
                // Buffers start filled so each variant's output is compared with Generic's on
                // written and unwritten samples alike.
                out8.emplace_back(static_cast<size_t>(c.dstW) * c.dstH * 4, 0x11);
                ASSERT_EQ(
                    kVariants[v].color4(src8.data(), w, h, 4 * w, 0, 0, w, h, out8.back().data(),
                                        4 * c.dstW, c.dstW, c.dstH, c.xF, c.yF, code),
                    STS_OK);
                out16.emplace_back(static_cast<size_t>(c.dstW) * c.dstH * 4, 0x11);
                // Step 8 * w bytes is four 2-byte samples per pixel; all four are processed, size
                // mode 1.
                ASSERT_EQ(kVariants[v].interpolate(
                              src.data(), w, h, 8 * w, 0, 0, w, h, out16.back().data(), 8 * c.dstW,
                              c.dstW, c.dstH, c.xF, c.yF, 0, 0, 4, 4, RESIZE_DATA_16U, 0, code, 1),
                          STS_OK);
                // out8[0] and out16[0] come from Generic, so the other variants must match it
                // exactly.
                EXPECT_TRUE(out8[v] == out8[0]) << kVariants[v].name << " 8u code " << code;
                EXPECT_TRUE(out16[v] == out16[0]) << kVariants[v].name << " 16u code " << code;
            }
        }
    }
}

// ---- figures of the grid ----

// Runs ResizeColor4 on a one-row image whose samples are the column index.
std::vector<uint8_t> Color4Row(int v, int32_t width, int32_t roiX, int32_t roiW, double xF,
                               int32_t code, int32_t room) {
    // Two rows keep the source from falling back to nearest; sample c of column x holds 10 x + c,
    // so channel 0 reads ten times the column.
    std::vector<uint8_t> src(4 * width * 2);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c)
                src[(y * width + x) * 4 + c] = static_cast<uint8_t>(x * 10 + c);
    // 0xCC marks samples the call must not write, among them byte 3 of every pixel.
    std::vector<uint8_t> dst(4 * room * 2, 0xCC);
    // yF 1.0 leaves the two rows as they are; only columns are resampled.
    EXPECT_EQ(kVariants[v].color4(src.data(), width, 2, 4 * width, roiX, 0, roiW, 2, dst.data(),
                                  4 * room, room, 2, xF, 1.0, code),
              STS_OK);
    return dst;
}

TEST(ResizeInterpolate, NearestAndLinearFigures) {
    for (int v = 0; v < 5; ++v) {
        // Three columns doubled into six.
        std::vector<uint8_t> d = Color4Row(v, 3, 0, 3, 2.0, INTERP_NEAREST, 6);
        for (int32_t j = 0; j < 6; ++j) {
            // Each output column j repeats source column j / 2.
            EXPECT_EQ(d[4 * j], (j / 2) * 10) << "x2.0 takes 0,0,1,1,2,2";
            EXPECT_EQ(d[4 * j + 3], 0xCC) << "byte 3 kept";
        }
        // Twelve columns halved into six.
        d = Color4Row(v, 12, 0, 12, 0.5, INTERP_NEAREST, 6);
        for (int32_t j = 0; j < 6; ++j)
            EXPECT_EQ(d[4 * j + 1], (2 * j + 1) * 10 + 1) << "x0.5";

        // ROI 3 at the right edge x2.0: positions 0 .. 2.0 step 0.4; the
        // last column is the image's last column exactly.
        d = Color4Row(v, 5, 2, 3, 2.0, INTERP_LINEAR, 6);
        // Columns 2 to 4 hold 20, 30, 40, so position p gives 20 + 10 p: 20, 24, 28, 32, 36, 40.
        const int expected[] = {20, 24, 28, 32, 36, 40};
        for (int32_t j = 0; j < 6; ++j) {
            EXPECT_EQ(d[4 * j], expected[j]) << "column " << j;
            EXPECT_EQ(d[4 * j + 3], 0xCC);
        }
    }
}

// Each Case run compares against the model, so a bottom-up source must give what a top-down one
// does, for 8u at 0.4 and 32f at 2.5 vertically.
TEST(ResizeInterpolate, BottomUpEqualsTopDown) {
    for (int v = 0; v < 5; ++v) {
        for (int32_t code : {INTERP_NEAREST, INTERP_LINEAR, INTERP_CUBIC, INTERP_LANCZOS}) {
            Case c;
            c.variant = v;
            c.code = code;
            c.srcW = c.roiW = 13;
            c.srcH = c.roiH = 11;
            c.xF = 1.5;
            c.yF = 0.4;
            c.bottomUp = true;
            EXPECT_EQ(RunTyped(RESIZE_DATA_8U, c), STS_OK);
            c.yF = 2.5;
            EXPECT_EQ(RunTyped(RESIZE_DATA_32F, c), STS_OK);
        }
    }
}

// ---- statuses ----

struct Call {
    // Defaults make a valid 8u request: an 8 x 8 source of 32-byte rows into a 16 x 16 destination
    // of 64-byte rows, 4 samples with 3 processed, linear, size mode 1; Run passes the fields in
    // the driver's argument order.
    const void* src;
    int32_t w = 8, h = 8, step = 32, rx = 0, ry = 0, rw = 8, rh = 8;
    void* dst;
    int32_t dstStep = 64, dw = 16, dh = 16;
    double xF = 1.0, yF = 1.0, xS = 0.0, yS = 0.0;
    int32_t nChannels = 4, nProcessed = 3, type = RESIZE_DATA_8U, planar = 0, code = INTERP_LINEAR,
            sizeMode = 1;
    int32_t Run(int v) const {
        return kVariants[v].interpolate(src, w, h, step, rx, ry, rw, rh, dst, dstStep, dw, dh, xF,
                                        yF, xS, yS, nChannels, nProcessed, type, planar, code,
                                        sizeMode);
    }
};

TEST(ResizeInterpolate, StatusesInOrder) {
    // Eight source rows of 32 bytes valued 7 and sixteen destination rows of 64 bytes valued 0xCC.
    std::vector<uint8_t> src(8 * 32, 7), dst(16 * 64, 0xCC);
    const std::vector<uint8_t> clean = dst;
    for (int v = 0; v < 5; ++v) {
        Call base;
        base.src = src.data();
        base.dst = dst.data();
        // Each check copies the valid base and applies one change, so only the named fields are
        // wrong.
        auto with = [&](auto change) {
            Call c = base;
            change(c);
            return c.Run(v);
        };
        // A null pointer wins over a negative width and a zero destination width.
        EXPECT_EQ(with([](Call& c) { c.dst = nullptr, c.w = -1, c.dw = 0; }), STS_NULL_PTR_ERR);
        // A zero ROI width is a size error before the ROI's position is considered.
        EXPECT_EQ(with([](Call& c) { c.rw = 0, c.rx = 8; }), STS_SIZE_ERR);
        // rx 8 equals the width, so the ROI lies outside the image.
        EXPECT_EQ(with([](Call& c) { c.rx = 8; }), STS_NO_INTERSECTION_WARN);
        // No intersection is reported ahead of the zero destination width.
        EXPECT_EQ(with([](Call& c) { c.ry = 8, c.dw = 0; }), STS_NO_INTERSECTION_WARN);
        // A zero destination height is a size error before the zero factor is looked at.
        EXPECT_EQ(with([](Call& c) { c.dh = 0, c.xF = 0; }), STS_SIZE_ERR);
        // A bad factor is reported ahead of a bad method code.
        EXPECT_EQ(with([](Call& c) { c.xF = 0, c.code = 3; }), STS_RESIZE_FACTOR_ERR);
        // NaN, both infinities and a negative factor are all refused.
        for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, -1.0}) {
            EXPECT_EQ(with([&](Call& c) { c.yF = bad; }), STS_RESIZE_FACTOR_ERR);
        }
        // Any code other than the four methods is refused.
        for (int32_t code : {0, 3, 8, 32}) {
            EXPECT_EQ(with([&](Call& c) { c.code = code; }), STS_INTERPOLATION_ERR);
        }
        // ROI 4 x 0.1 gives no output; x 0.15 one column.
        EXPECT_EQ(with([](Call& c) { c.rw = 4, c.xF = 0.1; }), STS_NO_OUTPUT_ERR);
        // None of the failing calls so far may have written the destination.
        EXPECT_EQ(dst, clean);
        // Sizes and types the kernels cannot address.
        EXPECT_EQ(with([](Call& c) { c.type = 3; }), STS_SIZE_ERR);
        EXPECT_EQ(with([](Call& c) { c.type = -1; }), STS_SIZE_ERR);
        // A 16u step of 31 bytes is not a whole number of 2-byte samples, nor is -62 bytes of
        // 4-byte floats.
        EXPECT_EQ(with([](Call& c) { c.type = RESIZE_DATA_16U, c.step = 31; }), STS_SIZE_ERR);
        EXPECT_EQ(with([](Call& c) { c.type = RESIZE_DATA_32F, c.dstStep = -62; }), STS_SIZE_ERR);
        // Two channels or two processed samples are not supported layouts.
        EXPECT_EQ(with([](Call& c) { c.nChannels = 2; }), STS_SIZE_ERR);
        EXPECT_EQ(with([](Call& c) { c.nProcessed = 2; }), STS_SIZE_ERR);
        // A NaN shift is refused as a size error.
        EXPECT_EQ(with([](Call& c) { c.xS = std::nan(""); }), STS_SIZE_ERR);
        EXPECT_EQ(dst, clean);

        // 4 x 0.15 = 0.6 gives one column: the first pixel is written with 7 and the second stays
        // 0xCC.
        EXPECT_EQ(with([](Call& c) { c.rw = 4, c.xF = 0.15; }), STS_OK);
        EXPECT_EQ(dst[4], 0xCC) << "one column";
        EXPECT_EQ(dst[0], 7);
        // Restores the destination so the next checks start clean.
        dst = clean;
        // Lanczos on a source narrower than 8 runs cubic.
        EXPECT_EQ(with([](Call& c) { c.code = INTERP_LANCZOS, c.w = 7; }), STS_OK);
        EXPECT_EQ(dst[0], 7);
        dst = clean;
    }
}

// Planar requests take arrays of plane pointers; a null source plane among the processed ones must
// be refused.
TEST(ResizeInterpolate, PlanarNullPlaneIsRefused) {
    std::vector<uint8_t> a(64, 1), b(64, 2);
    // The third source plane is null while 3 samples are processed.
    const void* src[4] = {a.data(), a.data(), nullptr, a.data()};
    void* dst[4] = {b.data(), b.data(), b.data(), b.data()};
    for (int v = 0; v < 5; ++v) {
        Call c;
        c.src = src;
        c.dst = dst;
        c.planar = 1;
        // Each plane is 8 one-byte samples wide, so steps are 8 bytes and images 8 x 8.
        c.step = c.dstStep = 8;
        c.dw = c.dh = 8;
        EXPECT_EQ(c.Run(v), STS_NULL_PTR_ERR);
        src[2] = a.data();
        c.nProcessed = 3;
        dst[3] = nullptr;  // three planes: the fourth is not looked at
        EXPECT_EQ(c.Run(v), STS_OK);
        dst[3] = b.data();
        // Restores the null third plane for the next variant's first call.
        src[2] = nullptr;
    }
}

// Counts the allocations of a successful run, then makes each one fail in turn; every failure must
// give the no-memory status, leave the destination as it was and release what was taken.
TEST(ResizeInterpolate, EachAllocationFailingInTurnGivesNoMem) {
    for (int v = 0; v < 5; ++v) {
        for (int32_t code : {INTERP_NEAREST, INTERP_LINEAR}) {
            for (int32_t type : {RESIZE_DATA_8U, RESIZE_DATA_32F}) {
                GuardedResizeHeap heap;
                // Buffers are sized for 4-byte floats, large enough for the 8u runs too.
                std::vector<uint8_t> src(8 * 8 * 4 * 4, 9), dst(16 * 16 * 4 * 4, 0xCC);
                const std::vector<uint8_t> clean = dst;
                Call c;
                c.src = src.data();
                c.dst = dst.data();
                // Row steps are pixels x 4 samples x sample size.
                c.step = 8 * 4 * (type == RESIZE_DATA_8U ? 1 : 4);
                c.dstStep = 16 * 4 * (type == RESIZE_DATA_8U ? 1 : 4);
                c.type = type;
                c.code = code;
                c.xF = c.yF = 1.5;
                SetResizeAllocFailure(0);
                ASSERT_EQ(c.Run(v), STS_OK);
                // The second call reports the allocations made since the first, the run between
                // them; the first only resets.
                const int64_t allocations = SetResizeAllocFailure(0);
                // Nearest takes 2 allocations, linear 6, in every variant and both types.
                EXPECT_EQ(allocations, code == INTERP_NEAREST ? 2 : 6);
                dst = clean;
                // Allocation n fails for n = 1 up to the count measured above.
                for (int64_t n = 1; n <= allocations; ++n) {
                    SetResizeAllocFailure(n);
                    EXPECT_EQ(c.Run(v), STS_NO_MEM_ERR) << "allocation " << n;
                    EXPECT_EQ(dst, clean);
                    EXPECT_EQ(heap.Outstanding(), 0u);
                }
                // Turns failure injection off so later tests allocate normally.
                SetResizeAllocFailure(0);
            }
        }
    }
}

// ---- mended faults ----

// A one-pixel output centred past the ROI's end takes the ROI's last pixel:
// at the image's edge (guarded), and inside the image.
TEST(ResizeInterpolate, OnePixelOutputStaysInsideTheRoi) {
    // Designated initializers set only the listed fields; the rest keep Case's defaults.
    const Case rows[] = {
        // The image's last pixel, the ROI clipped to it: position 1.0, one
        // past the ROI; a step over twice the ROI.
        {.srcW = 9, .srcH = 7, .roiX = 8, .roiY = 6, .xF = 0.5, .yF = 0.5},
        {.srcW = 9, .srcH = 7, .roiX = 8, .roiY = 6, .xF = 2.5, .yF = 2.5, .sizeMode = 0},
        // Rows 2-3 of 4 x 8 at 0.25 and at a step of 5; columns 2-3 of 8 x 4.
        {.srcW = 4, .srcH = 8, .roiY = 2, .roiW = 4, .roiH = 2, .yF = 0.25},
        {.srcW = 4, .srcH = 8, .roiY = 2, .roiW = 4, .roiH = 2, .yF = 5.0, .sizeMode = 0},
        {.srcW = 8, .srcH = 4, .roiX = 2, .roiW = 2, .roiH = 4, .xF = 0.25},
    };
    for (int v = 0; v < 5; ++v) {
        for (int32_t dataType = 0; dataType < 3; ++dataType) {
            // Each row is copied so setting the variant does not change the table.
            for (Case c : rows) {
                c.variant = v;
                c.code = INTERP_NEAREST;
                c.flush = Flush::Back;
                EXPECT_EQ(RunTyped(dataType, c), STS_OK);
            }
        }
    }
}

// Factors and ROIs far beyond the image must be clipped to the destination and the source.
TEST(ResizeInterpolate, HugeFactorsAndRoisAreClipped) {
    std::vector<uint8_t> src(8 * 32, 5), dst(16 * 64, 0xCC);
    for (int v = 0; v < 5; ++v) {
        for (int32_t code : {INTERP_NEAREST, INTERP_LINEAR}) {
            std::fill(dst.begin(), dst.end(), 0xCC);
            Call c;
            c.src = src.data();
            c.dst = dst.data();
            c.code = code;
            c.xF = 1e10;
            ASSERT_EQ(c.Run(v), STS_OK);
            // 1e10 times 8 columns covers all 16 destination columns; pixel 15 is the last one.
            EXPECT_EQ(dst[4 * 15], 5) << "the destination's width is filled";
            c.xF = 1.0;
            // ROI width and height of INT_MAX from column 3 clip to the 5 columns and 8 rows left.
            c.rx = 3;
            c.rw = std::numeric_limits<int32_t>::max();
            c.rh = std::numeric_limits<int32_t>::max();
            std::fill(dst.begin(), dst.end(), 0xCC);
            ASSERT_EQ(c.Run(v), STS_OK);
            EXPECT_EQ(dst[4 * 4], 5);
            // At factor 1 the 5 ROI columns fill destination columns 0 to 4 only.
            EXPECT_EQ(dst[4 * 5], 0xCC) << "clipped to the 5 columns left of the edge";
            // Step mode with a huge step: one column.
            c.sizeMode = 0;
            c.rx = 0;
            c.xF = 1e300;
            std::fill(dst.begin(), dst.end(), 0xCC);
            ASSERT_EQ(c.Run(v), STS_OK);
            EXPECT_EQ(dst[4], 0xCC);
        }
    }
}

TEST(ResizeInterpolate, SmallSourcesFallBackToSimplerMethods) {
    for (int v = 0; v < 5; ++v) {
        // A 3-row image asked for Lanczos is resized linearly, a one-row
        // image by nearest neighbour.
        for (auto [h, code] : {std::pair{3, INTERP_LANCZOS}, std::pair{3, INTERP_CUBIC}}) {
            // A 100-wide source of h rows filled with a repeating byte pattern.
            std::vector<uint8_t> src(100 * 4 * h);
            for (size_t i = 0; i < src.size(); ++i)
                src[i] = static_cast<uint8_t>(i * 13);
            std::vector<uint8_t> a(200 * 4 * 6, 1), b(200 * 4 * 6, 1);
            ASSERT_EQ(kVariants[v].color4(src.data(), 100, h, 400, 0, 0, 100, h, a.data(), 800, 200,
                                          6, 2.0, 2.0, code),
                      STS_OK);
            ASSERT_EQ(kVariants[v].color4(src.data(), 100, h, 400, 0, 0, 100, h, b.data(), 800, 200,
                                          6, 2.0, 2.0, INTERP_LINEAR),
                      STS_OK);
            // Below 4 rows both Lanczos and cubic lower to linear, so the two outputs must be
            // equal.
            EXPECT_EQ(a, b);
        }
        // A one-row uniform image asked for Lanczos lowers to nearest and gives back the uniform
        // value.
        std::vector<uint8_t> src(4 * 100, 3), a(4 * 200 * 2, 1);
        EXPECT_EQ(kVariants[v].color4(src.data(), 100, 1, 400, 0, 0, 100, 1, a.data(), 800, 200, 2,
                                      2.0, 2.0, INTERP_LANCZOS),
                  STS_OK);
        EXPECT_EQ(a[0], 3);
    }
}

// Tap positions at the edges; in every cubic case shown base + t equals the position asked for.
TEST(ResizeInterpolate, TapsFollowTheEdgeRules) {
    // With a second argument of 2, nearest positions 2.75 and 3.0 both give base 2.
    EXPECT_EQ(ResizeNearestTap(2.75, 2).base, 2);
    EXPECT_EQ(ResizeNearestTap(3.0, 2).base, 2);
    // Linear at position 2.0 steps its base back to 1 with fraction 1.0, so the pair still reads
    // index 2 entirely.
    EXPECT_EQ(ResizeLinearTap(2.0, 2).base, 1);
    EXPECT_EQ(ResizeLinearTap(2.0, 2).t, 1.0);
    EXPECT_EQ(ResizeLinearTap(1.6, 2).base, 1);
    // Cubic: the top row moves down with a negative fraction, the last row
    // two up with 2.0, the row before it one up.
    const ResizeTap top = ResizeCubicTap(0.25, 0, 9);
    EXPECT_EQ(top.base, 1);
    EXPECT_DOUBLE_EQ(top.t, -0.75);
    // Position 9.0 with a limit of 9 gives base 7 and t 2.0; position 8.5 gives base 7 and t 1.5.
    EXPECT_EQ(ResizeCubicTap(9.0, 0, 9).base, 7);
    EXPECT_EQ(ResizeCubicTap(9.0, 0, 9).t, 2.0);
    EXPECT_EQ(ResizeCubicTap(8.5, 0, 9).base, 7);
    EXPECT_DOUBLE_EQ(ResizeCubicTap(8.5, 0, 9).t, 1.5);
    // A second argument of 3 leaves the base at floor(0.5) = 0.
    EXPECT_EQ(ResizeCubicTap(0.5, 3, 9).base, 0) << "inside the image: no move";
}

// Entries come in rows of three: rows 0-2 nearest, 3-4 linear, 5-6 cubic, 7-8 Lanczos and the
// remainder Lanczos without border, every entry filled in every variant.
TEST(ResizeInterpolate, KernelTablesShareAsNamed) {
    const ResizeKernelTable* tables[] = {&ResizeKernelTable_Generic, &ResizeKernelTable_Sse,
                                         &ResizeKernelTable_Sse2, &ResizeKernelTable_Sse3,
                                         &ResizeKernelTable_Ssse3};
    for (const ResizeKernelTable* t : tables) {
        for (int32_t e = 0; e < kResizeKernelEntries; ++e) {
            const ResizeKernelKind kind = (*t)[e].kind;
            const int32_t row = e / 3;
            EXPECT_EQ(kind, row <= 2   ? ResizeKernelKind::Nearest
                            : row <= 4 ? ResizeKernelKind::Linear
                            : row <= 6 ? ResizeKernelKind::Cubic
                            : row <= 8 ? ResizeKernelKind::Lanczos
                                       : ResizeKernelKind::LanczosNoBorder);
            EXPECT_TRUE((*t)[e].Present());
        }
    }
    // Entries 0-8 of Sse share Generic's nearest kernels.
    for (int e = 0; e < 9; ++e) {
        EXPECT_EQ(ResizeKernelTable_Sse[e].nearest, ResizeKernelTable_Generic[e].nearest);
    }
    // Ssse3 shares Sse3's nearest kernels in entries 0-5, and both take Sse2's in entries 6-8.
    for (int e = 0; e < 6; ++e) {
        EXPECT_EQ(ResizeKernelTable_Ssse3[e].nearest, ResizeKernelTable_Sse3[e].nearest);
    }
    for (int e = 6; e < 9; ++e) {
        EXPECT_EQ(ResizeKernelTable_Sse3[e].nearest, ResizeKernelTable_Sse2[e].nearest);
        EXPECT_EQ(ResizeKernelTable_Ssse3[e].nearest, ResizeKernelTable_Sse2[e].nearest);
    }
    // Sse's linear entries 9-14 must be its own, not Generic's.
    for (int e = 9; e < 15; ++e) {
        EXPECT_NE(ResizeKernelTable_Sse[e].linear, ResizeKernelTable_Generic[e].linear);
    }
}

// The dispatch table maps variant ids to their ResizeColor4 entries; a uniform 16 x 16 image of 77
// halved linearly stays 77, and sample 3 stays 0.
TEST(ResizeInterpolate, DispatchFollowsTheSelectedVariant) {
    EXPECT_EQ(ResizeColor4DispatchTable[av::Generic], ResizeColor4_Generic);
    EXPECT_EQ(ResizeColor4DispatchTable[av::Ssse3], ResizeColor4_Ssse3);
    std::vector<uint8_t> src(16 * 4 * 16, 77), dst(8 * 4 * 8, 0);
    EXPECT_EQ(ResizeColor4Dispatch(src.data(), 16, 16, 64, 0, 0, 16, 16, dst.data(), 32, 8, 8, 0.5,
                                   0.5, INTERP_LINEAR),
              STS_OK);
    EXPECT_EQ(dst[0], 77);
    EXPECT_EQ(dst[3], 0);
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

// The status the driver owes a request whose images are valid.
int32_t ExpectedCaseStatus(const Case& c) {
    // Checks run in the driver's order: ROI size, then intersection, then factors, then method,
    // then output size.
    if (c.roiX < 0 || c.roiY < 0 || c.roiW <= 0 || c.roiH <= 0) return STS_SIZE_ERR;
    if (c.roiX >= c.srcW || c.roiY >= c.srcH) return STS_NO_INTERSECTION_WARN;
    // Written as !(f > 0) so NaN, which fails every comparison, is refused alongside zero and
    // negatives.
    if (!(c.xF > 0) || !(c.yF > 0) || !std::isfinite(c.xF) || !std::isfinite(c.yF)) {
        return STS_RESIZE_FACTOR_ERR;
    }
    if (c.code != INTERP_NEAREST && c.code != INTERP_LINEAR && c.code != INTERP_CUBIC &&
        c.code != INTERP_LANCZOS) {
        return STS_INTERPOLATION_ERR;
    }
    // The output-size check uses the lowered method, since nearest builds its grid differently.
    const int32_t code = LoweredCode(c);
    const int32_t roiW = std::min(c.roiW, c.srcW - c.roiX);
    const int32_t roiH = std::min(c.roiH, c.srcH - c.roiY);
    const bool nearest = code == INTERP_NEAREST;
    // A ModelGrid with no positions on either axis means no output.
    if (ModelGrid(roiW, c.xF, c.dstW, nearest, c.sizeMode != 0).status != STS_OK ||
        ModelGrid(roiH, c.yF, c.dstH, nearest, c.sizeMode != 0).status != STS_OK) {
        return STS_NO_OUTPUT_ERR;
    }
    return STS_OK;
}

// Random requests (sizes, ROIs, factors with NaN, infinities and extremes,
// codes, types, layouts, both step signs and both modes) against the status
// order and the model, under guard pages.
TEST(ResizeInterpolate, RandomRequestsMatchStatusesAndModel) {
    // A fixed seed makes each failing case number reproducible.
    std::mt19937 rng(20261207);
    // NaN, infinities, zero, a negative, and extremes that overshoot or vanish.
    const double oddFactors[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 0.0, -0.5, 1e10, 1e-10};
    // Codes 1 and 2 appear twice to weight them; 8, 16 and 0 are invalid.
    const int32_t codes[] = {1, 2, 2, 1, 3, 4, 8, 16, 0};
    auto pick = [&](int32_t n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    for (int i = 0; i < RandomRequests(20000); ++i) {
        Case c;
        c.variant = pick(5);
        c.layout = kLayouts[pick(6)];
        c.srcW = 1 + pick(40);
        c.srcH = 1 + pick(40);
        // One ROI in ten starts at -1; the others may start up to one past the image's right edge.
        c.roiX = pick(10) == 0 ? -1 : pick(c.srcW + 2);
        c.roiY = pick(c.srcH + 1);
        // One ROI in ten is INT_MAX wide; the rest range from 0 to width + 3, so a zero width
        // occurs.
        c.roiW = pick(10) == 0 ? std::numeric_limits<int32_t>::max() : pick(c.srcW + 4);
        // ROI heights are at least 1 and may pass the image's bottom.
        c.roiH = 1 + pick(c.srcH + 4);
        c.dstW = 1 + pick(40);
        c.dstH = 1 + pick(40);
        auto factor = [&] {
            // One factor in twelve comes from the odd list.
            return pick(12) == 0 ? oddFactors[pick(7)]
                                 : kScaleFactors[pick(std::size(kScaleFactors))];
        };
        c.xF = factor();
        c.yF = factor();
        c.code = codes[pick(std::size(codes))];
        // One request in four uses size mode 0.
        c.sizeMode = pick(4) == 0 ? 0 : 1;
        c.flush = pick(2) ? Flush::Front : Flush::Back;
        c.bottomUp = pick(3) == 0;
        c.seed = static_cast<uint32_t>(i);
        const int32_t dataType = pick(3);
        // RunTyped also compares pixels with the model when the status is success.
        ASSERT_EQ(RunTyped(dataType, c), ExpectedCaseStatus(c))
            << "case " << i << " variant " << c.variant << " type " << dataType << " src " << c.srcW
            << "x" << c.srcH << " roi " << c.roiX << "," << c.roiY << " " << c.roiW << "x" << c.roiH
            << " dst " << c.dstW << "x" << c.dstH << " factors " << c.xF << " " << c.yF << " code "
            << c.code << " mode " << c.sizeMode;
        // Stops at the first failing case to keep the log short.
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace velmora::test
