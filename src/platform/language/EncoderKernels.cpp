/*
 * Runs the dense arithmetic of a neural encoder on 32-bit floats: matrix products, softmax, GELU
 * and layer normalisation. A weight matrix is first shaped with reshape, which sets the storage,
 * then filled by the packing methods into panels of 16 outputs, with the 16 weights of one depth
 * step side by side. multiply takes each panel over the rows of x, and turns 8-bit panels into
 * floats in a per-thread buffer just before use. The public functions read one process-wide choice
 * of instructions and go to the AVX2 or the portable form; softmax, GELU and layer normalisation
 * overwrite their input.
 */
#include "platform/language/EncoderKernels.h"

#if defined(__x86_64__) || defined(__i386__)
// Compiles the AVX2 forms in; whether they run is decided at run time by bestInstructions, so the
// same binary also works on an x86 processor without AVX2.
#define TAVRINE_KERNELS_X86 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace tavrine::encoder_kernels {

namespace {

// Holds the process-wide choice. Being a local static, it is set from bestInstructions on first
// use, so a call made while other static objects are still being built finds it ready.
std::atomic<Instructions>& chosen() {
    static std::atomic<Instructions> instructions{bestInstructions()};
    return instructions;
}

// --- Portable forms -------------------------------------------------------------------------

// Two rows: their eight accumulators, four numbers of the panel and a broadcast fit the sixteen
// vector registers of x86-64 without AVX (three rows would spill two at every step).
constexpr int kPortableRows = 2;

// Four numbers side by side, in whatever vector registers the processor has.
typedef float Lanes __attribute__((vector_size(16)));

// Copies through memcpy, so the address needs no 16-byte alignment and no aliasing rule is broken
// by reading floats as a vector.
inline Lanes loadLanes(const float* from) {
    Lanes v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

inline void storeLanes(float* to, Lanes v) {
    std::memcpy(to, &v, sizeof v);
}

// Rows x 16 outputs over the whole depth, in 4·Rows named accumulators (an array of them would
// be written back to memory at every step); width of the outputs are stored.
template <int Rows>
void portableBlock(const float* x, std::ptrdiff_t ldx, const float* panel, int depth,
                   const float* bias, float* y, std::ptrdiff_t ldy, int width, bool accumulate) {
    const Lanes zero = {0, 0, 0, 0};
    // The body names accumulators for two rows only, so a larger Rows would need more of them as
    // well as more TAVRINE_ROW lines.
    static_assert(Rows >= 1 && Rows <= 2);
    Lanes c00 = zero, c01 = zero, c02 = zero, c03 = zero;
    Lanes c10 = zero, c11 = zero, c12 = zero, c13 = zero;
    const float* x0 = x;
    // With a single row this stays at x, so no address outside the input is formed.
    const float* x1 = x + (Rows > 1 ? ldx : 0);
    for (int k = 0; k < depth; ++k) {
        const Lanes b0 = loadLanes(panel);
        const Lanes b1 = loadLanes(panel + 4);
        const Lanes b2 = loadLanes(panel + 8);
        const Lanes b3 = loadLanes(panel + 12);
        panel += kPanelWidth;
// Adds x[i][k] times the 16 weights of step k to the four accumulators of row i. After the loop,
// lane j of row i holds the dot product of that row with output j of the panel. The if constexpr
// drops row 1 from the one-row form.
#define TAVRINE_ROW(i)           \
    if constexpr (Rows > i) {    \
        const float a = x##i[k]; \
        c##i##0 += b0 * a;       \
        c##i##1 += b1 * a;       \
        c##i##2 += b2 * a;       \
        c##i##3 += b3 * a;       \
    }
        TAVRINE_ROW(0)
        TAVRINE_ROW(1)
#undef TAVRINE_ROW
    }
    const Lanes sums[2][4] = {{c00, c01, c02, c03}, {c10, c11, c12, c13}};
    for (int r = 0; r < Rows; ++r) {
        // The 16 sums are stored here first because only width of them may reach y; writing them
        // straight out would run past the outputs of a narrow last panel.
        float row[kPanelWidth];
        for (int q = 0; q < 4; ++q) storeLanes(row + 4 * q, sums[r][q]);
        float* out = y + r * ldy;
        for (int j = 0; j < width; ++j) {
            float v = row[j] + (bias ? bias[j] : 0.0f);
            // Accumulating adds the sum and the bias to what y held, so a caller that builds y in
            // several passes should hand over the bias in just one of them.
            if (accumulate) v += out[j];
            out[j] = v;
        }
    }
}

// A panel of 8-bit weights as 32-bit numbers: scale x integer, as the file's reader would make
// them.
void portableExpand(const std::int8_t* from, const float* scales, int depth, float* to) {
    // There is one scale per output, thus per column j, and the same 16 scales serve each depth
    // step. A stored -50 with a scale of 0.02 becomes -1.0.
    for (int k = 0; k < depth; ++k)
        for (int j = 0; j < kPanelWidth; ++j)
            to[k * kPanelWidth + j] = scales[j] * static_cast<float>(from[k * kPanelWidth + j]);
}

// Computes y = x · weights + bias one panel at a time, in steps of two rows; with 5 rows, the
// two-row block runs twice and the one-row block once.
void portableMultiply(const float* x, int rows, std::ptrdiff_t ldx, const PackedMatrix& b,
                      const float* bias, float* y, std::ptrdiff_t ldy, bool accumulate,
                      float* expanded) {
    for (int p = 0; p < b.panels(); ++p) {
        const int first = p * kPanelWidth;
        // The last panel may hold fewer outputs: 20 outputs make two panels, with widths of 16 and
        // 4.
        const int width = std::min(kPanelWidth, b.outputs() - first);
        // The offset is added only to a real bias, so the blocks can still tell a missing one by
        // its null pointer.
        const float* panelBias = bias ? bias + first : nullptr;
        const int depth = b.depth();
        const float* panel = expanded;
        if (b.storage() == PackedMatrix::Storage::int8Rows)
            portableExpand(b.quantizedPanel(p), b.scales() + first, depth, expanded);
        else
            panel = b.panel(p);
        for (int r = 0; r < rows; r += kPortableRows) {
            const float* xr = x + r * ldx;
            float* yr = y + r * ldy + first;
            if (rows - r >= 2)
                portableBlock<2>(xr, ldx, panel, depth, panelBias, yr, ldy, width, accumulate);
            else
                portableBlock<1>(xr, ldx, panel, depth, panelBias, yr, ldy, width, accumulate);
        }
    }
}

// Subtracting the largest entry first makes the greatest exponent 0 for a scale that isn't
// negative, so exp can't overflow and the sum is at least about 1. For {1, 3} and scale 1, the
// powers are 0.135 and 1, their sum is 1.135 and the results are 0.119 and 0.881. Reads row[0], so
// columns must be at least 1; softmaxRows sees to that.
void portableSoftmax(float* row, int columns, float scale) {
    float top = row[0];
    for (int j = 1; j < columns; ++j) top = std::max(top, row[j]);
    float sum = 0;
    for (int j = 0; j < columns; ++j) {
        row[j] = std::exp((row[j] - top) * scale);
        sum += row[j];
    }
    const float inverse = 1.0f / sum;
    for (int j = 0; j < columns; ++j) row[j] *= inverse;
}

// The exact GELU, x times the normal distribution function, written with erf(x / √2). For x = 1,
// erf gives 0.6827 and the result is 0.5 · 1.6827 = 0.8413.
void portableGelu(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

// Shifts the row to mean 0, divides by its standard deviation, then applies the learned weight and
// bias of each column. {1, 3} has mean 2, deviations -1 and 1 and a variance of 2 / 2 = 1, so it
// becomes about {-1, 1} before weight and bias.
void portableLayerNorm(float* row, int columns, const float* weight, const float* bias,
                       float epsilon) {
    float sum = 0;
    for (int j = 0; j < columns; ++j) sum += row[j];
    const float mean = sum / static_cast<float>(columns);
    float squares = 0;
    for (int j = 0; j < columns; ++j) {
        row[j] -= mean;
        squares += row[j] * row[j];
    }
    // A positive epsilon keeps the root above zero for a row of equal numbers; its deviations are
    // 0, so such a row comes out as the bias alone.
    const float scale = 1.0f / std::sqrt(squares / static_cast<float>(columns) + epsilon);
    for (int j = 0; j < columns; ++j) row[j] = row[j] * scale * weight[j] + bias[j];
}

// --- AVX2 with FMA ---------------------------------------------------------------------------

#if TAVRINE_KERNELS_X86
#define TAVRINE_AVX2 __attribute__((target("avx2,fma")))

// Six rows take 12 accumulators, and with two registers for the panel and one for the broadcast
// that makes 15 of the 16 AVX registers. A seventh row would need 17.
constexpr int kAvx2Rows = 6;

// Rows x 16 outputs in 2·Rows registers, one broadcast of x per row and step of depth. The
// accumulators are named one by one: kept in an array, they are written back to memory at every
// step.
template <int Rows>
TAVRINE_AVX2 void avx2Block(const float* x, std::ptrdiff_t ldx, const float* panel, int depth,
                            const float* bias, float* y, std::ptrdiff_t ldy, int width,
                            bool accumulate) {
    const __m256 zero = _mm256_setzero_ps();
    __m256 c00 = zero, c01 = zero, c10 = zero, c11 = zero, c20 = zero, c21 = zero;
    __m256 c30 = zero, c31 = zero, c40 = zero, c41 = zero, c50 = zero, c51 = zero;
    const float* x0 = x;
    // Pointers of rows beyond Rows stay at x and aren't read, so a smaller block forms no address
    // past the input.
    const float* x1 = x + (Rows > 1 ? ldx : 0);
    const float* x2 = x + (Rows > 2 ? 2 * ldx : 0);
    const float* x3 = x + (Rows > 3 ? 3 * ldx : 0);
    const float* x4 = x + (Rows > 4 ? 4 * ldx : 0);
    const float* x5 = x + (Rows > 5 ? 5 * ldx : 0);
    for (int k = 0; k < depth; ++k) {
        const __m256 b0 = _mm256_loadu_ps(panel);
        const __m256 b1 = _mm256_loadu_ps(panel + 8);
        panel += kPanelWidth;
// One fused multiply-add for each half of the panel. It rounds once where the portable form may
// round twice, so the two forms can differ in the last digits.
#define TAVRINE_ROW(i)                                  \
    if constexpr (Rows > i) {                           \
        const __m256 a = _mm256_broadcast_ss(x##i + k); \
        c##i##0 = _mm256_fmadd_ps(a, b0, c##i##0);      \
        c##i##1 = _mm256_fmadd_ps(a, b1, c##i##1);      \
    }
        TAVRINE_ROW(0)
        TAVRINE_ROW(1)
        TAVRINE_ROW(2)
        TAVRINE_ROW(3)
        TAVRINE_ROW(4)
        TAVRINE_ROW(5)
#undef TAVRINE_ROW
    }
    const __m256 sums[6][2] = {{c00, c01}, {c10, c11}, {c20, c21},
                               {c30, c31}, {c40, c41}, {c50, c51}};
    // A full panel can be loaded and stored 8 lanes at a time. A narrower one can't, since loading
    // the bias or writing y in whole registers would reach past their ends.
    if (width == kPanelWidth) {
        const __m256 bias0 = bias ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
        const __m256 bias1 = bias ? _mm256_loadu_ps(bias + 8) : _mm256_setzero_ps();
        for (int r = 0; r < Rows; ++r) {
            float* out = y + r * ldy;
            __m256 v0 = _mm256_add_ps(sums[r][0], bias0);
            __m256 v1 = _mm256_add_ps(sums[r][1], bias1);
            if (accumulate) {
                v0 = _mm256_add_ps(v0, _mm256_loadu_ps(out));
                v1 = _mm256_add_ps(v1, _mm256_loadu_ps(out + 8));
            }
            _mm256_storeu_ps(out, v0);
            _mm256_storeu_ps(out + 8, v1);
        }
        return;
    }
    // The last panel, narrower than 16 outputs.
    alignas(32) float spilled[kPanelWidth];
    for (int r = 0; r < Rows; ++r) {
        _mm256_store_ps(spilled, sums[r][0]);
        _mm256_store_ps(spilled + 8, sums[r][1]);
        float* out = y + r * ldy;
        for (int j = 0; j < width; ++j) {
            float v = spilled[j] + (bias ? bias[j] : 0.0f);
            if (accumulate) v += out[j];
            out[j] = v;
        }
    }
}

TAVRINE_AVX2 void avx2Expand(const std::int8_t* from, const float* scales, int depth, float* to) {
    // Loads 16 scales even for a narrow last panel, which is why reshape pads the scales to whole
    // panels.
    const __m256 scale0 = _mm256_loadu_ps(scales);
    const __m256 scale1 = _mm256_loadu_ps(scales + 8);
    for (int k = 0; k < depth; ++k) {
        const __m128i bytes =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + k * kPanelWidth));
        // The conversion widens the lower 8 bytes with their sign; the byte shift on the next line
        // moves the upper 8 down so that they go the same way.
        const __m256 low = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
        const __m256 high = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(bytes, 8)));
        _mm256_storeu_ps(to + k * kPanelWidth, _mm256_mul_ps(scale0, low));
        _mm256_storeu_ps(to + k * kPanelWidth + 8, _mm256_mul_ps(scale1, high));
    }
}

