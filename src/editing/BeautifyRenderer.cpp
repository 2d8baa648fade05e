#include "editing/BeautifyRenderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/concurrency/ParallelFor.h"
#include "platform/concurrency/Tasks.h"

namespace tavrine {

namespace {

// Largest output side we try to allocate.
constexpr double kMaxOutputSide = 32767;
// Entries of the gradient's colour table.
constexpr int kGradientSteps = 1024;
// Rows handed to one worker at a time.
constexpr int kRowsPerBand = 48;

double finiteOr(double value, double fallback) {
    return std::isfinite(value) ? value : fallback;
}

double unit(double value) {
    return std::clamp(finiteOr(value, 0.0), 0.0, 1.0);
}

// Runs fn(begin, end) over bands of [0, count): the calling thread works on them too and waits
// only for helpers already running (parallelFor), so a render never waits on the pool it runs on.
template <typename F>
void forEachBand(int count, const F& fn) {
    if (count <= 0) return;
    const int bands = (count + kRowsPerBand - 1) / kRowsPerBand;
    parallelFor(bands, [&fn, count](int band) {
        const int begin = band * kRowsPerBand;
        fn(begin, std::min(count, begin + kRowsPerBand));
    });
}

// The card in output pixels (y downwards) and where the screenshot's pixels go.
struct CardGeometry {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
    double radius = 0;
    // The screenshot sits on whole pixels, so its pixels are never resampled.
    int imageX = 0;
    int imageY = 0;

    // How much of a pixel centred at (x, y) the card covers, its edge blurred over `softness`
    // pixels: 1 inside, 0 outside.
    float coverage(double x, double y, double softness) const {
        const double cx = std::clamp(x, left + radius, right - radius);
        const double cy = std::clamp(y, top + radius, bottom - radius);
        double inside;
        if (cx != x && cy != y)
            inside = radius - std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
        else
            inside = std::min(std::min(x - left, right - x), std::min(y - top, bottom - y));
        return static_cast<float>(std::clamp(inside / softness + 0.5, 0.0, 1.0));
    }
};

// A premultiplied pixel in floating point, 0 to 1.
struct Rgba {
    float b = 0, g = 0, r = 0, a = 0;
};

Rgba unpack(QRgb p) {
    constexpr float k = 1.0f / 255.0f;
    return {float(qBlue(p)) * k, float(qGreen(p)) * k, float(qRed(p)) * k, float(qAlpha(p)) * k};
}

QRgb pack(const Rgba& c) {
    auto to8 = [](float v) { return int(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); };
    return qRgba(to8(c.r), to8(c.g), to8(c.b), to8(c.a));
}

// The background: a linear gradient through the centre of the output along the theme's angle,
// as long as the output's longer side, extended past both ends. A colour table indexed by the
// position along the axis.
class Gradient {
public:
    Gradient(const BeautifyTheme& theme, int width, int height) {
        const QList<CodableColor>& colors = theme.gradientColors;
        m_empty = colors.isEmpty();
        if (m_empty) return;
        const double angle = finiteOr(theme.gradientAngle, 0.0) * M_PI / 180.0;
        const double half = std::max(width, height) * 0.5;
        // The axis in the output's coordinates, whose y runs downwards.
        const double dx = std::cos(angle) * half;
        const double dy = -std::sin(angle) * half;
        const double lengthSquared = 2.0 * (dx * dx + dy * dy);
        m_cx = width * 0.5;
        m_cy = height * 0.5;
        m_kx = dx / lengthSquared;
        m_ky = dy / lengthSquared;
        const int n = int(colors.size());
        for (int i = 0; i < kGradientSteps; ++i) {
            const double t = double(i) / (kGradientSteps - 1);
            const double position = n == 1 ? 0.0 : t * (n - 1);
            const int lower = std::min(int(position), n - 1);
            const int upper = std::min(lower + 1, n - 1);
            const double f = position - lower;
            const CodableColor& a = colors[lower];
            const CodableColor& b = colors[upper];
            auto mix = [f](double x, double y) { return unit(x) + (unit(y) - unit(x)) * f; };
            const double alpha = mix(a.alpha, b.alpha);
            m_table[i] =
                qRgba(int(mix(a.red, b.red) * alpha * 255.0 + 0.5),
                      int(mix(a.green, b.green) * alpha * 255.0 + 0.5),
                      int(mix(a.blue, b.blue) * alpha * 255.0 + 0.5), int(alpha * 255.0 + 0.5));
        }
    }

