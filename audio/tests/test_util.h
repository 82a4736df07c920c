#pragma once
// Helpers shared by the engine tests: a private temporary folder and signal fitting.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::audio::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qvaudio-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Least-squares fit of a*sin + b*cos + c at a known frequency over x[start..end) (one channel of
// interleaved frames). Returns amplitude and the residual RMS, which stays tiny only when the
// samples really carry that frequency at that rate.
struct SineFit {
    double amplitude = 0;
    double offset = 0;
    double residualRms = 0;
};

inline SineFit fitSine(const std::vector<float>& x, int chans, int chan, double freq, double rate, size_t start,
                       size_t end) {
    double s[3][3] = {}, r[3] = {};
    for (size_t i = start; i < end; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double v[3] = {std::sin(2 * M_PI * freq * t), std::cos(2 * M_PI * freq * t), 1.0};
        const double y = x[i * chans + chan];
        for (int a = 0; a < 3; ++a) {
            r[a] += v[a] * y;
            for (int b = 0; b < 3; ++b) s[a][b] += v[a] * v[b];
        }
    }
    // Solve the 3x3 normal equations by Cramer's rule.
    auto det = [](double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det(s);
    double coef[3];
    for (int k = 0; k < 3; ++k) {
        double m[3][3];
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) m[a][b] = b == k ? r[a] : s[a][b];
        coef[k] = det(m) / d;
    }
    SineFit f;
    f.amplitude = std::hypot(coef[0], coef[1]);
    f.offset = coef[2];
    double e = 0;
    for (size_t i = start; i < end; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double model =
            coef[0] * std::sin(2 * M_PI * freq * t) + coef[1] * std::cos(2 * M_PI * freq * t) + coef[2];
        const double diff = x[i * chans + chan] - model;
        e += diff * diff;
    }
    f.residualRms = std::sqrt(e / static_cast<double>(end - start));
    return f;
}

}  // namespace qv::audio::test