TAVRINE_AVX2 void avx2Multiply(const float* x, int rows, std::ptrdiff_t ldx, const PackedMatrix& b,
                               const float* bias, float* y, std::ptrdiff_t ldy, bool accumulate,
                               float* expanded) {
    // Panel by panel: a panel (depth x 16 numbers) stays in the nearest caches while every row of
    // x passes over it.
    for (int p = 0; p < b.panels(); ++p) {
        const int first = p * kPanelWidth;
        const int width = std::min(kPanelWidth, b.outputs() - first);
        const float* panelBias = bias ? bias + first : nullptr;
        const int depth = b.depth();
        // Points at the scratch buffer, which holds one panel and is overwritten for each 8-bit
        // panel; float panels are used where they lie, without a copy.
        const float* panel = expanded;
        if (b.storage() == PackedMatrix::Storage::int8Rows)
            avx2Expand(b.quantizedPanel(p), b.scales() + first, depth, expanded);
        else
            panel = b.panel(p);
        for (int r = 0; r < rows; r += kAvx2Rows) {
            const float* xr = x + r * ldx;
            float* yr = y + r * ldy + first;
            // The row count is a template argument, so the remainder has to be mapped to a
            // ready-made block. 15 rows run as 6, 6 and 3.
            switch (std::min(kAvx2Rows, rows - r)) {
                case 6:
                    avx2Block<6>(xr, ldx, panel, depth, panelBias, yr, ldy, width, accumulate);
                    break;
                case 5:
                    avx2Block<5>(xr, ldx, panel, depth, panelBias, yr, ldy, width, accumulate);
                    break;
                case 4:
                    avx2Block<4>(xr, ldx, panel, depth, panelBias, yr, ldy, width, accumulate);
                    break;
                case 3:
                    avx2Block<3>(xr, ldx, panel, depth, panelBias, yr, ldy, width, accumulate);
                    break;
                case 2:
                    avx2Block<2>(xr, ldx, panel, depth, panelBias, yr, ldy, width, accumulate);
                    break;
                // One row: the loop condition leaves at least one, so no lower count gets here.
                default:
                    avx2Block<1>(xr, ldx, panel, depth, panelBias, yr, ldy, width, accumulate);
                    break;
            }
        }
    }
}

