#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavrine::encoder_kernels {

// The arithmetic of the sentence encoder, one thread per call: products of activations with
// packed weights, softmax, GELU and layer norm. Each kernel has a portable form and one that uses
// AVX2 with FMA, taken when the processor has both; the two differ by rounding only.
enum class Instructions { portable, avx2 };

// The best this processor runs.
Instructions bestInstructions();
// What the kernels use: bestInstructions() unless a test chose otherwise.
Instructions activeInstructions();
// For tests that compare the two forms; the choice applies to the whole process.
void setActiveInstructions(Instructions instructions);

inline constexpr int kPanelWidth = 16;

// The right-hand side B of a product x·Bᵀ (outputs x depth, as a linear layer's weight is
// stored), packed for the kernels: panels of kPanelWidth outputs, each panel depth rows of
// kPanelWidth numbers, the outputs past the last one zero. Packed once per weight when the model
// is read; for attention, once per head from the keys and the values.
//
// A weight stored as 8-bit integers with a scale per output (SentenceEncoderFormat's kInt8Rows)
// stays so, a quarter of the memory of 32-bit numbers: the product expands one panel at a time
// into 32-bit numbers (scale x integer, as a read of the file would), used by every row of x while
// it is in the nearest cache.
class PackedMatrix {
public:
    enum class Storage { float32, int8Rows };

    PackedMatrix() = default;
    PackedMatrix(int outputs, int depth, Storage storage = Storage::float32) {
        reshape(outputs, depth, storage);
    }

    // Makes room for outputs x depth numbers, keeping the memory it has when that is enough. The
    // padding past the last output is zero; the numbers themselves are left for the packing to
    // write, every one of them.
    void reshape(int outputs, int depth, Storage storage = Storage::float32);

    Storage storage() const { return m_storage; }
    int outputs() const { return m_outputs; }
    int depth() const { return m_depth; }
    int panels() const { return (m_outputs + kPanelWidth - 1) / kPanelWidth; }
    std::size_t bytes() const;

    // 32-bit storage. B from its rows: b[output * ld + k], for `count` outputs starting at
    // `firstOutput`.
    void packRows(const float* b, std::ptrdiff_t ld, int firstOutput, int count);
    // 32-bit storage. B from its transpose: b[k * ld + output], for every output.
    void packTransposed(const float* b, std::ptrdiff_t ld);
    // 8-bit storage. One output's row: depth integers and their scale.
    void packQuantizedRow(int output, const std::int8_t* row, float scale);

    // 32-bit storage: the panel's numbers.
    const float* panel(int index) const {
        return m_data.get() + static_cast<std::size_t>(index) * panelSize();
    }
    // 8-bit storage: the panel's integers, and the scale of every output (padding zero).
    const std::int8_t* quantizedPanel(int index) const {
        return m_quantized.get() + static_cast<std::size_t>(index) * panelSize();
    }
    const float* scales() const { return m_scales.get(); }

private:
    std::size_t panelSize() const {
        return static_cast<std::size_t>(m_depth) * static_cast<std::size_t>(kPanelWidth);
    }

    Storage m_storage = Storage::float32;
    int m_outputs = 0;
    int m_depth = 0;
    std::size_t m_capacity = 0;
    std::unique_ptr<float[]> m_data;
    std::unique_ptr<std::int8_t[]> m_quantized;
    std::unique_ptr<float[]> m_scales;
};

// y = x·Bᵀ + bias, or y += x·Bᵀ + bias when accumulate: x is rows x b.depth() (row stride ldx),
// y rows x b.outputs() (row stride ldy), bias b.outputs() numbers or null.
void multiply(const float* x, int rows, std::ptrdiff_t ldx, const PackedMatrix& b,
              const float* bias, float* y, std::ptrdiff_t ldy, bool accumulate);

// Each row (columns numbers, row stride ld) multiplied by scale, then replaced by its softmax.
void softmaxRows(float* x, int rows, int columns, std::ptrdiff_t ld, float scale);

// Each number v replaced by v·Φ(v) (GELU with the error function, as BERT computes it).
void gelu(float* x, std::size_t count);

// Each row (columns numbers, row stride ld) normalised to mean 0 and variance 1 (epsilon added to
// the variance), then multiplied by weight and moved by bias, element by element.
void layerNorm(float* x, int rows, int columns, std::ptrdiff_t ld, const float* weight,
               const float* bias, float epsilon);

}  // namespace tavrine::encoder_kernels
