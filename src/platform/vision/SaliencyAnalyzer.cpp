/*
 * Turns an image into boxes around what stands out in it, one step feeding the next:
 * salientObjects asks saliencyMap for a map, and that starts from the cell averages of
 * reducedGrey. The map is made by a forward transform of the mirrored grey grid, a change to the
 * amplitudes and an inverse transform, with the same separable filter smoothing first the spectrum
 * and later the result. The grey grid is kept to the end, because its range decides whether the
 * map means anything. All working grids are local to a call, so calls share no mutable state.
 */
#include "platform/vision/SaliencyAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace tavrine {

namespace {

using Complex = std::complex<double>;
// Must stay a power of two: saliencyMap transforms a grid of twice this side, and fft1d halves its
// length down to single values.
constexpr int N = SpectralResidualSaliencyAnalyzer::kSide;

// Complex product written out: std::complex's operator* goes through the library's careful
// (and slow) infinity handling.
inline Complex multiply(const Complex& a, const Complex& b) {
    return Complex(a.real() * b.real() - a.imag() * b.imag(),
                   a.real() * b.imag() + a.imag() * b.real());
}

// In-place iterative radix-2 FFT of n = 2^k values spaced by stride; twiddles[k] = e^(-2 pi i k/n).
void fft1d(Complex* data, int n, int stride, bool inverse, const std::vector<Complex>& twiddles) {
    // Puts the values in bit-reversed order, which the in-place passes below need. j counts along
    // with i, but carries from the top bit down: for n = 8, i = 1, 2, 3 give j = 4, 2, 6. Swapping
    // where i < j exchanges each pair once; without that test the second visit would undo the
    // first.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(data[i * stride], data[j * stride]);
    }
    // Each pass joins neighbouring transforms of len / 2 values into one of len. The table is made
    // for the full n, so shorter passes skip through it: with n = 128 and len = 4, step is 32 and
    // entries 0 and 32 are used.
    for (int len = 2; len <= n; len <<= 1) {
        const int step = n / len;
        for (int i = 0; i < n; i += len) {
            for (int k = 0; k < len / 2; ++k) {
                const Complex& tw = twiddles[k * step];
                const Complex w = inverse ? std::conj(tw) : tw;
                Complex& a = data[(i + k) * stride];
                Complex& b = data[(i + k + len / 2) * stride];
                // a and b refer into the data, so the product is taken before b is overwritten,
                // and b is written while a still holds its old value.
                const Complex t = multiply(b, w);
                b = a - t;
                a += t;
            }
        }
    }
    if (inverse)
        for (int i = 0; i < n; ++i) data[i * stride] /= n;
}

// Transforms all rows, then all columns, with `side` as the stride down a column. Half a turn of
// twiddles is enough, as k * step stays below side / 2. The inverse divides by side in both
// passes, so a forward and an inverse transform together give back the original values.
void fft2d(std::vector<Complex>& grid, int side, bool inverse) {
    std::vector<Complex> twiddles(side / 2);
    for (int k = 0; k < side / 2; ++k)
        twiddles[k] = std::polar(1.0, -2.0 * std::numbers::pi * k / side);
    for (int row = 0; row < side; ++row)
        fft1d(grid.data() + row * side, side, 1, inverse, twiddles);
    for (int col = 0; col < side; ++col) fft1d(grid.data() + col, side, side, inverse, twiddles);
}

// Separable filter over a side x side grid, edges clamped.
std::vector<double> filter(const std::vector<double>& in, int side,
                           const std::vector<double>& kernel) {
    // The kernel's length must be odd, so that it has a middle weight: three weights give a radius
    // of 1.
    const int radius = static_cast<int>(kernel.size() / 2);
    std::vector<double> tmp(in.size()), out(in.size());
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            double sum = 0;
            for (int k = -radius; k <= radius; ++k)
                sum += kernel[k + radius] * in[y * side + std::clamp(x + k, 0, side - 1)];
            tmp[y * side + x] = sum;
        }
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            double sum = 0;
            for (int k = -radius; k <= radius; ++k)
                sum += kernel[k + radius] * tmp[std::clamp(y + k, 0, side - 1) * side + x];
            out[y * side + x] = sum;
        }
    return out;
}