// e^x to about one part in 10⁷ (range reduction by ln 2, a polynomial of degree 5 on the rest);
// below -87 it gives about 1e-38 instead of a smaller number or zero.
TAVRINE_AVX2 inline __m256 exp256(__m256 x) {
    // The limits keep the exponent built below within the normal range: 88 gives n = 127 and a
    // field of 254, -87 gives n = -126 and a field of 1. Wider limits could spill into infinity or
    // a zero field.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // Subtracts n · ln 2 in two parts. The first constant has few significant bits and the second
    // carries the small correction, which keeps more of the remainder's precision than a single
    // rounded ln 2 would.
    x = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(5.0000001201e-1f));
    // Closes the series as 1 + x + x² · p, with x now the remainder.
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    // Builds 2^n by writing n + 127 into the exponent bits of a float. For e^1, n is 1 and the
    // remainder 0.306853; its power 1.35914 times 2 gives 2.71828.
    const __m256i exponent =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(exponent));
}

// The error function to about 2·10⁻⁷ (Abramowitz and Stegun 7.1.26).
TAVRINE_AVX2 inline __m256 erf256(__m256 x) {
    // -0.0f has only the sign bit set, so it serves as a mask. The approximation holds for x ≥ 0,
    // and erf is odd, so it is worked out on the absolute value and the sign is put back at the
    // end.
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    const __m256 sign = _mm256_and_ps(x, signBit);
    const __m256 a = _mm256_andnot_ps(signBit, x);
    const __m256 t = _mm256_div_ps(
        _mm256_set1_ps(1.0f), _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), a, _mm256_set1_ps(1.0f)));
    __m256 p = _mm256_set1_ps(1.061405429f);
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
    p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
    p = _mm256_mul_ps(p, t);
    const __m256 e = exp256(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_mul_ps(a, a)));
    const __m256 y = _mm256_fnmadd_ps(p, e, _mm256_set1_ps(1.0f));
    return _mm256_or_ps(y, sign);
}

