// The sentence encoder's arithmetic against plain double-precision sums, in both of its forms (the
// portable one, and AVX2 with FMA where the processor has it): shapes that leave partial blocks of
// rows and partial panels of outputs, strided rows, the residual added in place; and the encoder
// itself giving one vector whichever form runs it.
#include <gtest/gtest.h>

#include <QFile>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "TestEnvironment.h"
#include "platform/language/EncoderKernels.h"
#include "platform/language/SentenceEncoder.h"
#include "platform/language/TinyEncoderFile.h"

namespace tavrine {
namespace {

namespace ek = encoder_kernels;

// The forms this processor runs.
std::vector<ek::Instructions> forms() {
    // The portable form comes first and is always present, so a list of size one means there is no
    // second form to compare with.
    std::vector<ek::Instructions> out{ek::Instructions::portable};
    if (ek::bestInstructions() == ek::Instructions::avx2) out.push_back(ek::Instructions::avx2);
    return out;
}

const char* nameOf(ek::Instructions form) {
    return form == ek::Instructions::avx2 ? "avx2" : "portable";
}

// Puts the kernels back to their best form, however the test ends.
struct FormChoice {
    // The choice lasts as long as the object, so it has to be a named variable in the loop body;
    // an unnamed temporary would restore the best form at once.
    explicit FormChoice(ek::Instructions form) { ek::setActiveInstructions(form); }
    ~FormChoice() { ek::setActiveInstructions(ek::bestInstructions()); }
};

// The generator is passed by reference and moves on with each call, so adding or reordering calls
// changes the numbers that later cases get.
std::vector<float> randomNumbers(std::size_t count, std::mt19937& random) {
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> out(count);
    for (float& v : out) v = distribution(random);
    return out;
}

TEST(EncoderKernels, ProductsMatchPlainSumsInEveryShape) {
    struct Case {
        int rows;
        int outputs;
        int depth;
        bool transposed;  // B given as its transpose
        bool bias;
        bool accumulate;
        // The default lets the rows for float weights leave this value out.
        bool quantized = false;  // B as 8-bit integers with a scale per output
    };
    // The shapes run from a single number to a depth of 384, with each of the two float layouts,
    // with and without bias and accumulation. The case with zero rows checks only that the call
    // copes, as there is no output to compare.
    const Case cases[] = {
        {1, 1, 1, false, false, false},      {6, 16, 8, false, true, false},
        {7, 17, 5, false, true, true},       {13, 40, 33, true, false, false},
        {5, 3, 70, true, true, true},        {12, 32, 384, false, true, false},
        {4, 16, 1, false, false, true},      {11, 15, 2, true, false, true},
        {0, 16, 4, false, true, false},      {3, 48, 100, false, false, false},
        {7, 17, 5, false, true, true, true}, {13, 40, 96, false, false, false, true},
        {1, 1, 3, false, true, false, true}, {6, 16, 384, false, true, true, true},
    };
    // The generator lives outside the loop over forms, so the second form gets different numbers
    // from the first; each is compared with its own reference sum.
    std::mt19937 random(7);
    for (const ek::Instructions form : forms()) {
        const FormChoice choice(form);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << nameOf(form) << " " << c.rows << "x" << c.depth << " by " << c.outputs
                         << (c.quantized ? " of 8 bits" : ""));
            // Rows of x and y with room on their right, as heads of a wider matrix are.
            const std::ptrdiff_t ldx = c.depth + 3;
            // For 7 rows, 17 outputs and depth 5 the strides are 8 for x, 22 for y and 7 for B. A
            // kernel that took the width for the stride would read the wrong numbers.
            const std::ptrdiff_t ldy = c.outputs + 5;
            // A row of B holds one weight per output when B is transposed, otherwise one per
            // input.
            const std::ptrdiff_t ldb = (c.transposed ? c.outputs : c.depth) + 2;
            // At least one row is allocated, so the case with zero rows still passes pointers into
            // real buffers.
            const std::vector<float> x =
                randomNumbers(static_cast<std::size_t>(std::max(c.rows, 1) * ldx), random);
            std::vector<float> b = randomNumbers(
                static_cast<std::size_t>((c.transposed ? c.depth : c.outputs) * ldb), random);
            // As 8-bit integers: each output's row is scale x integer.
            std::vector<std::int8_t> integers(b.size());
            const std::vector<float> scales =
                randomNumbers(static_cast<std::size_t>(c.outputs), random);
            if (c.quantized) {
                // Values within -1 to 1 times 127 stay within -127 to 127 and fit the type; 0.5
                // gives 63.5, rounded to 64.
                for (std::size_t i = 0; i < b.size(); ++i)
                    integers[i] = static_cast<std::int8_t>(std::lround(b[i] * 127.0f));
                // B is overwritten with the exact products that the integers and scales stand for,
                // so the reference sum below needs no case of its own. The indexing is by output
                // row, so a quantized case must not be marked transposed.
                for (int n = 0; n < c.outputs; ++n)
                    for (int k = 0; k < c.depth; ++k)
                        b[static_cast<std::size_t>(n * ldb + k)] =
                            scales[static_cast<std::size_t>(n)] *
                            static_cast<float>(integers[static_cast<std::size_t>(n * ldb + k)]);
            }
            const std::vector<float> bias =
                randomNumbers(static_cast<std::size_t>(c.outputs), random);
            std::vector<float> y =
                randomNumbers(static_cast<std::size_t>(std::max(c.rows, 1) * ldy), random);
            // The copy serves twice: as the starting value when accumulating, and as proof that
            // the margin right of the outputs is unchanged.
            const std::vector<float> before = y;

            ek::PackedMatrix packed(c.outputs, c.depth,
                                    c.quantized ? ek::PackedMatrix::Storage::int8Rows
                                                : ek::PackedMatrix::Storage::float32);
            // Quantized rows are packed one at a time because each brings its own scale; the float
            // layouts are packed in one call.
            if (c.quantized) {
                for (int n = 0; n < c.outputs; ++n)
                    packed.packQuantizedRow(n, integers.data() + n * ldb,
                                            scales[static_cast<std::size_t>(n)]);
            } else if (c.transposed) {
                packed.packTransposed(b.data(), ldb);
            } else {
                packed.packRows(b.data(), ldb, 0, c.outputs);
            }
            // A null bias stands for no bias. Without accumulation, the random numbers already in
            // y must be overwritten and not added to.
            ek::multiply(x.data(), c.rows, ldx, packed, c.bias ? bias.data() : nullptr, y.data(),
                         ldy, c.accumulate);

            for (int r = 0; r < c.rows; ++r) {
                for (int n = 0; n < c.outputs; ++n) {
                    double sum = c.bias ? bias[static_cast<std::size_t>(n)] : 0.0;
                    if (c.accumulate) sum += before[static_cast<std::size_t>(r * ldy + n)];
                    for (int k = 0; k < c.depth; ++k) {
                        const float bk = c.transposed ? b[static_cast<std::size_t>(k * ldb + n)]
                                                      : b[static_cast<std::size_t>(n * ldb + k)];
                        sum += double(x[static_cast<std::size_t>(r * ldx + k)]) * bk;
                    }
                    // The tolerance grows with the number of products summed: 2e-5 at depth 1,
                    // about 3.9e-3 at depth 384.
                    ASSERT_NEAR(y[static_cast<std::size_t>(r * ldy + n)], sum,
                                1e-5 * c.depth + 1e-5)
                        << "row " << r << " output " << n;
                }
                // Nothing right of the outputs is touched.
                for (std::ptrdiff_t n = c.outputs; n < ldy; ++n)
                    ASSERT_EQ(y[static_cast<std::size_t>(r * ldy + n)],
                              before[static_cast<std::size_t>(r * ldy + n)]);
            }
        }
    }
}