// Weights out to three sigmas, scaled to add up to 1 so that filtering keeps the level of an even
// area. A sigma of 2.5 gives a radius of 8 and 17 weights.
std::vector<double> gaussianKernel(double sigma) {
    const int radius = static_cast<int>(std::ceil(sigma * 3.0));
    std::vector<double> k(2 * radius + 1);
    double sum = 0;
    for (int i = -radius; i <= radius; ++i)
        sum += k[i + radius] = std::exp(-(i * i) / (2 * sigma * sigma));
    for (double& v : k) v /= sum;
    return k;
}

}  // namespace

// The image must have at least one pixel, which saliencyMap checks before calling. The three
// 32-bit formats are read in place as QRgb, their alpha ignored; others are converted first.
std::vector<double> SpectralResidualSaliencyAnalyzer::reducedGrey(const QImage& image) {
    const QImage rgb = image.format() == QImage::Format_RGB32 ||
                               image.format() == QImage::Format_ARGB32 ||
                               image.format() == QImage::Format_ARGB32_Premultiplied
                           ? image
                           : image.convertToFormat(QImage::Format_RGB32);
    const int width = rgb.width();
    const int height = rgb.height();
    // Integer sums of Rec. 601 luma times 1000, one pass over the pixels, each row in runs of
    // the columns that share a cell.
    std::vector<quint64> lumaSum(N * N, 0);
    std::vector<quint64> count(N * N, 0);
    std::vector<int> firstColumn(N + 1);
    // Rounded up, so that columns fall into cells by the same rule as the rows below, x * N /
    // width rounded down. At a width of 100, cell 1 begins at column 2; at a width of 32, cell 1
    // begins and ends at column 1 and stays empty.
    for (int cx = 0; cx <= N; ++cx)
        firstColumn[cx] = static_cast<int>((static_cast<qint64>(cx) * width + N - 1) / N);
    for (int y = 0; y < height; ++y) {
        const int cy = static_cast<int>(static_cast<qint64>(y) * N / height);
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        for (int cx = 0; cx < N; ++cx) {
            // A white pixel adds 255,000, so 32 bits hold a run of 16,843 pixels; the totals over
            // many rows need the 64-bit sums.
            quint32 run = 0;
            for (int x = firstColumn[cx]; x < firstColumn[cx + 1]; ++x) {
                const QRgb p = line[x];
                run += 299u * qRed(p) + 587u * qGreen(p) + 114u * qBlue(p);
            }
            lumaSum[cy * N + cx] += run;
            count[cy * N + cx] += static_cast<quint64>(firstColumn[cx + 1] - firstColumn[cx]);
        }
    }
    std::vector<double> sum(N * N, 0.0);
    for (int i = 0; i < N * N; ++i)
        if (count[i] > 0)
            sum[i] = static_cast<double>(lumaSum[i]) / (1000.0 * static_cast<double>(count[i]));
    // Images smaller than the grid leave cells empty: fill them from the nearest source pixel.
    for (int cy = 0; cy < N; ++cy)
        for (int cx = 0; cx < N; ++cx) {
            const int i = cy * N + cx;
            if (count[i] == 0) {
                const int sx = std::min(width - 1, cx * width / N);
                const int sy = std::min(height - 1, cy * height / N);
                const QRgb p = reinterpret_cast<const QRgb*>(rgb.constScanLine(sy))[sx];
                sum[i] = (299 * qRed(p) + 587 * qGreen(p) + 114 * qBlue(p)) / 1000.0;
            }
        }
    return sum;
}