// Folds the register in half three times. Lanes 1 to 8 become {6, 8, 10, 12}, then 16 and 20 in
// the lowest two, then 36.
TAVRINE_AVX2 float horizontalSum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 0x55));
    return _mm_cvtss_f32(s);
}

TAVRINE_AVX2 float horizontalMax(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_shuffle_ps(s, s, 0x55));
    return _mm_cvtss_f32(s);
}

// The first `count` lanes (at most 8) of a row end, the others `fill`.
TAVRINE_AVX2 inline __m256 loadPartial(const float* from, int count, float fill) {
    alignas(32) float lanes[8];
    for (int j = 0; j < 8; ++j) lanes[j] = j < count ? from[j] : fill;
    return _mm256_load_ps(lanes);
}

// Writes just count lanes, so memory after the row, which may belong to the next one, is left
// alone.
TAVRINE_AVX2 inline void storePartial(float* to, int count, __m256 v) {
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, v);
    for (int j = 0; j < count; ++j) to[j] = lanes[j];
}

// The same steps as the portable form, 8 columns at a time, with the remainder through a padded
// register; 11 columns are one whole register and 3 lanes. As exp256 stops at -87, entries far
// below the top come out tiny but not zero.
TAVRINE_AVX2 void avx2Softmax(float* row, int columns, float scale) {
    const int whole = columns - columns % 8;
    const int rest = columns - whole;
    __m256 top = _mm256_set1_ps(row[0]);
    for (int j = 0; j < whole; j += 8) top = _mm256_max_ps(top, _mm256_loadu_ps(row + j));
    // Filled with row[0], which is already among the candidates, so the spare lanes can't raise
    // the maximum as a fixed fill might.
    if (rest) top = _mm256_max_ps(top, loadPartial(row + whole, rest, row[0]));
    const __m256 shift = _mm256_set1_ps(horizontalMax(top));
    const __m256 factor = _mm256_set1_ps(scale);
    __m256 sum = _mm256_setzero_ps();
    for (int j = 0; j < whole; j += 8) {
        const __m256 e =
            exp256(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(row + j), shift), factor));
        _mm256_storeu_ps(row + j, e);
        sum = _mm256_add_ps(sum, e);
    }
    float total = horizontalSum(sum);
    if (rest) {
        alignas(32) float lanes[8];
        _mm256_store_ps(
            lanes, exp256(_mm256_mul_ps(_mm256_sub_ps(loadPartial(row + whole, rest, 0.0f), shift),
                                        factor)));
        // Only the real lanes are stored and added; the spare ones also hold a power of e and
        // would spoil the total.
        for (int j = 0; j < rest; ++j) {
            row[whole + j] = lanes[j];
            total += lanes[j];
        }
    }
    const __m256 inverse = _mm256_set1_ps(1.0f / total);
    for (int j = 0; j < whole; j += 8)
        _mm256_storeu_ps(row + j, _mm256_mul_ps(_mm256_loadu_ps(row + j), inverse));
    for (int j = whole; j < columns; ++j) row[j] *= 1.0f / total;
}