    // The colour of the pixel at (x, y); transparent when the theme has no colours.
    QRgb at(int x, int y) const {
        if (m_empty) return 0;
        const double t =
            std::clamp((x + 0.5 - m_cx) * m_kx + (y + 0.5 - m_cy) * m_ky + 0.5, 0.0, 1.0);
        return m_table[int(t * (kGradientSteps - 1) + 0.5)];
    }

private:
    bool m_empty = true;
    double m_cx = 0, m_cy = 0, m_kx = 0, m_ky = 0;
    std::array<QRgb, kGradientSteps> m_table{};
};

// The sizes of three box blurs whose sequence spreads like a Gaussian of standard deviation
// sigma.
std::array<int, 3> boxSizesForGaussian(double sigma) {
    constexpr int n = 3;
    const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1.0);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0) --lower;
    lower = std::max(lower, 1);
    const int upper = lower + 2;
    const double mIdeal = (12.0 * sigma * sigma - n * lower * lower - 4.0 * n * lower - 3.0 * n) /
                          (-4.0 * lower - 4.0);
    const int m = int(std::lround(mIdeal));
    std::array<int, 3> sizes{};
    for (int i = 0; i < n; ++i) sizes[i] = i < m ? lower : upper;
    return sizes;
}

// The card's shadow: its coverage, moved by the offset and blurred, sampled at a lower resolution
// (the blur takes the detail away anyway) and read back bilinearly.
class Shadow {
public:
    Shadow(const CardGeometry& card, const BeautifyTheme& theme, int width, int height) {
        m_opacity = float(unit(theme.shadowOpacity));
        if (m_opacity <= 0.0f) return;
        // A blur of radius r spreads like a Gaussian of standard deviation r / 2.
        const double sigma = std::max(0.0, finiteOr(theme.shadowRadius, 0.0)) * 0.5;
        const double offsetX = finiteOr(theme.shadowOffset.width(), 0.0);
        const double offsetY = finiteOr(theme.shadowOffset.height(), 0.0);
        m_scale = sigma >= 4.0 ? std::min(16, int(sigma / 2.0)) : 1;
        m_margin = std::ceil(3.0 * sigma) + 2.0 * m_scale + 2.0;
        m_width = int(std::ceil((width + 2.0 * m_margin) / m_scale)) + 1;
        m_height = int(std::ceil((height + 2.0 * m_margin) / m_scale)) + 1;
        m_values.assign(size_t(m_width) * size_t(m_height), 0.0f);

        // Cell (i, j) holds the card's coverage at the point its shadow falls on from the centre
        // of the cell's output area.
        const double originX = -offsetX - m_margin;
        const double originY = -offsetY - m_margin;
        forEachBand(m_height, [&](int begin, int end) {
            for (int j = begin; j < end; ++j) {
                float* row = &m_values[size_t(j) * size_t(m_width)];
                const double y = originY + (j + 0.5) * m_scale;
                for (int i = 0; i < m_width; ++i)
                    row[i] = card.coverage(originX + (i + 0.5) * m_scale, y, m_scale);
            }
        });
        const double cellSigma = sigma / m_scale;
        if (cellSigma >= 0.4) {
            for (int size : boxSizesForGaussian(cellSigma)) {
                blurRows(size / 2);
                blurColumns(size / 2);
            }
        }
        m_active = true;
    }