std::vector<double> SpectralResidualSaliencyAnalyzer::saliencyMap(const QImage& image) {
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        throw SaliencyAnalysisError(QStringLiteral("The image is empty."));
    const std::vector<double> grey = reducedGrey(image);
    // The transform sees the image as repeating; mirroring it into a grid twice the size removes
    // the false edges where one copy meets the next.
    constexpr int M = 2 * N;
    std::vector<Complex> spectrum(M * M);
    for (int y = 0; y < M; ++y)
        for (int x = 0; x < M; ++x) {
            // Columns 64 and 127 read source columns 63 and 0, so equal values meet both at the
            // fold and where the grid wraps round.
            const int sx = x < N ? x : M - 1 - x;
            const int sy = y < N ? y : M - 1 - y;
            spectrum[y * M + x] = Complex(grey[sy * N + sx] / 255.0, 0.0);
        }
    fft2d(spectrum, M, false);

    // log(1 + amplitude): near-zero amplitudes (the nulls of a perfectly regular shape) would
    // otherwise dominate the residual.
    std::vector<double> amplitude(M * M), logAmplitude(M * M);
    for (int i = 0; i < M * M; ++i) {
        amplitude[i] = std::sqrt(std::norm(spectrum[i]));
        logAmplitude[i] = std::log1p(amplitude[i]);
    }
    // A 3 x 3 mean, as the kernel is applied both ways. Below, multiplying by a positive real
    // number changes a coefficient's amplitude and keeps its phase: an amplitude of 3 amid equal
    // neighbours becomes exp(0) = 1. A zero amplitude has no phase and would divide by zero, so it
    // becomes a real number.
    const std::vector<double> average = filter(logAmplitude, M, {1.0 / 3, 1.0 / 3, 1.0 / 3});
    // The residual's amplitude with the original phase: rescale each coefficient.
    for (int i = 0; i < M * M; ++i)
        spectrum[i] = amplitude[i] > 0
                          ? spectrum[i] * (std::exp(logAmplitude[i] - average[i]) / amplitude[i])
                          : Complex(std::exp(logAmplitude[i] - average[i]), 0.0);
    fft2d(spectrum, M, true);

    std::vector<double> map(N * N);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) map[y * N + x] = std::norm(spectrum[y * M + x]);
    map = filter(map, N, gaussianKernel(2.5));

    // A flat image has no spectrum to speak of: report nothing rather than amplified noise.
    double lo = map[0], hi = map[0];
    for (double v : map) lo = std::min(lo, v), hi = std::max(hi, v);
    double greyLo = grey[0], greyHi = grey[0];
    for (double v : grey) greyLo = std::min(greyLo, v), greyHi = std::max(greyHi, v);
    // Both tests are needed. The first prevents a division by almost nothing; the second catches
    // grey levels less than one step of 255 apart, whose faint differences the scaling to 0...1
    // would stretch to full strength.
    if (hi - lo <= 1e-12 || greyHi - greyLo < 1.0) return std::vector<double>(N * N, 0.0);
    for (double& v : map) v = (v - lo) / (hi - lo);
    return map;
}

std::vector<QRectF> SpectralResidualSaliencyAnalyzer::salientObjects(const QImage& image) const {
    const std::vector<double> map = saliencyMap(image);
    double mean = 0;
    for (double v : map) mean += v;
    mean /= map.size();
    // A map that is not all zero has a peak of 1 and so a positive mean; this returns for the flat
    // images alone.
    if (mean <= 0) return {};
    // The cap keeps the threshold below the peak of 1, so at least one region is found: a mean of
    // 0.4 would otherwise ask for 1.2.
    const double threshold = std::min(0.95, 3.0 * mean);

    std::vector<int> label(N * N, -1);
    std::vector<QRectF> boxes;
    std::vector<int> stack;
    for (int start = 0; start < N * N; ++start) {
        if (label[start] >= 0 || map[start] <= threshold) continue;
        const int id = static_cast<int>(boxes.size());
        int minX = N, minY = N, maxX = -1, maxY = -1;
        stack.assign(1, start);
        // Cells are labelled when pushed, not when popped, so none enters the stack twice.
        label[start] = id;
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            const int x = i % N, y = i / N;
            minX = std::min(minX, x), maxX = std::max(maxX, x);
            minY = std::min(minY, y), maxY = std::max(maxY, y);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= N || ny >= N) continue;
                    const int j = ny * N + nx;
                    if (label[j] < 0 && map[j] > threshold) {
                        label[j] = id;
                        stack.push_back(j);
                    }
                }
        }
        // Rows run from the top in the map; boxes are reported with the origin at the bottom.
        const double x0 = static_cast<double>(minX) / N;
        const double w = static_cast<double>(maxX - minX + 1) / N;
        const double h = static_cast<double>(maxY - minY + 1) / N;
        // maxY + 1 is the lower edge of the region's last row: rows 0 to 15 give a height of 0.25
        // and a y0 of 0.75.
        const double y0 = 1.0 - static_cast<double>(maxY + 1) / N;
        boxes.emplace_back(x0, y0, w, h);
    }
    return boxes;
}

}  // namespace tavrine