TAVRINE_AVX2 void avx2Gelu(float* x, std::size_t count) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 inverseRoot2 = _mm256_set1_ps(0.70710678118654752f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 phi = _mm256_add_ps(one, erf256(_mm256_mul_ps(v, inverseRoot2)));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), phi));
    }
    if (i < count) {
        const int rest = static_cast<int>(count - i);
        // A fill of 0 is harmless here, since each lane is computed on its own and the spare ones
        // aren't stored.
        const __m256 v = loadPartial(x + i, rest, 0.0f);
        const __m256 phi = _mm256_add_ps(one, erf256(_mm256_mul_ps(v, inverseRoot2)));
        storePartial(x + i, rest, _mm256_mul_ps(_mm256_mul_ps(half, v), phi));
    }
}

// Three passes over the row: the mean, the deviations with their squares, then the scaling. The
// second overwrites the row with the deviations that the third reads, so their order matters. The
// sums run in eight lanes and can round differently from the portable form.
TAVRINE_AVX2 void avx2LayerNorm(float* row, int columns, const float* weight, const float* bias,
                                float epsilon) {
    const int whole = columns - columns % 8;
    __m256 sum = _mm256_setzero_ps();
    for (int j = 0; j < whole; j += 8) sum = _mm256_add_ps(sum, _mm256_loadu_ps(row + j));
    float total = horizontalSum(sum);
    for (int j = whole; j < columns; ++j) total += row[j];
    const float mean = total / static_cast<float>(columns);
    const __m256 meanLanes = _mm256_set1_ps(mean);
    __m256 squares = _mm256_setzero_ps();
    for (int j = 0; j < whole; j += 8) {
        const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(row + j), meanLanes);
        _mm256_storeu_ps(row + j, d);
        squares = _mm256_fmadd_ps(d, d, squares);
    }
    float squareTotal = horizontalSum(squares);
    for (int j = whole; j < columns; ++j) {
        row[j] -= mean;
        squareTotal += row[j] * row[j];
    }
    const float scale = 1.0f / std::sqrt(squareTotal / static_cast<float>(columns) + epsilon);
    const __m256 scaleLanes = _mm256_set1_ps(scale);
    for (int j = 0; j < whole; j += 8) {
        const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(row + j), scaleLanes);
        _mm256_storeu_ps(
            row + j, _mm256_fmadd_ps(v, _mm256_loadu_ps(weight + j), _mm256_loadu_ps(bias + j)));
    }
    for (int j = whole; j < columns; ++j) row[j] = row[j] * scale * weight[j] + bias[j];
}