    // The shadow's alpha at the output pixel (x, y).
    float at(int x, int y) const {
        if (!m_active) return 0.0f;
        const double u = (x + 0.5 + m_margin) / m_scale - 0.5;
        const double v = (y + 0.5 + m_margin) / m_scale - 0.5;
        const int i0 = std::clamp(int(std::floor(u)), 0, m_width - 1);
        const int j0 = std::clamp(int(std::floor(v)), 0, m_height - 1);
        const int i1 = std::min(i0 + 1, m_width - 1);
        const int j1 = std::min(j0 + 1, m_height - 1);
        const float fu = float(std::clamp(u - i0, 0.0, 1.0));
        const float fv = float(std::clamp(v - j0, 0.0, 1.0));
        const float* r0 = &m_values[size_t(j0) * size_t(m_width)];
        const float* r1 = &m_values[size_t(j1) * size_t(m_width)];
        const float top = r0[i0] + (r0[i1] - r0[i0]) * fu;
        const float bottom = r1[i0] + (r1[i1] - r1[i0]) * fu;
        return m_opacity * (top + (bottom - top) * fv);
    }

private:
    // A box blur of radius r along each row; outside the grid counts as empty.
    void blurRows(int r) {
        if (r <= 0) return;
        const float scale = 1.0f / float(2 * r + 1);
        forEachBand(m_height, [&](int begin, int end) {
            std::vector<float> line(static_cast<size_t>(m_width));
            for (int j = begin; j < end; ++j) {
                float* row = &m_values[size_t(j) * size_t(m_width)];
                std::copy(row, row + m_width, line.begin());
                double sum = 0;
                for (int i = 0; i < std::min(r, m_width); ++i) sum += line[size_t(i)];
                for (int i = 0; i < m_width; ++i) {
                    if (i + r < m_width) sum += line[size_t(i + r)];
                    if (i - r - 1 >= 0) sum -= line[size_t(i - r - 1)];
                    row[i] = float(sum) * scale;
                }
            }
        });
    }

    // The same along each column, a band of columns at a time.
    void blurColumns(int r) {
        if (r <= 0) return;
        const float scale = 1.0f / float(2 * r + 1);
        forEachBand(m_width, [&](int begin, int end) {
            const int span = end - begin;
            std::vector<float> column(size_t(m_height) * size_t(span));
            for (int j = 0; j < m_height; ++j)
                std::copy_n(&m_values[size_t(j) * size_t(m_width) + size_t(begin)], span,
                            &column[size_t(j) * size_t(span)]);
            std::vector<double> sums(size_t(span), 0.0);
            for (int j = 0; j < std::min(r, m_height); ++j)
                for (int k = 0; k < span; ++k) sums[size_t(k)] += column[size_t(j * span + k)];
            for (int j = 0; j < m_height; ++j) {
                float* out = &m_values[size_t(j) * size_t(m_width) + size_t(begin)];
                for (int k = 0; k < span; ++k) {
                    if (j + r < m_height) sums[size_t(k)] += column[size_t((j + r) * span + k)];
                    if (j - r - 1 >= 0) sums[size_t(k)] -= column[size_t((j - r - 1) * span + k)];
                    out[k] = float(sums[size_t(k)]) * scale;
                }
            }
        });
    }

    bool m_active = false;
    float m_opacity = 0;
    int m_scale = 1;
    double m_margin = 0;
    int m_width = 0;
    int m_height = 0;
    std::vector<float> m_values;
};