TEST(EncoderKernels, SoftmaxGeluAndLayerNormMatchTheirDefinitions) {
    std::mt19937 random(11);
    for (const ek::Instructions form : forms()) {
        const FormChoice choice(form);
        SCOPED_TRACE(nameOf(form));
        // A single column is the extreme case: softmax must give 1, and the normalized row has
        // zero variance, so the result is the bias alone.
        for (const int columns : {1, 5, 8, 13, 256}) {
            SCOPED_TRACE(columns);
            std::vector<float> scores =
                randomNumbers(static_cast<std::size_t>(2 * columns), random);
            // Scores then span -30 to 30. Times the scale, they can lie about 10.6 apart in the
            // exponent, so the outputs range from nearly 0 to nearly 1.
            for (float& v : scores) v *= 30.0f;
            const std::vector<float> raw = scores;
            const float scale = 0.17677669f;
            // The kernel works in place, which is why the raw scores were copied first.
            ek::softmaxRows(scores.data(), 2, columns, columns, scale);
            for (int r = 0; r < 2; ++r) {
                // Subtracting the row's largest score makes the largest exponent 0. The common
                // factor cancels in the quotient, so the probabilities do not change.
                double top = -1e30;
                for (int j = 0; j < columns; ++j) top = std::max(top, double(raw[r * columns + j]));
                double total = 0;
                for (int j = 0; j < columns; ++j)
                    total += std::exp((raw[r * columns + j] - top) * scale);
                for (int j = 0; j < columns; ++j)
                    EXPECT_NEAR(scores[r * columns + j],
                                std::exp((raw[r * columns + j] - top) * scale) / total, 1e-6);
            }

            std::vector<float> row = randomNumbers(static_cast<std::size_t>(columns), random);
            // The shift gives the row a mean away from zero, so forgetting to subtract the mean
            // would show.
            for (float& v : row) v = v * 3.0f + 0.5f;
            const std::vector<float> input = row;
            const std::vector<float> weight = randomNumbers(row.size(), random);
            const std::vector<float> bias = randomNumbers(row.size(), random);
            ek::layerNorm(row.data(), 1, columns, columns, weight.data(), bias.data(), 1e-12f);
            double mean = 0;
            for (float v : input) mean += v;
            mean /= columns;
            double variance = 0;
            for (float v : input) variance += (v - mean) * (v - mean);
            // This is the population variance, divided by the number of columns and not by one
            // less. The small constant goes inside the square root below and keeps a zero variance
            // from dividing by zero.
            variance /= columns;
            for (int j = 0; j < columns; ++j) {
                const double expected =
                    (input[j] - mean) / std::sqrt(variance + 1e-12) * weight[j] + bias[j];
                EXPECT_NEAR(row[j], expected, 1e-4 * (1 + std::fabs(expected)));
            }
        }
        std::vector<float> values;
        // The step is a power of two, so the float sums are exact: 289 values from -9 to 9 with
        // both ends. The two values added after the loop bring the count to 291.
        for (float v = -9.0f; v <= 9.0f; v += 0.0625f) values.push_back(v);
        values.push_back(0.0f);
        values.push_back(-1e-6f);
        const std::vector<float> input = values;
        ek::gelu(values.data(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double v = input[i];
            // The reference is the exact form with the error function, not the tanh approximation.
            EXPECT_NEAR(values[i], 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))), 2e-6)
                << "at " << v;
        }
    }
}