#undef TAVRINE_AVX2
#endif  // TAVRINE_KERNELS_X86

// The panel of 8-bit weights a product expands, one per thread (at most depth x 16 numbers).
float* expansionBuffer(const PackedMatrix& b) {
    // Kept between calls and only ever grown, so repeated products don't allocate. Being per
    // thread, it lets several threads multiply at once without sharing scratch memory, but the
    // pointer holds good only until a larger matrix is multiplied on the same thread.
    thread_local std::unique_ptr<float[]> buffer;
    thread_local std::size_t capacity = 0;
    // Float panels need no expansion; the null pointer is never read, as the multiply functions
    // replace it with the panel itself.
    if (b.storage() != PackedMatrix::Storage::int8Rows) return nullptr;
    const std::size_t size = static_cast<std::size_t>(b.depth()) * kPanelWidth;
    if (size > capacity) {
        buffer.reset(new float[size]);
        capacity = size;
    }
    return buffer.get();
}

}  // namespace

Instructions bestInstructions() {
#if TAVRINE_KERNELS_X86
    // Asked once and remembered. Both features are required because the AVX2 functions are
    // compiled for the pair and use fused multiply-adds.
    static const Instructions best = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                   ? Instructions::avx2
                   : Instructions::portable;
    }();
    return best;