// The drawing of renderBeautifiedImage: throws std::bad_alloc when memory for the output or for a
// band's work runs out.
QImage render(const QImage& image, const BeautifyTheme& theme) {
    if (image.isNull()) return image;
    const int w = image.width();
    const int h = image.height();
    const double padding = theme.padding;
    const double outWidth = w + 2.0 * padding;
    const double outHeight = h + 2.0 * padding;
    if (!std::isfinite(outWidth) || !std::isfinite(outHeight) || outWidth < 1.0 ||
        outHeight < 1.0 || outWidth > kMaxOutputSide || outHeight > kMaxOutputSide)
        return image;
    const int wo = int(outWidth);
    const int ho = int(outHeight);

    // Within the size limit a null image is one whose memory could not be had.
    QImage out(wo, ho, QImage::Format_ARGB32_Premultiplied);
    if (out.isNull()) throw std::bad_alloc();
    // Opaque 32-bit pixels read the same as premultiplied ones.
    const QImage source = image.format() == QImage::Format_RGB32 ||
                                  image.format() == QImage::Format_ARGB32_Premultiplied
                              ? image
                              : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (source.isNull()) throw std::bad_alloc();
    const bool opaqueSource = !source.hasAlphaChannel();

    // The card sits at (p, p) from the bottom-left corner.
    CardGeometry card;
    card.left = padding;
    card.right = padding + w;
    card.bottom = ho - padding;
    card.top = card.bottom - h;
    const double radius = std::max(0.0, finiteOr(theme.cornerRadius, 0.0));
    card.radius = std::min({radius, w * 0.5, h * 0.5});
    card.imageX = int(std::lround(card.left));
    card.imageY = int(std::lround(card.top));

    const Gradient gradient(theme, wo, ho);
    const Shadow shadow(card, theme, wo, ho);

    // Pixels that the card covers fully and the screenshot reaches: there the output is the
    // screenshot over white, nothing else shows.
    const int fullLeft = std::max({0, int(std::ceil(card.left)), card.imageX});
    const int fullRight = std::min({wo, int(std::floor(card.right)), card.imageX + w});
    const double straightTop = card.top + card.radius;
    const double straightBottom = card.bottom - card.radius;

    // Any pixel: gradient, shadow over it, the card over that, the screenshot clipped to the card.
    auto composite = [&](QRgb* row, int y, int from, int to) {
        const int sy = y - card.imageY;
        const QRgb* sourceRow =
            sy >= 0 && sy < h ? reinterpret_cast<const QRgb*>(source.constScanLine(sy)) : nullptr;
        for (int x = from; x < to; ++x) {
            Rgba c = unpack(gradient.at(x, y));
            const float coverage = card.coverage(x + 0.5, y + 0.5, 1.0);
            if (coverage < 1.0f) {
                const float s = shadow.at(x, y);
                c = {c.b * (1 - s), c.g * (1 - s), c.r * (1 - s), c.a * (1 - s) + s};
            }
            if (coverage > 0.0f) {
                const float k = 1 - coverage;
                c = {coverage + c.b * k, coverage + c.g * k, coverage + c.r * k,
                     coverage + c.a * k};
                const int sx = x - card.imageX;
                if (sourceRow && sx >= 0 && sx < w) {
                    Rgba p = unpack(sourceRow[sx]);
                    if (opaqueSource) p.a = 1;
                    const float under = 1 - p.a;
                    const Rgba over{p.b + c.b * under, p.g + c.g * under, p.r + c.r * under,
                                    p.a + c.a * under};
                    c = {c.b + (over.b - c.b) * coverage, c.g + (over.g - c.g) * coverage,
                         c.r + (over.r - c.r) * coverage, c.a + (over.a - c.a) * coverage};
                }
            }
            row[x] = pack(c);
        }
    };

    forEachBand(ho, [&](int begin, int end) {
        for (int y = begin; y < end; ++y) {
            auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
            const double py = y + 0.5;
            const int sy = y - card.imageY;
            const bool straightRow = py >= straightTop && py <= straightBottom &&
                                     py - card.top >= 0.5 && card.bottom - py >= 0.5 && sy >= 0 &&
                                     sy < h;
            if (!straightRow || fullLeft >= fullRight) {
                composite(row, y, 0, wo);
                continue;
            }
            composite(row, y, 0, fullLeft);
            const auto* src =
                reinterpret_cast<const QRgb*>(source.constScanLine(sy)) + (fullLeft - card.imageX);
            QRgb* dst = row + fullLeft;
            const int count = fullRight - fullLeft;
            if (opaqueSource) {
                for (int i = 0; i < count; ++i) dst[i] = src[i] | 0xff000000u;
            } else {
                for (int i = 0; i < count; ++i) {
                    const QRgb p = src[i];
                    const uint a = qAlpha(p);
                    if (a == 255) {
                        dst[i] = p;
                    } else {
                        // Over opaque white: each channel gains what the alpha leaves.
                        const uint add = 255 - a;
                        dst[i] = qRgba(int(qRed(p) + add), int(qGreen(p) + add),
                                       int(qBlue(p) + add), 255);
                    }
                }
            }
            composite(row, y, fullRight, wo);
        }
    });
    return out;
}

}  // namespace

namespace detail {

QImage renderBeautifiedImageWith(const QImage& image, const BeautifyTheme& theme,
                                 const BeautifyDrawing& draw) {
    try {
        return draw(image, theme);
    } catch (const std::bad_alloc&) {
        throw BeautifyRenderError();
    }
}

}  // namespace detail

QImage renderBeautifiedImage(const QImage& image, const BeautifyTheme& theme) {
    return detail::renderBeautifiedImageWith(image, theme, &render);
}

QCoro::Task<QImage> beautifyImage(QImage image, BeautifyTheme theme) {
    auto render = [image = std::move(image), theme = std::move(theme)] {
        return renderBeautifiedImage(image, theme);
    };
    QCoro::Task<QImage> rendering = runInBackground(std::move(render));
    QImage result = co_await std::move(rendering);
    co_return result;
}

}  // namespace tavrine