TEST(EncoderKernels, TheEncoderGivesOneVectorWhicheverFormRunsIt) {
    if (forms().size() < 2) GTEST_SKIP() << "this processor runs the portable form only";
    const QString path = test::makeTempFolder() + "/encoder.bin";
    {
        // The inner scope closes the file, so its bytes are on disk before the model reads it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(test::tinyFile(sentence_encoder::kInt8Rows));
    }
    const auto model = SentenceEncoderModel::read(path, nullptr);
    ASSERT_TRUE(model);
    // With the tiny vocabulary this is "hello", "world", "##s", ".", "hello", "world". Adding
    // [CLS] and [SEP], as BERT does, makes eight tokens, which just fill the model's eight
    // positions.
    const QString text = QStringLiteral("hello worlds. hello world");
    std::vector<std::vector<float>> vectors;
    // The model is read once and then run in each form, so whatever read() prepares has to serve
    // both.
    for (const ek::Instructions form : forms()) {
        const FormChoice choice(form);
        vectors.push_back(model->vector(text));
    }
    // The vector has the model's hidden width of 4; the assertion also guards the indexing below.
    ASSERT_EQ(vectors[0].size(), 4u);
    ASSERT_EQ(vectors[1].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(vectors[0][i], vectors[1][i], 1e-5);
}

}  // namespace
}  // namespace tavrine