#else
    return Instructions::portable;
#endif
}

Instructions activeInstructions() {
    // Relaxed order is enough, since the value stands alone and no other data is published through
    // it. The public functions read it once per call, so a change made meanwhile doesn't split a
    // running call between two forms.
    return chosen().load(std::memory_order_relaxed);
}

void setActiveInstructions(Instructions instructions) {
    // A request for AVX2 on a processor without it is ignored and the former choice stays; running
    // those functions there would stop the program with an illegal instruction.
    if (instructions == Instructions::avx2 && bestInstructions() != Instructions::avx2) return;
    chosen().store(instructions, std::memory_order_relaxed);
}

// Sets shape and storage and must come before packing, as it decides which buffer exists. Earlier
// weights shouldn't be relied on afterwards. Negative sizes count as 0. Float storage is reused
// while it is large enough; 8-bit storage is allocated afresh each time.
void PackedMatrix::reshape(int outputs, int depth, Storage storage) {
    m_storage = storage;
    m_outputs = std::max(outputs, 0);
    m_depth = std::max(depth, 0);
    const std::size_t size = static_cast<std::size_t>(panels()) * panelSize();
    const bool quantized = storage == Storage::int8Rows;
    // Not value-initialised: every number is written by the packing, and a model's weights are
    // tens of megabytes.
    if (quantized) {
        m_data.reset();
        m_quantized.reset(new std::int8_t[size]);
        // One scale for each column of the panels, padding included, because the expansion reads
        // 16 at a time. The zeros make the spare columns expand to 0.
        const std::size_t padded = static_cast<std::size_t>(panels()) * kPanelWidth;
        m_scales.reset(new float[padded]);
        std::fill_n(m_scales.get(), padded, 0.0f);
        // The float buffer is gone, so the next float reshape has to allocate again.
        m_capacity = 0;
    } else if (size > m_capacity || !m_data) {
        m_quantized.reset();
        m_scales.reset();
        m_data.reset(new float[size]);
        m_capacity = size;
    }
    // With 20 outputs there are two panels and 12 spare columns, which start at column 4 of each
    // depth step in the last panel. The blocks multiply all 16 columns, so these are zeroed to
    // keep uninitialised memory out of the arithmetic.
    const int padding = panels() * kPanelWidth - m_outputs;
    if (padding == 0) return;
    const std::size_t last = static_cast<std::size_t>(panels() - 1) * panelSize();
    for (int k = 0; k < m_depth; ++k) {
        const std::size_t at = last + static_cast<std::size_t>(k) * kPanelWidth +
                               static_cast<std::size_t>(kPanelWidth - padding);
        if (quantized)
            std::fill_n(m_quantized.get() + at, padding, std::int8_t{0});
        else
            std::fill_n(m_data.get() + at, padding, 0.0f);
    }
}

// Counts the weights of the present shape with their padding, and for 8-bit storage a float scale
// per column; float capacity kept from a larger shape isn't included.
std::size_t PackedMatrix::bytes() const {
    const std::size_t size = static_cast<std::size_t>(panels()) * panelSize();
    return m_storage == Storage::int8Rows
               ? size + static_cast<std::size_t>(panels()) * kPanelWidth * sizeof(float)
               : size * sizeof(float);
}

// Needs a reshape to int8Rows first. The output number divided by 16 picks the panel and the
// remainder the column: output 18 goes to column 2 of panel 1, its weights 16 places apart.
void PackedMatrix::packQuantizedRow(int output, const std::int8_t* row, float scale) {
    std::int8_t* to = m_quantized.get() +
                      static_cast<std::size_t>(output / kPanelWidth) * panelSize() +
                      output % kPanelWidth;
    for (int k = 0; k < m_depth; ++k) to[static_cast<std::ptrdiff_t>(k) * kPanelWidth] = row[k];
    m_scales[static_cast<std::size_t>(output)] = scale;
}

