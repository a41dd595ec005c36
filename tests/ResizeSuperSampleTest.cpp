// Super-sampling: the row sums against plain sums, the kernels' figures, the
// driver's checks and mends, ResizeColor4's code 8, and every variant on
// random images against an independent area-coverage reference and against
// the Generic member, under guard pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <random>
#include <vector>

#include "resize/ImageStatus.h"
#include "resize/ResizeColor4.h"
#include "resize/ResizeKernelTable.h"
#include "resize/ResizeMemory.h"
#include "resize/ResizeSuperSample.h"
#include "resize/ResizeSuperSampleKernels.h"
#include "resize/ResizeSuperSampleModel.h"
#include "resize/ResizeSuperSampleRows.h"
#include "tests/ResizeTestSupport.h"

#if defined(VELMORA_TEST_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace velmora::test {
namespace {

using namespace velmora::resize;

using Driver = int32_t (*)(const void*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                           int32_t, void*, int32_t, int32_t, int32_t, double, double, int32_t,
                           int32_t, int32_t, int32_t);
// Indexed by variant: Generic, Sse, Sse2, Sse3, Ssse3; index 0 is the Generic reference in the
// random checks.
const Driver kDrivers[] = {ResizeSuperSample_Generic, ResizeSuperSample_Sse, ResizeSuperSample_Sse2,
                           ResizeSuperSample_Sse3, ResizeSuperSample_Ssse3};

// ---- row sums ----

template <typename T>
using Acc = SuperSampleAcc<T>;
// Row-sum members that take a channel count take it as their last argument.
template <typename T>
using MultiSum = void (*)(const T*, int32_t, int32_t, int32_t, Acc<T>*, int32_t);
template <typename T>
using PlainSum = void (*)(const T*, int32_t, int32_t, int32_t, Acc<T>*);

// One member under test: its stride rule and form.
template <typename T>
struct SumMember {
    // Exactly one of multi and plain is set; store true means the member writes the block sums
    // over the accumulator instead of adding to it.
    MultiSum<T> multi;
    PlainSum<T> plain;
    SuperSampleLayout layout;
    bool store;
};

template <typename T>
void CheckRowSum(const SumMember<T>& m, int32_t width, int32_t nRows, int32_t nChannels,
                 std::mt19937& rng) {
    // Accumulator elements per pixel: 1 for OneCh, 4 for FourCh, the channel count for MultiCh.
    const int32_t stride = m.layout == SuperSampleLayout::OneCh    ? 1
                           : m.layout == SuperSampleLayout::FourCh ? 4
                                                                   : nChannels;
    // MultiCh sums only three elements per pixel, so with 4 channels the fourth must keep its
    // starting value.
    const int32_t summed = m.layout == SuperSampleLayout::OneCh    ? 1
                           : m.layout == SuperSampleLayout::FourCh ? 4
                                                                   : 3;
    const int32_t rowSamples = width * stride;
    // A single-sample image of rowSamples x nRows, top-down or bottom-up at random.
    GuardedImage<T> src(rowSamples, nRows, 1, Flush::Back, rng() % 2 == 0);
    // Fractional floats: single-precision sums depend on their order.
    src.Fill([&] {
        return std::is_same_v<T, float> ? static_cast<T>(rng() % 25600 / 100.0)
                                        : static_cast<T>(rng() % 256);
    });
    // The accumulator starts at the region's start when that is 16-byte aligned and 8 bytes in
    // otherwise, so members meet both alignments.
    GuardedRegion accRegion(static_cast<size_t>(rowSamples) * 4 + 16, Flush::Back);
    auto* acc = reinterpret_cast<Acc<T>*>(
        accRegion.data() + (reinterpret_cast<uintptr_t>(accRegion.data()) % 16 == 0 ? 0 : 8));
    // Starting values 3 to 7 let adding members be told from storing ones.
    for (int32_t k = 0; k < rowSamples; ++k)
        acc[k] = static_cast<Acc<T>>(3 + k % 5);
    if (m.multi)
        m.multi(src.origin(), src.step(), width, nRows, acc, nChannels);
    else
        m.plain(src.origin(), src.step(), width, nRows, acc);
    // Storing OneCh float members sum the pixels after their last whole group of 16 in double
    // precision; width 17 puts pixel 16 there, width 15 all fifteen.
    const bool doubleTail =
        m.store && m.layout == SuperSampleLayout::OneCh && std::is_same_v<T, float>;
    for (int32_t p = 0; p < width; ++p) {
        for (int32_t c = 0; c < stride; ++c) {
            const int32_t k = p * stride + c;
            const auto before = static_cast<Acc<T>>(3 + k % 5);
            if (c >= summed) {
                ASSERT_EQ(acc[k], before) << "unsummed element " << k;
                continue;
            }
            // Storing members start from 0, adding ones from the starting value.
            Acc<T> want = m.store ? 0 : before;
            double wide = 0;
            for (int32_t r = 0; r < nRows; ++r) {
                // The expected sum adds rows in order in the accumulator type, which for floats
                // fixes the rounding.
                want += static_cast<Acc<T>>(src.at(k, r, 0));
                wide += src.at(k, r, 0);
            }
            // Tail pixels are rounded once from the double sum instead.
            if (doubleTail && p >= width - width % 16) want = static_cast<float>(wide);
            ASSERT_EQ(acc[k], want) << "width " << width << " rows " << nRows << " element " << k;
        }
    }
}

template <typename T>
void CheckRowSums(const std::vector<SumMember<T>>& members) {
    std::mt19937 rng(7);
    for (const auto& m : members)
        for (int32_t width : {1, 2, 3, 6, 7, 8, 9, 15, 16, 17, 33})
            for (int32_t nRows : {1, 2, 5})
                for (int32_t nChannels : {3, 4})
                    CheckRowSum(m, width, nRows, nChannels, rng);
}

// Expands to the OneCh and FourCh plain members of one type and variant, both with the same store
// flag.
#define VELMORA_SUMS(T, V, store)                                                          \
    {nullptr, ResizeSuperSampleSumRowsOneCh##T##_##V, SuperSampleLayout::OneCh, store}, {  \
        nullptr, ResizeSuperSampleSumRowsFourCh##T##_##V, SuperSampleLayout::FourCh, store \
    }

TEST(ResizeSuperSampleRows, MembersAddOrStoreTheBlockSums) {
    using L = SuperSampleLayout;
    // Generic and Sse add into the accumulator; Sse2, Sse3 and Ssse3 store.
    CheckRowSums<uint8_t>({
        {ResizeSuperSampleSumRowsMultiCh8u_Generic, nullptr, L::MultiCh, false},
        {ResizeSuperSampleSumRowsMultiCh8u_Sse2, nullptr, L::MultiCh, true},
        {ResizeSuperSampleSumRowsMultiCh8u_Sse3, nullptr, L::MultiCh, true},
        {ResizeSuperSampleSumRowsMultiCh8u_Ssse3, nullptr, L::MultiCh, true},
        VELMORA_SUMS(8u, Generic, false),
        VELMORA_SUMS(8u, Sse, false),
        VELMORA_SUMS(8u, Sse2, true),
        VELMORA_SUMS(8u, Sse3, true),
        VELMORA_SUMS(8u, Ssse3, true),
    });
    CheckRowSums<uint16_t>({
        {ResizeSuperSampleSumRowsMultiCh16u_Generic, nullptr, L::MultiCh, false},
        {ResizeSuperSampleSumRowsMultiCh16u_Sse2, nullptr, L::MultiCh, true},
        {ResizeSuperSampleSumRowsMultiCh16u_Sse3, nullptr, L::MultiCh, true},
        {ResizeSuperSampleSumRowsMultiCh16u_Ssse3, nullptr, L::MultiCh, true},
        VELMORA_SUMS(16u, Generic, false),
        VELMORA_SUMS(16u, Sse, false),
        VELMORA_SUMS(16u, Sse2, true),
        VELMORA_SUMS(16u, Sse3, true),
        VELMORA_SUMS(16u, Ssse3, true),
    });
    // For floats the MultiCh Sse member also adds.
    CheckRowSums<float>({
        {ResizeSuperSampleSumRowsMultiCh32f_Generic, nullptr, L::MultiCh, false},
        {ResizeSuperSampleSumRowsMultiCh32f_Sse, nullptr, L::MultiCh, false},
        {ResizeSuperSampleSumRowsMultiCh32f_Sse2, nullptr, L::MultiCh, true},
        {ResizeSuperSampleSumRowsMultiCh32f_Sse3, nullptr, L::MultiCh, true},
        {ResizeSuperSampleSumRowsMultiCh32f_Ssse3, nullptr, L::MultiCh, true},
        VELMORA_SUMS(32f, Generic, false),
        VELMORA_SUMS(32f, Sse, false),
        VELMORA_SUMS(32f, Sse2, true),
        VELMORA_SUMS(32f, Sse3, true),
        VELMORA_SUMS(32f, Ssse3, true),
    });
}

// 65537 rows of 65535 fill 32 bits exactly (a step of 0 repeats one row).
TEST(ResizeSuperSampleRows, SixteenBitSumsAreExactTo32Bits) {
    const uint16_t white[2] = {65535, 65535};
    for (auto sum : {ResizeSuperSampleSumRowsOneCh16u_Generic, ResizeSuperSampleSumRowsOneCh16u_Sse,
                     ResizeSuperSampleSumRowsOneCh16u_Sse2, ResizeSuperSampleSumRowsOneCh16u_Sse3,
                     ResizeSuperSampleSumRowsOneCh16u_Ssse3}) {
        // Step 0 makes all 65537 rows the same two samples; 65537 x 65535 = 4294967295, one short
        // of 2^32.
        alignas(16) uint32_t acc[4] = {};
        sum(white, 0, 2, 65537, acc);
        EXPECT_EQ(acc[0], 4294967295u);
        EXPECT_EQ(acc[1], 4294967295u);
    }
}

// ---- kernels ----

TEST(ResizeSuperSampleKernels, HalvingFiguresAndTheFourthSample) {
    // 2 x 2 pixels of 4 samples: channel blocks {1,2,2,2}, {1,1,2,2}, {0,0,0,1}.
    const uint8_t src[16] = {1, 1, 0, 9, 2, 1, 0, 9, 2, 2, 0, 9, 2, 2, 1, 9};
    // A 2 x 2 float image whose mean is 7 / 4 = 1.75.
    const float srcf[4] = {1.0f, 2.0f, 2.0f, 2.0f};
    for (int v = 0; v < av::kCpuVariantCount; ++v) {
        uint8_t dst[4] = {77, 77, 77, 77};
        // 2 x 2 pixels halved to one, 4 samples with 3 processed, source rows of 8 bytes.
        ASSERT_EQ(
            kDrivers[v](src, 2, 2, 8, 0, 0, 2, 2, dst, 4, 1, 1, 0.5, 0.5, 4, 3, RESIZE_DATA_8U, 0),
            STS_OK);
        // Means 7 / 4 and 6 / 4 both give 2, so 1.5 rounds up; 1 / 4 gives 0.
        EXPECT_EQ(dst[0], 2);
        EXPECT_EQ(dst[1], 2);
        EXPECT_EQ(dst[2], 0);
        // The unprocessed fourth sample keeps its 77.
        EXPECT_EQ(dst[3], 77);
        float out = 0;
        // One-sample floats: the 8-byte step holds two samples per row.
        ASSERT_EQ(kDrivers[v](srcf, 2, 2, 8, 0, 0, 2, 2, &out, 4, 1, 1, 0.5, 0.5, 1, 1,
                              RESIZE_DATA_32F, 0),
                  STS_OK);
        EXPECT_EQ(out, 1.75f);
    }
}

// Mend: the fourth sample of a three-of-four output is neither read nor
// written, in the 16-bit and the 32-bit vector paths: the last pixel's
// fourth byte lies on a guard page.
TEST(ResizeSuperSampleKernels, FourthSampleIsNeverTouched) {
    // A 48 x 60 source of 200; only the first ratio rows are used.
    std::vector<uint8_t> src(48 * 4 * 60, 200);
    for (int32_t ratio : {2, 3, 12}) {
        const int32_t dstW = 48 / ratio;
        // The region holds dstW pixels less one byte, so the last pixel's fourth sample lies past
        // its end.
        GuardedRegion dst(static_cast<size_t>(dstW) * 4 - 1, Flush::Back);
        for (int v = 0; v < av::kCpuVariantCount; ++v) {
            std::fill(dst.data(), dst.data() + dst.size(), 0);
            const double f = 1.0 / ratio;
            // Factors 1/2, 1/3 and 1/12 give 24, 16 and 4 columns from ratio rows into one output
            // row.
            ASSERT_EQ(ResizeColor4DispatchTable[v](src.data(), 48, 60, 48 * 4, 0, 0, 48, ratio,
                                                   dst.data(), dstW * 4, dstW, 1, f, f,
                                                   INTERP_SUPERSAMPLE),
                      STS_OK);
            // The first three samples of each pixel are 200, the fourth still 0.
            for (int32_t k = 0; k < dstW * 4 - 1; ++k)
                ASSERT_EQ(dst.data()[k], k % 4 == 3 ? 0 : 200) << "variant " << v << " " << k;
        }
    }
}

// Mend: a region lower than one block averages its own rows, its last one
// repeated (row y holds 10 (y + 1); rows 0-1 in a block of 3 1/3 rows give
// (10 + 20 + 20 + 20 / 3) x 0.3 = 17; row 2 in a block of 1 1/3 rows, 30).
TEST(ResizeSuperSampleDriver, ShortRegionAveragesOnlyItsRows) {
    // A 4 x 8 four-sample image; each row is 16 bytes, so row y holds 10 (y + 1).
    std::vector<uint8_t> src(4 * 4 * 8);
    for (size_t k = 0; k < src.size(); ++k)
        src[k] = static_cast<uint8_t>(10 * (k / 16 + 1));
    struct Row {
        int32_t roiY, roiH;
        double yF;
        int want;
    };
    for (int v = 0; v < av::kCpuVariantCount; ++v) {
        // Rows 6-7 hold 70 and 80: (70 + 80 + 80 + 80 / 3) x 0.3 = 77. The one-row case: (30 + 30
        // / 3) x 0.75 = 30.
        for (const Row& row : {Row{0, 2, 0.3, 17}, Row{6, 2, 0.3, 77}, Row{2, 1, 0.75, 30}}) {
            uint8_t dst[4] = {5, 5, 5, 5};
            // 4 x 0.3 = 1.2 gives one column; the columns of a row are equal, so only row weights
            // matter.
            ASSERT_EQ(ResizeColor4DispatchTable[v](src.data(), 4, 8, 16, 0, row.roiY, 4, row.roiH,
                                                   dst, 4, 1, 1, 0.3, row.yF, INTERP_SUPERSAMPLE),
                      STS_OK);
            EXPECT_EQ(dst[0], row.want) << "variant " << v << " top " << row.roiY;
            EXPECT_EQ(dst[3], 5);
        }
    }
}

using OneCh8u = int32_t (*)(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                            int32_t, double, double, double, int32_t);
using OneCh32f = int32_t (*)(const float*, float*, int32_t, int32_t, int32_t, int32_t, int32_t,
                             int32_t, double, double, double, int32_t);
// One-sample super-sample members by variant; argument order: source, destination, source step,
// destination step, columns, rows, output width, output height, x ratio, y ratio, scale, mode.
const OneCh8u kOneCh8u[] = {ResizeSuperSampleOneCh8u_Generic, ResizeSuperSampleOneCh8u_Sse,
                            ResizeSuperSampleOneCh8u_Sse2, ResizeSuperSampleOneCh8u_Sse3,
                            ResizeSuperSampleOneCh8u_Ssse3};
const OneCh32f kOneCh32f[] = {ResizeSuperSampleOneCh32f_Generic, ResizeSuperSampleOneCh32f_Sse,
                              ResizeSuperSampleOneCh32f_Sse2, ResizeSuperSampleOneCh32f_Sse3,
                              ResizeSuperSampleOneCh32f_Ssse3};

TEST(ResizeSuperSampleKernels, FractionalWalksAcrossColumnsAndRows) {
    const uint8_t row[10] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    const float column[6] = {1, 10, 100, 1000, 10000, 100000};
    for (int v = 0; v < av::kCpuVariantCount; ++v) {
        uint8_t out[3] = {};
        // Nine columns at ratio 2.5, mode 2 (fractional x), scale 0.4: (10 + 20 + 15) x 0.4 = 18,
        // (15 + 40 + 50) x 0.4 = 42, (60 + 70 + 40) x 0.4 = 68.
        ASSERT_EQ(kOneCh8u[v](row, out, 10, 3, 9, 1, 3, 1, 2.5, 1.0, 0.4, 2), STS_OK);
        EXPECT_EQ(out[0], 18);
        EXPECT_EQ(out[1], 42);
        EXPECT_EQ(out[2], 68);
        // yRatio 1.5: rows 0 + half of 1, half of 1 + 2, 3 + half of 4, half of 4 + 5.
        float rows[4] = {};
        // One float column of six rows into four outputs at ratio 1.5 with scale 1, so outputs are
        // the raw weighted sums: 1 + 5 = 6, 5 + 100 = 105, and so on.
        ASSERT_EQ(kOneCh32f[v](column, rows, 4, 4, 1, 6, 1, 4, 1.0, 1.5, 1.0, 1), STS_OK);
        EXPECT_EQ(rows[0], 6.0f);
        EXPECT_EQ(rows[1], 105.0f);
        EXPECT_EQ(rows[2], 6000.0f);
        EXPECT_EQ(rows[3], 105000.0f);
        // A mode outside 0..3 or no output row: nothing written, no allocation.
        SetResizeAllocFailure(0);
        for (int32_t mode : {-1, 4}) {
            ASSERT_EQ(kOneCh8u[v](row, out, 10, 3, 9, 1, 3, 1, 2.5, 1.0, 0.4, mode), STS_OK);
        }
        EXPECT_EQ(SetResizeAllocFailure(0), 0);
        // With no output row, out keeps 18 from the earlier call.
        ASSERT_EQ(kOneCh8u[v](row, out, 10, 3, 9, 1, 3, 0, 2.5, 1.0, 0.4, 2), STS_OK);
        EXPECT_EQ(out[0], 18);
        // Failing the first allocation must give the no-memory status.
        SetResizeAllocFailure(1);
        EXPECT_EQ(kOneCh8u[v](row, out, 10, 3, 9, 1, 3, 1, 2.5, 1.0, 0.4, 2), STS_NO_MEM_ERR);
        SetResizeAllocFailure(0);
    }
}

// A OneCh block of 11 or more whole pixels is summed in eight interleaved
// lanes: 1e8 and -1e8 in lanes 0 and 1, 3 in lane 2 cancel only when lanes 0
// and 1 meet first (Ssse3); the other vector members lose the 3 to rounding.
TEST(ResizeSuperSampleKernels, InterleavedBlockSumsCombineLanesPerVariant) {
    // Twelve pixels at ratio 12 and scale 1, so the output is the plain block sum.
    float row[12] = {1e8f, -1e8f, 3.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Indexed by variant: Generic and Ssse3 keep the 3, Sse, Sse2 and Sse3 give 0.
    const float want[] = {3.0f, 0.0f, 0.0f, 0.0f, 3.0f};
    for (int v = 0; v < av::kCpuVariantCount; ++v) {
        float out = -1;
        ASSERT_EQ(kOneCh32f[v](row, &out, 48, 4, 12, 1, 1, 1, 12.0, 1.0, 1.0, 0), STS_OK);
        EXPECT_EQ(out, want[v]) << "variant " << v;
    }
    // Ten whole pixels are summed in order in every variant.
    float ten[10] = {1e8f, -1e8f, 3.0f, 0, 0, 0, 0, 0, 0, 0};
    for (int v = 0; v < av::kCpuVariantCount; ++v) {
        float out = -1;
        // Ten pixels at ratio 10 and scale 1: every variant must keep the 3.
        ASSERT_EQ(kOneCh32f[v](ten, &out, 40, 4, 10, 1, 1, 1, 10.0, 1.0, 1.0, 0), STS_OK);
        EXPECT_EQ(out, 3.0f) << "variant " << v;
    }
}

// One source row, so the working row holds the samples: the vector one-sample
// members against the model of their form on blocks of 7 to 24 pixels
// (integer sums, interleaved float lanes), past the row's end, at output
// offsets 0-3.
template <typename T, SuperSampleForm F, typename Member>
void CheckOneChAgainstModel(std::initializer_list<Member> members) {
    std::mt19937 rng(31);
    for (double rx : {7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13.0, 24.0, 10.5, 11.5, 12.75, 20.3})
        for (int32_t dstW : {1, 5, 13, 22})
            for (int32_t offset : {0, 1, 2, 3}) {
                // Mode 2 when the ratio is fractional, 0 when whole.
                const int32_t mode = rx != std::trunc(rx) ? 2 : 0;
                // Offset columns are removed from the source, so the last block runs up to 3
                // columns past the row's end; e.g. ratio 10.5, width 5, offset 3 gives 53 - 3 = 50
                // columns.
                const auto cols = static_cast<int32_t>(std::ceil(dstW * rx)) - offset;
                // want and got have 4 spare elements of 9 so writes before or after the output
                // show.
                std::vector<T> src(static_cast<size_t>(cols)), want(dstW + 4, T(9)), got;
                std::vector<uint32_t> row(src.size());  // the working row's bits
                for (size_t k = 0; k < src.size(); ++k) {
                    // Values in [-1e6, 1e6], divided by 7 for floats; integer types keep the value
                    // modulo 2^8 or 2^16.
                    src[k] = static_cast<T>(static_cast<int32_t>(rng() % 2000001) - 1000000) /
                             (std::is_same_v<T, float> ? T(7) : T(1));
                    const float f = static_cast<float>(src[k]);
                    // With one source row the working row is the samples themselves: 32-bit
                    // integers in mode 0 of integer types, float bits otherwise.
                    row[k] = mode != 0 || std::is_same_v<T, float> ? std::bit_cast<uint32_t>(f)
                                                                   : static_cast<uint32_t>(src[k]);
                }
                SuperSampleModel<T, SuperSampleLayout::OneCh, F>::OutputRow(
                    reinterpret_cast<const SuperSampleAcc<T>*>(row.data()), want.data() + offset,
                    cols, 1, 1, dstW, rx, 1.0 / rx, mode);
                for (Member member : members) {
                    got.assign(want.size(), T(9));
                    // The destination step is 0 since there is one output row; the scale is 1 /
                    // rx.
                    ASSERT_EQ(member(src.data(), got.data() + offset, cols * sizeof(T), 0, cols, 1,
                                     dstW, 1, rx, 1.0, 1.0 / rx, mode),
                              STS_OK);
                    ASSERT_EQ(got, want) << "ratio " << rx << " width " << dstW << " at " << offset;
                }
            }
}

// Sse, Sse2 and Sse3 are checked against the Single form, Ssse3 against its own form.
#define VELMORA_ONECH_FORMS(T, E)                                                           \
    CheckOneChAgainstModel<E, SuperSampleForm::Single>({ResizeSuperSampleOneCh##T##_Sse,    \
                                                        ResizeSuperSampleOneCh##T##_Sse2,   \
                                                        ResizeSuperSampleOneCh##T##_Sse3}); \
    CheckOneChAgainstModel<E, SuperSampleForm::SingleSsse3>({ResizeSuperSampleOneCh##T##_Ssse3})

TEST(ResizeSuperSampleKernels, OneSamplePixelsEqualTheModelOfTheirForm) {
    VELMORA_ONECH_FORMS(8u, uint8_t);
    VELMORA_ONECH_FORMS(16u, uint16_t);
    VELMORA_ONECH_FORMS(32f, float);
}

// Mend: whole-ratio block sums in 64 bits (257 x 257 x 65535 passes 2^32),
// also over more than 2^14 steps of eight elements of more than 16 bits.
TEST(ResizeSuperSampleKernels, LargeWhiteBlockAveragesToWhite) {
    // 140000 white 16-bit samples, enough for the widest block.
    const std::vector<uint16_t> white(140000, 65535);
    const decltype(&ResizeSuperSampleOneCh16u_Generic) kernels[] = {
        ResizeSuperSampleOneCh16u_Generic, ResizeSuperSampleOneCh16u_Sse,
        ResizeSuperSampleOneCh16u_Sse2, ResizeSuperSampleOneCh16u_Sse3,
        ResizeSuperSampleOneCh16u_Ssse3};
    for (auto kernel : kernels)
        for (const auto& [w, h] : {std::pair{257, 257}, {140000, 300}}) {
            uint16_t out = 0;
            // Step 0: the one row stands for all.
            ASSERT_EQ(kernel(white.data(), &out, 0, 2, w, h, 1, 1, w, h,
                             1.0 / (static_cast<double>(w) * h), 0),
                      STS_OK);
            EXPECT_EQ(out, 65535);
        }
}

// ---- driver ----

TEST(ResizeSuperSampleDriver, ChecksInOrderAndMends) {
    // A uniform 8 x 8 four-sample image of 100 into a destination of 7.
    std::vector<uint8_t> src(8 * 8 * 4, 100);
    std::vector<uint8_t> dst(8 * 8 * 4, 7);
    const std::vector<uint8_t> untouched = dst;
    for (Driver run : kDrivers) {
        // Fixed: 8 x 8 source with 32-byte rows, full-height ROI, destination rows of 32 bytes and
        // 8 rows, 4 samples with 3 processed, not planar.
        auto call = [&](const void* s, int32_t roiX, int32_t roiW, int32_t dstW, double xF,
                        double yF, int32_t type) {
            return run(s, 8, 8, 32, roiX, 0, roiW, 8, dst.data(), 32, dstW, 8, xF, yF, 4, 3, type,
                       0);
        };
        // A null source wins over every other bad argument.
        EXPECT_EQ(call(nullptr, 0, 0, 0, 0, 0, 5), STS_NULL_PTR_ERR);
        // A zero ROI width is a size error before anything else is looked at.
        EXPECT_EQ(call(src.data(), 0, 0, 0, 0, 0, 0), STS_SIZE_ERR);
        // Type 5 is a size error even though the rest of the request is valid.
        EXPECT_EQ(call(src.data(), 0, 8, 8, 0.5, 0.5, 5), STS_SIZE_ERR);  // mend: was STS_OK
        // rx 8 lies outside the image: no intersection before the zero destination width.
        EXPECT_EQ(call(src.data(), 8, 8, 0, 0, 0, 0), STS_NO_INTERSECTION_WARN);
        // A zero destination width is a size error ahead of the zero factors.
        EXPECT_EQ(call(src.data(), 0, 8, 0, 0, 0, 0), STS_SIZE_ERR);
        // NaN, infinity, zero and a negative y factor are all refused.
        for (double bad : {std::nan(""), HUGE_VAL, 0.0, -0.5})
            EXPECT_EQ(call(src.data(), 0, 8, 8, 0.5, bad, 0), STS_RESIZE_FACTOR_ERR);
        // 2 x 0.2 = 0.4 is under half a pixel, so there is no output.
        EXPECT_EQ(call(src.data(), 0, 2, 8, 0.2, 1.0, 0), STS_NO_OUTPUT_ERR);
        EXPECT_EQ(dst, untouched);
        // 2 x 0.3 = 0.6: one column, the block's missing columns taken from
        // the ROI's last, so a uniform ROI stays uniform.
        ASSERT_EQ(call(src.data(), 0, 2, 8, 0.3, 1.0, 0), STS_OK);
        EXPECT_EQ(dst[0], 100);
        EXPECT_EQ(dst[4], 7);
        // Mend: a ROI width near INT_MAX is clipped (roiX + roiWidth overflows).
        std::vector<uint8_t> clipped(dst.size(), 7), wanted(dst.size(), 7);
        // Distinct samples so that reading the wrong columns would show.
        for (size_t k = 0; k < src.size(); ++k)
            src[k] = static_cast<uint8_t>(k * 7);
        // INT_MAX width from column 2 must act as the 6 columns left in the image.
        ASSERT_EQ(run(src.data(), 8, 8, 32, 2, 0, INT_MAX, 8, clipped.data(), 32, 8, 8, 0.5, 0.5, 4,
                      3, 0, 0),
                  STS_OK);
        ASSERT_EQ(
            run(src.data(), 8, 8, 32, 2, 0, 6, 8, wanted.data(), 32, 8, 8, 0.5, 0.5, 4, 3, 0, 0),
            STS_OK);
        EXPECT_EQ(clipped, wanted);
        // Restores the uniform source and the destination for the next driver.
        std::fill(src.begin(), src.end(), 100);
        std::fill(dst.begin(), dst.end(), 7);
    }
}

// Mend: the first plane that fails is reported and no later plane starts.
TEST(ResizeSuperSampleDriver, FailingPlaneIsReported) {
    // Four 4 x 4 one-sample planes valued 10, 20, 30 and 40, each into a 2 x 2 output.
    std::vector<uint8_t> planes[4], outs[4];
    const void* src[4];
    void* dst[4];
    for (int p = 0; p < 4; ++p) {
        planes[p].assign(16, static_cast<uint8_t>(10 * (p + 1)));
        outs[p].assign(4, 0);
        src[p] = planes[p].data();
        dst[p] = outs[p].data();
    }
    for (Driver run : kDrivers) {
        for (auto& o : outs)
            std::fill(o.begin(), o.end(), 0);
        // As the test reads it, the second allocation falls after plane 0 has finished, so plane 0
        // is written and no later plane may start.
        SetResizeAllocFailure(2);
        // Planar 1-sample pixels with 4 processed planes, source step 4, destination step 2.
        EXPECT_EQ(run(src, 4, 4, 4, 0, 0, 4, 4, dst, 2, 2, 2, 0.5, 0.5, 1, 4, 0, 1),
                  STS_NO_MEM_ERR);
        SetResizeAllocFailure(0);
        EXPECT_EQ(outs[0][0], 10);
        for (int p = 1; p < 4; ++p)
            EXPECT_EQ(outs[p][0], 0) << "plane " << p;
        // Three processed planes: plane 2's uniform 30 reaches its last output, plane 3 is left at
        // 0.
        ASSERT_EQ(run(src, 4, 4, 4, 0, 0, 4, 4, dst, 2, 2, 2, 0.5, 0.5, 1, 3, 0, 1), STS_OK);
        EXPECT_EQ(outs[2][3], 30);
        EXPECT_EQ(outs[3][0], 0);
    }
}

// ---- ResizeColor4 ----

TEST(ResizeSuperSampleColor4, CodeEightRoutesBySize) {
    std::mt19937 rng(5);
    // Two images with the same pixels, the second bottom-up against the other guard.
    GuardedImage<uint8_t> top(9, 7, 4, Flush::Back), bottom(9, 7, 4, Flush::Front, true);
    top.Fill([&] { return static_cast<uint8_t>(rng()); });
    for (int32_t y = 0; y < 7; ++y)
        for (int32_t x = 0; x < 9; ++x)
            for (int c = 0; c < 4; ++c)
                bottom.at(x, y, c) = top.at(x, y, c);
    for (int v = 0; v < av::kCpuVariantCount; ++v) {
        std::vector<uint8_t> a(9 * 7 * 4, 55), b = a, c = a;
        // Columns 1 to 8 halved, rows kept, by code 8 through ResizeColor4.
        ASSERT_EQ(ResizeColor4DispatchTable[v](top.origin(), 9, 7, top.step(), 1, 0, 8, 7, a.data(),
                                               36, 9, 7, 0.5, 1.0, INTERP_SUPERSAMPLE),
                  STS_OK);
        ASSERT_EQ(ResizeColor4DispatchTable[v](bottom.origin(), 9, 7, bottom.step(), 1, 0, 8, 7,
                                               b.data(), 36, 9, 7, 0.5, 1.0, INTERP_SUPERSAMPLE),
                  STS_OK);
        EXPECT_EQ(a, b);  // bottom-up equals top-down
        // Calling the super-sample driver directly with 4 samples, 3 processed, must give the same
        // output.
        ASSERT_EQ(kDrivers[v](top.origin(), 9, 7, top.step(), 1, 0, 8, 7, c.data(), 36, 9, 7, 0.5,
                              1.0, 4, 3, RESIZE_DATA_8U, 0),
                  STS_OK);
        EXPECT_EQ(a, c);
        // The fourth sample of every pixel keeps its 55.
        for (size_t k = 3; k < a.size(); k += 4)
            ASSERT_EQ(a[k], 55);
        // Code 8 with either factor above 1 is refused as an interpolation error.
        EXPECT_EQ(ResizeColor4DispatchTable[v](top.origin(), 9, 7, top.step(), 0, 0, 9, 7, a.data(),
                                               36, 9, 7, 0.5, 1.5, INTERP_SUPERSAMPLE),
                  STS_INTERPOLATION_ERR);
        EXPECT_EQ(ResizeColor4DispatchTable[v](top.origin(), 9, 7, top.step(), 0, 0, 9, 7, a.data(),
                                               36, 9, 7, 1.5, 0.5, INTERP_SUPERSAMPLE),
                  STS_INTERPOLATION_ERR);
    }
}

// ---- random images against the area reference and the Generic member ----

enum class Layout { Multi3, Multi4, One, Four, Planar3, Planar4 };

// Defaults: an 8 x 8 four-sample 8u source halved into an 8 x 8 room.
struct Request {
    Layout layout = Layout::Four;
    int32_t type = RESIZE_DATA_8U;
    int32_t srcW = 8, srcH = 8, roiX = 0, roiY = 0, roiW = 8, roiH = 8, roomW = 8, roomH = 8;
    double xF = 0.5, yF = 0.5;
    bool bottomUp = false;
    Flush flush = Flush::Back;
    uint32_t seed = 1;
};

// Samples per pixel in each image: 3 for Multi3, 1 for One and the planar layouts, 4 otherwise.
int32_t Channels(Layout l) {
    return l == Layout::Multi3                                                  ? 3
           : (l == Layout::One || l == Layout::Planar3 || l == Layout::Planar4) ? 1
                                                                                : 4;
}
bool Planar(Layout l) {
    return l == Layout::Planar3 || l == Layout::Planar4;
}
// Planar3 and Planar4 give 3 and 4 planes; packed layouts use one image.
int32_t Planes(Layout l) {
    return l == Layout::Planar3 ? 3 : l == Layout::Planar4 ? 4 : 1;
}
// The processed count passed to the driver; Multi4 and Multi3 both process 3.
int32_t Processed(Layout l) {
    switch (l) {
        case Layout::Multi3:
        case Layout::Multi4:
        case Layout::Planar3:
            return 3;
        case Layout::One:
            return 1;
        default:
            return 4;
    }
}
// Samples per pixel the output changes: 3 for the Multi layouts, every sample otherwise.
int32_t Resized(Layout l) {
    return l == Layout::Multi3 || l == Layout::Multi4 ? 3 : Channels(l);
}

// The status the driver owes a request with valid images.
int32_t ExpectedStatus(const Request& r) {
    // Type and pointer checks are left out because every request's images are valid.
    if (r.roiX < 0 || r.roiY < 0 || r.roiW <= 0 || r.roiH <= 0) return STS_SIZE_ERR;
    if (r.roiX >= r.srcW || r.roiY >= r.srcH) return STS_NO_INTERSECTION_WARN;
    if (!(r.xF > 0) || !(r.yF > 0) || !std::isfinite(r.xF) || !std::isfinite(r.yF))
        return STS_RESIZE_FACTOR_ERR;
    // Output exists when the clipped ROI times the factor reaches half a pixel: 2 x 0.2 = 0.4 has
    // none, 2 x 0.3 = 0.6 has one; the 1e-7 lifts products that fall a rounding short.
    const double w = std::min(r.roiW, r.srcW - r.roiX) * r.xF + 1e-7;
    const double h = std::min(r.roiH, r.srcH - r.roiY) * r.yF + 1e-7;
    return w < 0.5 || h < 0.5 ? STS_NO_OUTPUT_ERR : STS_OK;
}

// Share of source index k in [a, b).
double Cover(double a, double b, int64_t k) {
    // The overlap of [a, b) with [k, k + 1); e.g. a 2.5, b 5, k 2 gives 3 - 2.5 = 0.5.
    return std::max(0.0, std::min(b, k + 1.0) - std::max(a, static_cast<double>(k)));
}

// Area average over [j rx, (j + 1) rx) x [i ry, (i + 1) ry) of the ROI, by
// coverage alone: columns past the ROI read its last one, rows past `rows`
// (the image's rows from the ROI's top) the last of them.
template <typename Sample>
double AreaMean(Sample&& sample, int32_t cols, int32_t rows, double rx, double ry, int32_t j,
                int32_t i) {
    // Truncation to int64 is the floor here since all positions are non-negative.
    double sum = 0;
    const double x0 = j * rx, x1 = (j + 1) * rx, y0 = i * ry, y1 = (i + 1) * ry;
    for (auto y = static_cast<int64_t>(y0); y < y1; ++y) {
        const double wy = Cover(y0, y1, y);
        // Overlaps under 1e-6 are rounding leftovers at the block's ends and are skipped.
        if (wy < 1e-6) continue;
        for (auto x = static_cast<int64_t>(x0); x < x1; ++x) {
            const double wx = Cover(x0, x1, x);
            if (wx < 1e-6) continue;
            // Indexes past the last column or row read that last one.
            sum += wx * wy * sample(std::min<int64_t>(x, cols - 1), std::min<int64_t>(y, rows - 1));
        }
    }
    // Dividing by the block's area rx x ry turns the weighted sum into the mean.
    return sum / (rx * ry);
}

template <typename T>
struct Images {
    std::vector<std::unique_ptr<GuardedImage<T>>> src, dst;
};

template <typename T>
Images<T> MakeImages(const Request& r, int32_t dstW, int32_t dstH) {
    std::mt19937 rng(r.seed);
    // 16-bit samples are scaled by 257 so 0-255 spreads over the full range 0-65535.
    const int32_t scaleUp = std::is_same_v<T, uint16_t> ? 257 : 1;
    Images<T> im;
    for (int32_t p = 0; p < Planes(r.layout); ++p) {
        im.src.push_back(std::make_unique<GuardedImage<T>>(r.srcW, r.srcH, Channels(r.layout),
                                                           r.flush, r.bottomUp));
        im.src.back()->Fill([&] { return static_cast<T>((rng() % 256) * scaleUp); });
        // The destination takes the other orientation from the source and starts at 3 so unwritten
        // samples show.
        im.dst.push_back(std::make_unique<GuardedImage<T>>(dstW, dstH, Channels(r.layout), r.flush,
                                                           !r.bottomUp));
        im.dst.back()->Fill([] { return static_cast<T>(3); });
    }
    return im;
}

template <typename T>
int32_t RunRequest(int v, const Request& r, Images<T>& im) {
    // Four entries cover the most planes any layout uses.
    const void* srcPlanes[4];
    void* dstPlanes[4];
    for (size_t p = 0; p < im.src.size(); ++p) {
        srcPlanes[p] = im.src[p]->origin();
        dstPlanes[p] = im.dst[p]->origin();
    }
    const bool planar = Planar(r.layout);
    // Planar layouts pass arrays of plane pointers, packed ones the image itself.
    return kDrivers[v](planar ? static_cast<const void*>(srcPlanes) : srcPlanes[0], r.srcW, r.srcH,
                       im.src[0]->step(), r.roiX, r.roiY, r.roiW, r.roiH,
                       planar ? static_cast<void*>(dstPlanes) : dstPlanes[0], im.dst[0]->step(),
                       r.roomW, r.roomH, r.xF, r.yF, Channels(r.layout), Processed(r.layout),
                       r.type, planar ? 1 : 0);
}

template <typename T>
void CheckRequest(const Request& r, const char* what) {
    // Generic runs first; its status must match the prediction and it must release all working
    // memory.
    const int32_t want = ExpectedStatus(r);
    GuardedResizeHeap heap;
    Images<T> generic = MakeImages<T>(r, r.roomW, r.roomH);
    ASSERT_EQ(RunRequest(0, r, generic), want) << what;
    ASSERT_EQ(heap.Outstanding(), 0u);
    if (want != STS_OK) return;
    const int32_t roiW = std::min(r.roiW, r.srcW - r.roiX);
    const int32_t roiH = std::min(r.roiH, r.srcH - r.roiY);
    // The output may be smaller than the room the request gives.
    const int32_t outW = SuperSampleOutputSize(roiW, r.xF, r.roomW).count;
    const int32_t outH = SuperSampleOutputSize(roiH, r.yF, r.roomH).count;
    const double rx = 1 / r.xF, ry = 1 / r.yF;
    // Integer types with whole ratios must match across variants bit for bit; otherwise within 1
    // for integers and 1e-3 for floats.
    const bool exact = !std::is_same_v<T, float> && rx == std::trunc(rx) && ry == std::trunc(ry);
    const double tolerance = std::is_same_v<T, float> ? 1e-3 : 1.0;
    // The Sse members run the scalar model of the single-precision form; the
    // vector bodies of pixels 4 samples apart in Sse2, Sse3 and Ssse3 equal it,
    // those of one-sample pixels in Sse2 and Sse3 (Ssse3 combines its lanes in
    // another order).
    const bool quad = r.layout == Layout::Four || r.layout == Layout::Multi4;
    const bool oneCh = Channels(r.layout) == 1;
    Images<T> model = MakeImages<T>(r, r.roomW, r.roomH);
    // Sse's run is the model for the other vector variants in the layouts it covers.
    if (quad || oneCh) {
        ASSERT_EQ(RunRequest(1, r, model), STS_OK) << what;
    }
    // Passes 1 to count - 1 compare Generic with variant v; the last pass compares Generic with
    // the area reference.
    for (int v = 1; v <= av::kCpuVariantCount; ++v) {
        Images<T> other = MakeImages<T>(r, r.roomW, r.roomH);
        if (v < av::kCpuVariantCount) {
            ASSERT_EQ(RunRequest(v, r, other), STS_OK) << what;
            // Bit equality with Sse is required for four-sample pixels from Sse2 on, and for
            // one-sample pixels in Sse2 and Sse3 only.
            if ((quad && v > 1) || (oneCh && (v == 2 || v == 3))) {
                for (size_t p = 0; p < model.dst.size(); ++p)
                    ASSERT_EQ(other.dst[p]->Pixels(), model.dst[p]->Pixels())
                        << what << " variant " << v << " plane " << p;
            }
        }
        for (size_t p = 0; p < generic.dst.size(); ++p) {
            const auto& src = *generic.src[p];
            const auto& got = *generic.dst[p];
            for (int32_t y = 0; y < r.roomH; ++y) {
                for (int32_t x = 0; x < r.roomW; ++x) {
                    for (int32_t c = 0; c < Channels(r.layout); ++c) {
                        const double g = got.at(x, y, c);
                        // Samples past the output, and unresized samples of the Multi layouts,
                        // must keep their 3.
                        if (x >= outW || y >= outH || c >= Resized(r.layout)) {
                            ASSERT_EQ(g, 3) << what << " outside the output at " << x << "," << y;
                            continue;
                        }
                        double ref;
                        if (v < av::kCpuVariantCount) {
                            ref = other.dst[p]->at(x, y, c);
                            if (exact) {
                                ASSERT_EQ(g, ref) << what << " variant " << v;
                                continue;
                            }
                        } else {
                            // The reference reads ROI-relative positions and is given the clipped
                            // ROI size, so positions past it read the ROI's last column or row.
                            ref = AreaMean(
                                [&](int64_t sx, int64_t sy) {
                                    return static_cast<double>(
                                        src.at(r.roiX + static_cast<int32_t>(sx),
                                               r.roiY + static_cast<int32_t>(sy), c));
                                },
                                roiW, roiH, rx, ry, x, y);
                        }
                        ASSERT_LE(std::fabs(g - ref), tolerance)
                            << what << (v < av::kCpuVariantCount ? " variant " : " reference ") << v
                            << " at " << x << "," << y << "," << c;
                    }
                }
            }
        }
    }
}

// Type codes other than the three run nothing.
void CheckTyped(const Request& r, const char* what) {
    if (r.type == RESIZE_DATA_8U) CheckRequest<uint8_t>(r, what);
    if (r.type == RESIZE_DATA_16U) CheckRequest<uint16_t>(r, what);
    if (r.type == RESIZE_DATA_32F) CheckRequest<float>(r, what);
}

// Only reductions, since code 8 refuses factors above 1; the float-rounded third is included.
const double kFactors[] = {
    1.0, 0.5,  0.25,   1.0 / 3, 0.4, 0.75, 1.0 / 1000, 0.9999999, static_cast<float>(1.0 / 3),
    0.6, 0.15, 2.0 / 3};

using Quad8u = int32_t (*)(const uint8_t*, uint8_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                           int32_t, double, double, double, int32_t);
// Adapts the MultiCh8u members to the FourCh signature by passing 4 channels; v 0 to 3 picks
// Generic, Sse2, Sse3, Ssse3.
int32_t MultiCh8uFourOfFour(const uint8_t* s, uint8_t* d, int32_t ss, int32_t ds, int32_t c,
                            int32_t r, int32_t w, int32_t h, double x, double y, double sc,
                            int32_t m, int32_t v) {
    static const decltype(&ResizeSuperSampleMultiCh8u_Generic) kMembers[] = {
        ResizeSuperSampleMultiCh8u_Generic, ResizeSuperSampleMultiCh8u_Sse2,
        ResizeSuperSampleMultiCh8u_Sse3, ResizeSuperSampleMultiCh8u_Ssse3};
    return kMembers[v](s, d, ss, ds, c, r, w, h, x, y, sc, 4, m);
}

// Whole-ratio 8u blocks of pixels 4 samples apart: the vector members equal
// the Generic one bit for bit, through the 16-bit and the 32-bit sums, on
// vector tails, odd destination offsets, blocks past the last row and scales
// whose results leave the byte range (the model keeps the low byte).
TEST(ResizeSuperSampleKernels, VectorWholeBlocksEqualTheModel) {
    const Quad8u fourCh[] = {ResizeSuperSampleFourCh8u_Generic, ResizeSuperSampleFourCh8u_Sse2,
                             ResizeSuperSampleFourCh8u_Sse3, ResizeSuperSampleFourCh8u_Ssse3};
    std::mt19937 rng(19);
    // Whole ratios only, from 1 x 4 up to 20 x 30 blocks.
    const int32_t ratios[][2] = {{2, 2}, {3, 3}, {1, 4}, {4, 1}, {2, 5}, {12, 12}, {20, 30}};
    for (const auto& ratio : ratios)
        for (int32_t dstW : {1, 3, 4, 5, 9, 17})
            for (double scale : {0.0, 1.0, 0.3, 0.2, 1.0 / (ratio[0] * ratio[1])})
                for (bool multi : {true, false}) {
                    const int32_t kx = ratio[0], ky = ratio[1], dstH = 3;
                    // Up to two spare columns, and up to one row short so the last block runs past
                    // the last row.
                    const int32_t cols = dstW * kx + static_cast<int32_t>(rng() % 3);
                    const int32_t rows = dstH * ky - static_cast<int32_t>(rng() % 2);
                    std::vector<uint8_t> src(static_cast<size_t>(cols) * 4 * rows);
                    for (auto& b : src)
                        b = rng() % 4 == 0 ? 255 : static_cast<uint8_t>(rng());
                    const int32_t offset = static_cast<int32_t>(rng() % 4);
                    std::vector<uint8_t> want(static_cast<size_t>(dstW) * 4 * dstH + 4, 9);
                    for (int v = 0; v < 4; ++v) {
                        std::vector<uint8_t> got(want.size(), 9);
                        // Generic writes want at offset 0; the others write at offset 0-3 and are
                        // compared shifted back.
                        uint8_t* out = (v == 0 ? want : got).data() + (v == 0 ? 0 : offset);
                        const int32_t status =
                            multi ? MultiCh8uFourOfFour(src.data(), out, cols * 4, dstW * 4, cols,
                                                        rows, dstW, dstH, kx, ky, scale, 0, v)
                                  : fourCh[v](src.data(), out, cols * 4, dstW * 4, cols, rows, dstW,
                                              dstH, kx, ky, scale, 0);
                        ASSERT_EQ(status, STS_OK);
                        if (v == 0) continue;
                        // The 4 spare samples are not compared.
                        for (size_t k = 0; k + 4 < want.size(); ++k)
                            ASSERT_EQ(got[k + offset], want[k])
                                << "variant " << v << " ratio " << kx << "x" << ky << " width "
                                << dstW << " scale " << scale << " sample " << k;
                    }
                }
}

// Members of pixels 4 samples apart, in the order Sse, Sse2, Sse3, Ssse3.
template <typename T>
using QuadKernel = int32_t (*)(const T*, T*, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                               double, double, double, int32_t);
template <typename T>
using QuadMultiKernel = int32_t (*)(const T*, T*, int32_t, int32_t, int32_t, int32_t, int32_t,
                                    int32_t, double, double, double, int32_t, int32_t);
// Both arrays hold the Sse, Sse2, Sse3 and Ssse3 members in that order.
template <typename T>
struct QuadMembers {
    QuadKernel<T> fourCh[4];
    QuadMultiKernel<T> multiCh[4];
};
#define VELMORA_QUAD_MEMBERS(T)                                                         \
    {                                                                                   \
        {ResizeSuperSampleFourCh##T##_Sse, ResizeSuperSampleFourCh##T##_Sse2,           \
         ResizeSuperSampleFourCh##T##_Sse3, ResizeSuperSampleFourCh##T##_Ssse3},        \
        {                                                                               \
            ResizeSuperSampleMultiCh##T##_Sse, ResizeSuperSampleMultiCh##T##_Sse2,      \
                ResizeSuperSampleMultiCh##T##_Sse3, ResizeSuperSampleMultiCh##T##_Ssse3 \
        }                                                                               \
    }

// The scalar model of form F over an image of `cols` x `rows` pixels of one
// or four samples: each output row's block of source rows (rows at or past
// `rows` read the last) added into a cleared working row, in 32-bit integers
// in mode 0 of 8u and 16u; then the model's horizontal and output passes.
// Output rows lie `dstW` pixels and 4 samples apart from `offset` in a run of
// 9s.
template <typename T, SuperSampleLayout L, SuperSampleForm F>
std::vector<T> ModelImage(const std::vector<T>& src, int32_t cols, int32_t rows, int32_t dstW,
                          int32_t dstH, double rx, double ry, int32_t offset, int32_t mode) {
    using M = SuperSampleModel<T, L, F>;
    // Rows carry 4 spare samples, and 4 more follow the image.
    const int32_t stride = L == SuperSampleLayout::OneCh ? 1 : 4, dstStep = dstW * stride + 4;
    // Integer working rows are used only in mode 0 of 8u and 16u; other cases accumulate floats.
    const bool integer = mode == 0 && !std::is_same_v<T, float>;
    std::vector<uint32_t> whole(static_cast<size_t>(cols) * stride);
    std::vector<float> row(whole.size());
    std::vector<T> out(static_cast<size_t>(dstStep) * dstH + 4, T(9));
    // Rows past the last read the last one.
    auto rowAt = [&](int64_t r) { return &src[std::min<int64_t>(r, rows - 1) * cols * stride]; };
    // Mode bit 0 marks a fractional y ratio; each block gives an optional weighted first row,
    // count whole rows from b.whole and an optional weighted last row.
    SuperSampleWalk walk(ry, (mode & 1) != 0);
    for (int32_t i = 0; i < dstH; ++i) {
        const SuperSampleBlock b = walk.Next();
        std::fill(whole.begin(), whole.end(), 0u);
        std::fill(row.begin(), row.end(), 0.0f);
        // The first, whole and last rows are added in that order, which fixes the float rounding
        // the members must match.
        if (b.hasFirst) M::AddWeighted(row.data(), rowAt(b.first), cols, stride, b.firstWeight);
        for (int64_t k = 0; k < b.count; ++k) {
            if (integer)
                M::AddWhole(whole.data(), rowAt(b.whole + k), cols, stride);
            else
                M::AddWhole(row.data(), rowAt(b.whole + k), cols, stride);
        }
        if (b.hasLast) M::AddWeighted(row.data(), rowAt(b.last), cols, stride, b.lastWeight);
        const auto* acc = integer ? reinterpret_cast<const SuperSampleAcc<T>*>(whole.data())
                                  : reinterpret_cast<const SuperSampleAcc<T>*>(row.data());
        // The scale 1 / (rx ry) turns block sums into means.
        M::OutputRow(acc, out.data() + offset + static_cast<ptrdiff_t>(i) * dstStep, cols, stride,
                     stride, dstW, rx, 1.0 / (rx * ry), mode);
    }
    return out;
}

// Every mode, widths across the packed output stretch and its alignment head
// (destinations 0-3 samples past a 16-byte boundary), rows past the last,
// blocks of 9, 10 and 11 whole pixels, mode-0 blocks that start off an
// 8-byte boundary and working-row elements past 16 bits: the members `run`
// (v = 0 to 3: Sse, Sse2, Sse3, Ssse3) equal the model of their form bit for
// bit, and a three-of-four output leaves sample 3 as it was. OneCh32f in
// mode 0 is left to the one-row test: the SSE2 members' row sums add their
// tails in double precision.
template <typename T, SuperSampleLayout L, typename Run>
void CheckPackedMembers(Run run) {
    using F = SuperSampleForm;
    std::mt19937 rng(29);
    // Fractional, whole and nearly whole ratios; 9, 10 and 11 wide blocks on whole x ratios.
    const double ratios[][2] = {{1.5, 1.5},  {2.5, 1.0},  {1.0, 1.25},      {3.0, 2.0},
                                {7.3, 1.7},  {2.0, 2.0},  {1.0000001, 4.4}, {9.0, 3.0},
                                {10.0, 2.0}, {11.0, 2.0}, {13.0, 1.0},      {10.5, 1.5},
                                {11.6, 2.4}};
    const int32_t stride = L == SuperSampleLayout::OneCh ? 1 : 4;
    for (const auto& ratio : ratios)
        for (int32_t dstW : {1, 3, 4, 5, 13, 22})
            for (int32_t offset : {0, 1, 2, 3}) {
                const double rx = ratio[0], ry = ratio[1];
                const int32_t dstH = 3;
                // One output's worth of spare columns plus one, and one row fewer than the blocks
                // need so the last block runs past the last row.
                const auto cols = static_cast<int32_t>(std::ceil((dstW + 1) * rx)) + 1;
                const auto rows = static_cast<int32_t>(std::ceil(dstH * ry)) - 1;
                // Bit 1 for a fractional x ratio, bit 0 for a fractional y ratio.
                const int32_t mode =
                    (rx != std::trunc(rx) ? 2 : 0) + (ry != std::trunc(ry) ? 1 : 0);
                if (std::is_same_v<T, float> && stride == 1 && mode == 0) continue;
                std::vector<T> src(static_cast<size_t>(cols) * stride * rows);
                for (auto& x : src)
                    x = std::is_same_v<T, float> ? static_cast<T>(rng() % 25600 / 100.0)
                                                 : static_cast<T>(rng());
                // wants[0] is the Single form for Sse, Sse2 and Sse3; wants[1] is the Ssse3 form.
                const std::vector<T> wants[2] = {
                    ModelImage<T, L, F::Single>(src, cols, rows, dstW, dstH, rx, ry, offset, mode),
                    ModelImage<T, L, F::SingleSsse3>(src, cols, rows, dstW, dstH, rx, ry, offset,
                                                     mode)};
                // Destination step in bytes, matching the model's row layout.
                const int32_t dstStep = (dstW * stride + 4) * static_cast<int32_t>(sizeof(T));
                for (int v = 0; v < 4; ++v) {
                    const std::vector<T>& want = wants[v == 3 ? 1 : 0];
                    std::vector<T> got(want.size(), T(9));
                    ASSERT_EQ(run(v, src.data(), got.data() + offset,
                                  cols * stride * static_cast<int32_t>(sizeof(T)), dstStep, cols,
                                  rows, dstW, dstH, rx, ry, 1.0 / (rx * ry), mode),
                              STS_OK);
                    ASSERT_EQ(got, want) << "variant " << v << " ratio " << rx << "x" << ry
                                         << " width " << dstW << " offset " << offset;
                    // MultiCh runs with 4 samples and 3 processed, so sample 3 of each pixel stays
                    // 9.
                    for (int32_t y = 0; y < dstH && L == SuperSampleLayout::MultiCh; ++y)
                        for (int32_t x = 0; x < dstW; ++x)
                            ASSERT_EQ(got[offset + y * (dstW * 4 + 4) + x * 4 + 3], T(9));
                }
            }
}

template <typename T>
void CheckQuadMembers(const QuadMembers<T>& m) {
    CheckPackedMembers<T, SuperSampleLayout::FourCh>(
        [&](int v, auto... a) { return m.fourCh[v](a...); });
    // The MultiCh members take the channel count, 4, before the mode.
    CheckPackedMembers<T, SuperSampleLayout::MultiCh>(
        [&](int v, const T* s, T* d, int32_t ss, int32_t ds, int32_t c, int32_t r, int32_t w,
            int32_t h, double x, double y, double sc,
            int32_t mode) { return m.multiCh[v](s, d, ss, ds, c, r, w, h, x, y, sc, 4, mode); });
}

TEST(ResizeSuperSampleKernels, FourSamplePixelsEqualTheSingleModel) {
    CheckQuadMembers<uint8_t>(VELMORA_QUAD_MEMBERS(8u));
    CheckQuadMembers<uint16_t>(VELMORA_QUAD_MEMBERS(16u));
    CheckQuadMembers<float>(VELMORA_QUAD_MEMBERS(32f));
}

// Picks the Sse, Sse2, Sse3 or Ssse3 one-sample member by v and forwards the arguments.
#define VELMORA_ONECH_ROWS(T, E)                                                  \
    CheckPackedMembers<E, SuperSampleLayout::OneCh>([](int v, auto... a) {        \
        const QuadKernel<E> members[] = {                                         \
            ResizeSuperSampleOneCh##T##_Sse, ResizeSuperSampleOneCh##T##_Sse2,    \
            ResizeSuperSampleOneCh##T##_Sse3, ResizeSuperSampleOneCh##T##_Ssse3}; \
        return members[v](a...);                                                  \
    })

TEST(ResizeSuperSampleKernels, OneSamplePixelRowsEqualTheModelOfTheirForm) {
    VELMORA_ONECH_ROWS(8u, uint8_t);
    VELMORA_ONECH_ROWS(16u, uint16_t);
    VELMORA_ONECH_ROWS(32f, float);
}

// 600 rows of 255 pass the 16-bit partial sums of the 8u vector row sums.
TEST(ResizeSuperSampleRows, LongEightBitBlocksAreExact) {
    // 64 white bytes, of which 16 are summed with step 0 over 600 rows.
    std::vector<uint8_t> white(64, 255);
    for (auto sum : {ResizeSuperSampleSumRowsFourCh8u_Sse2, ResizeSuperSampleSumRowsOneCh8u_Sse3,
                     ResizeSuperSampleSumRowsOneCh8u_Ssse3}) {
        // These members store, so the starting 1s are replaced: 600 x 255 = 153000, past 16 bits.
        std::vector<uint32_t> acc(64, 1);
        sum(white.data(), 0, 16, 600, acc.data());
        for (int32_t k = 0; k < 16; ++k)
            EXPECT_EQ(acc[k], 153000u) << k;
    }
}

TEST(ResizeSuperSampleRandom, VariantsMatchTheAreaReference) {
    // A fixed seed makes each failing case number reproducible.
    std::mt19937 rng(20261207);
    auto pick = [&](int32_t n) { return static_cast<int32_t>(rng() % static_cast<uint32_t>(n)); };
    const double odd[] = {std::nan(""), HUGE_VAL, 0.0, -0.5};
    for (int i = 0; i < RandomRequests(5000); ++i) {
        Request r;
        r.layout = static_cast<Layout>(pick(6));
        r.type = pick(3);
        // Odd source sides from 1 to 33.
        r.srcW = 1 + 2 * pick(17);
        r.srcH = 1 + 2 * pick(17);
        // One ROI in twenty starts at -1 and one in twenty is INT_MAX wide.
        r.roiX = pick(20) == 0 ? -1 : pick(r.srcW + 1);
        r.roiY = pick(r.srcH);
        r.roiW = pick(20) == 0 ? INT_MAX : 1 + pick(r.srcW + 2);
        r.roiH = 1 + pick(r.srcH);
        // Rooms from 1 to 34 on each side.
        r.roomW = 1 + pick(34);
        r.roomH = 1 + pick(34);
        auto factor = [&] {
            // One factor in thirty comes from the invalid list.
            return pick(30) == 0 ? odd[pick(4)] : kFactors[pick(std::size(kFactors))];
        };
        r.xF = factor();
        r.yF = factor();
        r.bottomUp = pick(2) == 0;
        r.flush = pick(2) ? Flush::Front : Flush::Back;
        r.seed = static_cast<uint32_t>(i);
        const std::string what =
            "case " + std::to_string(i) + " layout " + std::to_string(static_cast<int>(r.layout)) +
            " type " + std::to_string(r.type) + " src " + std::to_string(r.srcW) + "x" +
            std::to_string(r.srcH) + " roi " + std::to_string(r.roiX) + "," +
            std::to_string(r.roiY) + " " + std::to_string(r.roiW) + "x" + std::to_string(r.roiH) +
            " room " + std::to_string(r.roomW) + "x" + std::to_string(r.roomH) + " factors " +
            std::to_string(r.xF) + " " + std::to_string(r.yF);
        CheckTyped(r, what.c_str());
        // Stops at the first fatal failure to keep the log short.
        if (HasFatalFailure()) return;
    }
}

// Mend: a ratio held as the float 0.33333334 covers three rows and columns
// a block, as 1/3 does.
TEST(ResizeSuperSampleRandom, FloatThirdMatchesThird) {
    Request r;
    // A 33 x 33 image reduced into an 11 x 11 room.
    r.srcW = r.srcH = r.roiW = r.roiH = 33;
    r.roomW = r.roomH = 11;
    std::vector<uint8_t> outs[2];
    for (int k = 0; k < 2; ++k) {
        // Pass 0 uses the double 1/3, pass 1 the float-rounded 0.33333334.
        r.xF = r.yF = k == 0 ? 1.0 / 3 : static_cast<float>(1.0 / 3);
        for (int v = 0; v < av::kCpuVariantCount; ++v) {
            Images<uint8_t> im = MakeImages<uint8_t>(r, 11, 11);
            ASSERT_EQ(RunRequest(v, r, im), STS_OK);
            outs[k] = im.dst[0]->Pixels();
            // In pass 1 each variant's output must be within 1 of its own run at 1/3.
            if (k == 1) {
                Images<uint8_t> third = MakeImages<uint8_t>(r, 11, 11);
                Request t = r;
                t.xF = t.yF = 1.0 / 3;
                ASSERT_EQ(RunRequest(v, t, third), STS_OK);
                const auto want = third.dst[0]->Pixels();
                for (size_t s = 0; s < want.size(); ++s)
                    ASSERT_LE(std::abs(outs[1][s] - want[s]), 1) << "variant " << v << " " << s;
            }
        }
    }
}

TEST(ResizeSuperSampleRandom, LargeImages) {
    // Large frames across layouts, types and factors; each goes through the full check.
    const struct {
        int32_t w, h;
        Layout layout;
        int32_t type;
        double f;
    } cases[] = {{720, 576, Layout::One, RESIZE_DATA_8U, 0.5},
                 {720, 576, Layout::Four, RESIZE_DATA_32F, 1.0 / 3},
                 {720, 576, Layout::Multi4, RESIZE_DATA_16U, 0.4},
                 {1920, 1080, Layout::Multi4, RESIZE_DATA_8U, 2.0 / 3}};
    for (const auto& c : cases) {
        Request r;
        r.layout = c.layout;
        r.type = c.type;
        r.srcW = r.roiW = r.roomW = c.w;
        r.srcH = r.roiH = r.roomH = c.h;
        r.xF = r.yF = c.f;
        CheckTyped(r, "large");
    }
}

#if defined(VELMORA_TEST_OPENCV)
// OpenCV's INTER_AREA on sizes the factor divides; at 0.25 it rounds exact
// halves to even, so those are left out there.
TEST(ResizeSuperSampleColor4, MatchesOpenCvArea) {
    std::mt19937 rng(11);
    const int32_t w = 48, h = 36;
    cv::Mat src(h, w, CV_8UC4);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < 4 * w; ++x)
            src.ptr<uint8_t>(y)[x] = static_cast<uint8_t>(rng());
    // One thread keeps OpenCV's result independent of how work is split.
    cv::setNumThreads(1);
    for (double f : {0.5, 1.0 / 3, 0.25}) {
        // The 1e-7 keeps products like 48 x (1/3) at 16 rather than 15.
        const int32_t outW = static_cast<int32_t>(w * f + 1e-7);
        const int32_t outH = static_cast<int32_t>(h * f + 1e-7);
        cv::Mat want;
        cv::resize(src, want, cv::Size(outW, outH), 0, 0, cv::INTER_AREA);
        for (int v = 0; v < av::kCpuVariantCount; ++v) {
            std::vector<uint8_t> dst(static_cast<size_t>(outW) * outH * 4, 0);
            ASSERT_EQ(ResizeColor4DispatchTable[v](src.data, w, h, static_cast<int32_t>(src.step),
                                                   0, 0, w, h, dst.data(), 4 * outW, outW, outH, f,
                                                   f, INTERP_SUPERSAMPLE),
                      STS_OK);
            for (int32_t y = 0; y < outH; ++y)
                for (int32_t x = 0; x < outW; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const int got = dst[(static_cast<size_t>(y) * outW + x) * 4 + c];
                        const int ref = want.ptr<uint8_t>(y)[4 * x + c];
                        if (f == 0.25) {
                            int sum = 0;
                            for (int dy = 0; dy < 4; ++dy)
                                for (int dx = 0; dx < 4; ++dx)
                                    sum += src.ptr<uint8_t>(4 * y + dy)[4 * (4 * x + dx) + c];
                            // A sum of 16 samples with remainder 8 is an exact half, which the two
                            // round differently.
                            if (sum % 16 == 8) continue;
                        }
                        ASSERT_EQ(got, ref) << "factor " << f << " variant " << v << " at " << x
                                            << "," << y << "," << c;
                    }
        }
    }
}
#endif

}  // namespace
}  // namespace velmora::test