// Needs float storage. Each row of b holds the weights of one output, and the place is worked out
// per output, so a batch may begin or end inside a panel: 4 rows from output 14 fill columns 14
// and 15 of panel 0, then 0 and 1 of panel 1.
void PackedMatrix::packRows(const float* b, std::ptrdiff_t ld, int firstOutput, int count) {
    for (int n = 0; n < count; ++n) {
        const int output = firstOutput + n;
        float* to = m_data.get() + static_cast<std::size_t>(output / kPanelWidth) * panelSize() +
                    output % kPanelWidth;
        const float* from = b + n * ld;
        for (int k = 0; k < m_depth; ++k)
            to[static_cast<std::ptrdiff_t>(k) * kPanelWidth] = from[k];
    }
}

// For a b with one row per depth step and the outputs across. Up to 16 neighbouring outputs
// already lie side by side, as in a panel, so they are copied in runs. Needs float storage; the
// spare columns keep the zeros from reshape.
void PackedMatrix::packTransposed(const float* b, std::ptrdiff_t ld) {
    for (int p = 0; p < panels(); ++p) {
        const int first = p * kPanelWidth;
        const int width = std::min(kPanelWidth, m_outputs - first);
        float* to = m_data.get() + static_cast<std::size_t>(p) * panelSize();
        for (int k = 0; k < m_depth; ++k)
            std::memcpy(to + static_cast<std::ptrdiff_t>(k) * kPanelWidth, b + k * ld + first,
                        static_cast<std::size_t>(width) * sizeof(float));
    }
}

// x and y must not overlap, because the rows of x are read again for each panel after parts of y
// have been written. With a depth of 0 the sums stay zero and y still receives the bias.
void multiply(const float* x, int rows, std::ptrdiff_t ldx, const PackedMatrix& b,
              const float* bias, float* y, std::ptrdiff_t ldy, bool accumulate) {
    if (rows <= 0 || b.outputs() == 0) return;
    float* expanded = expansionBuffer(b);
#if TAVRINE_KERNELS_X86
    if (activeInstructions() == Instructions::avx2) {
        avx2Multiply(x, rows, ldx, b, bias, y, ldy, accumulate, expanded);
        return;
    }
#endif
    portableMultiply(x, rows, ldx, b, bias, y, ldy, accumulate, expanded);
}

// Each row is normalised by itself, in place. ld is the distance between row starts and may exceed
// columns; the numbers in between aren't touched.
void softmaxRows(float* x, int rows, int columns, std::ptrdiff_t ld, float scale) {
    if (columns <= 0) return;
#if TAVRINE_KERNELS_X86
    if (activeInstructions() == Instructions::avx2) {
        for (int r = 0; r < rows; ++r) avx2Softmax(x + r * ld, columns, scale);
        return;
    }
#endif
    for (int r = 0; r < rows; ++r) portableSoftmax(x + r * ld, columns, scale);
}

void gelu(float* x, std::size_t count) {
#if TAVRINE_KERNELS_X86
    if (activeInstructions() == Instructions::avx2) {
        avx2Gelu(x, count);
        return;
    }
#endif
    portableGelu(x, count);
}

void layerNorm(float* x, int rows, int columns, std::ptrdiff_t ld, const float* weight,
               const float* bias, float epsilon) {
    // Guards the division by columns in both forms.
    if (columns <= 0) return;
#if TAVRINE_KERNELS_X86
    if (activeInstructions() == Instructions::avx2) {
        for (int r = 0; r < rows; ++r) avx2LayerNorm(x + r * ld, columns, weight, bias, epsilon);
        return;
    }
#endif
    for (int r = 0; r < rows; ++r) portableLayerNorm(x + r * ld, columns, weight, bias, epsilon);
}

}  // namespace tavrine::encoder_kernels
