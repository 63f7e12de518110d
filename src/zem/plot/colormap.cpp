/*
 * Turns data values into colours in two steps: a norm maps a value to a position, and a colormap
 * maps that position to a colour by blending between evenly spaced anchors. Positions from 0 to 1
 * lie on the map; those below 0 or above 1 select the under and over colours, and NaN selects the
 * bad colour. The norms therefore let out-of-range values through unclamped and pass NaN on. The
 * anchors come from one table built on first use, and a reversed map is derived from its forward
 * one. The norm classes stay private here and are reached through factory functions.
 */
#include "zem/plot/colormap.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"

namespace zem::plot {
namespace {

std::vector<Rgba> from_hex(std::initializer_list<const char*> hex) {
    std::vector<Rgba> out;
    for (const char* h : hex) out.push_back(parse_color(h));
    return out;
}

// Samples of a function of [0, 1] (maps given by formulas or segments).
std::vector<Rgba> sampled(const std::function<Rgba(double)>& f, int n = 64) {
    std::vector<Rgba> out;
    // Dividing by n - 1 puts the first sample on 0 and the last exactly on 1, so n must be at
    // least 2.
    for (int i = 0; i < n; ++i) out.push_back(f(static_cast<double>(i) / (n - 1)));
    return out;
}

// Straight lines between points given in ascending x. The first segment whose right end is not
// below x is used, and past the last point its value holds. With the points (0.89, 1) and (1,
// 0.5), x = 0.945 gives t = 0.5 and so 0.75.
double piecewise(const std::vector<std::pair<double, double>>& pts, double x) {
    for (std::size_t i = 1; i < pts.size(); ++i)
        if (x <= pts[i].first) {
            const double t = (x - pts[i - 1].first) / (pts[i].first - pts[i - 1].first);
            return pts[i - 1].second + t * (pts[i].second - pts[i - 1].second);
        }
    return pts.back().second;
}

const std::map<std::string, std::vector<Rgba>>& tables() {
    // A function-local static is initialised once, even with several threads calling, and is only
    // read afterwards.
    static const std::map<std::string, std::vector<Rgba>> t = [] {
        std::map<std::string, std::vector<Rgba>> m;
        m["viridis"] = from_hex({"#440154", "#482475", "#414487", "#355f8d", "#2a788e", "#21918c", "#22a884",
                                 "#44bf70", "#7ad151", "#bddf26", "#fde725"});
        m["plasma"] = from_hex({"#0d0887", "#41049d", "#6a00a8", "#8f0da4", "#b12a90", "#cc4778", "#e16462",
                                "#f2844b", "#fca636", "#fcce25", "#f0f921"});
        m["turbo"] = sampled([](double x) {
            auto poly = [x](double a, double b, double c, double d, double e, double f) {
                // A fifth-degree polynomial in Horner form, with a as the constant term; the clamp
                // keeps each channel within 0..1 where the polynomial overshoots.
                return std::clamp(a + x * (b + x * (c + x * (d + x * (e + x * f)))), 0.0, 1.0);
            };
            return Rgba{poly(0.13572138, 4.61539260, -42.66032258, 132.13108234, -152.94239396, 59.28637943),
                        poly(0.09140261, 2.19418839, 4.84296658, -14.18503333, 4.27729857, 2.82956604),
                        poly(0.10667330, 12.64194608, -60.58204836, 110.36276771, -89.90310912, 27.34824973), 1};
        });
        m["jet"] = sampled([](double x) {
            return Rgba{piecewise({{0, 0}, {0.35, 0}, {0.66, 1}, {0.89, 1}, {1, 0.5}}, x),
                        piecewise({{0, 0}, {0.125, 0}, {0.375, 1}, {0.64, 1}, {0.91, 0}, {1, 0}}, x),
                        piecewise({{0, 0.5}, {0.11, 1}, {0.34, 1}, {0.65, 0}, {1, 0}}, x), 1};
        });
        // diverging maps run from red (low) to blue (high), as named
        m["RdBu"] = from_hex({"#67001f", "#b2182b", "#d6604d", "#f4a582", "#fddbc7", "#f7f7f7", "#d1e5f0", "#92c5de",
                              "#4393c3", "#2166ac", "#053061"});
        m["Spectral"] = from_hex({"#9e0142", "#d53e4f", "#f46d43", "#fdae61", "#fee08b", "#ffffbf", "#e6f598",
                                  "#abdda4", "#66c2a5", "#3288bd", "#5e4fa2"});
        m["RdYlBu"] = from_hex({"#a50026", "#d73027", "#f46d43", "#fdae61", "#fee090", "#ffffbf", "#e0f3f8",
                                "#abd9e9", "#74add1", "#4575b4", "#313695"});
        // This map and bwr run the other way from the three above: blue is low and red is high.
        // Its eight anchors leave none at the centre, so position 0.5 is a blend of the fourth and
        // fifth.
        m["coolwarm"] = from_hex({"#3b4cc0", "#6788ee", "#9abbff", "#c9d7f0", "#edd1c2", "#f7a889", "#e26952",
                                  "#b40426"});
        m["bwr"] = from_hex({"#0000ff", "#ffffff", "#ff0000"});
        m["YlOrRd"] = from_hex({"#ffffcc", "#ffeda0", "#fed976", "#feb24c", "#fd8d3c", "#fc4e2a", "#e31a1c",
                                "#bd0026", "#800026"});
        m["Blues"] = from_hex({"#f7fbff", "#deebf7", "#c6dbef", "#9ecae1", "#6baed6", "#4292c6", "#2171b5",
                               "#08519c", "#08306b"});
        m["Reds"] = from_hex({"#fff5f0", "#fee0d2", "#fcbba1", "#fc9272", "#fb6a4a", "#ef3b2c", "#cb181d",
                              "#a50f15", "#67000d"});
        m["Greys"] = from_hex({"#ffffff", "#f0f0f0", "#d9d9d9", "#bdbdbd", "#969696", "#737373", "#525252",
                               "#252525", "#000000"});
        return m;
    }();
    return t;
}

void check_finite(std::initializer_list<double> vs) {
    for (double v : vs)
        if (!std::isfinite(v)) throw ValueError("norm limits must be finite numbers");
}

class LinearNorm : public Norm {
public:
    LinearNorm(double a, double b) : a_(a), b_(b) {
        check_finite({a, b});
        // Written as a negation of a strict comparison, it rejects equal limits too, which would
        // make the division in operator() one by zero.
        if (!(a < b)) throw ValueError(fmt::format("vmin ({}) must be less than vmax ({})", py_str(a), py_str(b)));
    }
    double operator()(double v) const override { return std::isnan(v) ? v : (v - a_) / (b_ - a_); }
    double inverse(double p) const override { return a_ + p * (b_ - a_); }
    double vmin() const override { return a_; }
    double vmax() const override { return b_; }
    std::string kind() const override { return "linear"; }
    std::unique_ptr<Norm> clone() const override { return std::make_unique<LinearNorm>(*this); }

private:
    double a_, b_;
};

// Gives each side of the centre its own slope, so the centre lands on 0.5 however uneven the
// limits are. With -10, 0 and 30, the value -5 maps to 0.25 and 15 maps to 0.75; inverse(0.75)
// gives 15 again.
class TwoSlopeNorm : public Norm {
public:
    TwoSlopeNorm(double a, double c, double b) : a_(a), c_(c), b_(b) {
        check_finite({a, c, b});
        // Strict order on both sides keeps both divisors in operator() above zero.
        if (!(a < c && c < b))
            throw ValueError(fmt::format("vmin, vcenter and vmax must be in ascending order, not {}, {}, {}",
                                         py_str(a), py_str(c), py_str(b)));
    }
    double operator()(double v) const override {
        if (std::isnan(v)) return v;
        return v < c_ ? 0.5 * (v - a_) / (c_ - a_) : 0.5 + 0.5 * (v - c_) / (b_ - c_);
    }
    double inverse(double p) const override { return p < 0.5 ? a_ + 2 * p * (c_ - a_) : c_ + (2 * p - 1) * (b_ - c_); }
    double vmin() const override { return a_; }
    double vmax() const override { return b_; }
    std::string kind() const override { return "twoslope"; }
    std::unique_ptr<Norm> clone() const override { return std::make_unique<TwoSlopeNorm>(*this); }

private:
    double a_, c_, b_;
};

// Equal ratios take equal distances: with limits 1 and 1000, the value 10 maps to 1/3 and 100 to
// 2/3.
class LogNorm : public Norm {
public:
    LogNorm(double a, double b) : a_(a), b_(b) {
        check_finite({a, b});
        if (!(a > 0) || !(a < b)) throw ValueError("a log norm needs 0 < vmin < vmax");
    }
    double operator()(double v) const override {
        if (std::isnan(v)) return v;
        // Zero and negative values have no logarithm; minus infinity makes them count as below the
        // range, where NaN would mark them as missing.
        if (v <= 0) return -INFINITY;
        return (std::log10(v) - std::log10(a_)) / (std::log10(b_) - std::log10(a_));
    }
    double inverse(double p) const override {
        return std::pow(10.0, std::log10(a_) + p * (std::log10(b_) - std::log10(a_)));
    }
    double vmin() const override { return a_; }
    double vmax() const override { return b_; }
    std::string kind() const override { return "log"; }
    std::unique_ptr<Norm> clone() const override { return std::make_unique<LogNorm>(*this); }

private:
    double a_, b_;
};

// Gives every value in an interval the same position, so a colormap shows one flat colour per
// interval. An extended end adds a region of its own for values beyond that end.
class BoundaryNorm : public Norm {
public:
    BoundaryNorm(std::vector<double> b, std::string extend) : b_(std::move(b)), extend_(std::move(extend)) {
        if (b_.size() < 2) throw ValueError("a boundary norm needs at least two boundaries");
        for (std::size_t i = 0; i < b_.size(); ++i) {
            check_finite({b_[i]});
            if (i > 0 && !(b_[i] > b_[i - 1])) throw ValueError("boundaries must be increasing");
        }
        if (extend_ != "neither" && extend_ != "min" && extend_ != "max" && extend_ != "both")
            throw ValueError(fmt::format("extend must be 'neither', 'min', 'max' or 'both', not {}", py_repr(extend_)));
        lo_ext_ = extend_ == "min" || extend_ == "both";
        hi_ext_ = extend_ == "max" || extend_ == "both";
        // The flags add 0 or 1 each: boundaries 0, 10, 20, 30 with "max" make 3 intervals plus 1,
        // so 4 regions.
        regions_ = static_cast<int>(b_.size()) - 1 + lo_ext_ + hi_ext_;
    }
    double operator()(double v) const override {
        if (std::isnan(v)) return v;
        const int n = static_cast<int>(b_.size());
        // A value equal to a boundary belongs to the interval above it. With 0, 10, 20, 30 and
        // "max", 15 gives k = 1 and position 1/3, while 30 and above give k = 3 and position 1.
        int k = static_cast<int>(std::upper_bound(b_.begin(), b_.end(), v) - b_.begin()) - 1 + lo_ext_;
        // Reached only when the low end is not extended; -1 and the 2 below just need to lie
        // outside 0..1 to select the under and over colours.
        if (k < 0) return -1;
        if (k >= regions_) return 2;
        (void)n;
        // A single region would divide by zero, so it takes the middle of the map.
        return regions_ == 1 ? 0.5 : static_cast<double>(k) / (regions_ - 1);
    }
    // positions of the boundaries spread evenly over 0..1
    double inverse(double p) const override {
        // This does not undo operator(), which returns region positions. With boundaries 0, 10,
        // 40, p = 0.75 gives x = 1.5, i = 1 and the value 25.
        const double x = p * (static_cast<double>(b_.size()) - 1);
        // The lower bound avoids converting a negative number to an unsigned one; the upper bound
        // keeps i + 1 valid at p = 1.
        const std::size_t i = std::min(static_cast<std::size_t>(std::max(x, 0.0)), b_.size() - 2);
        return b_[i] + (x - static_cast<double>(i)) * (b_[i + 1] - b_[i]);
    }
    double vmin() const override { return b_.front(); }
    double vmax() const override { return b_.back(); }
    std::string kind() const override { return "boundary"; }
    std::unique_ptr<Norm> clone() const override { return std::make_unique<BoundaryNorm>(*this); }
    const std::vector<double>& boundaries() const { return b_; }
    const std::string& extend() const { return extend_; }

private:
    std::vector<double> b_;
    std::string extend_;
    bool lo_ext_ = false, hi_ext_ = false;
    int regions_ = 1;
};

}  // namespace

Colormap Colormap::by_name(const std::string& name) {
    // The length test keeps a bare "_r" from becoming an empty base name; it is looked up as it
    // stands and rejected.
    const bool rev = name.size() > 2 && name.compare(name.size() - 2, 2, "_r") == 0;
    const std::string base = rev ? name.substr(0, name.size() - 2) : name;
    auto it = tables().find(base);
    if (it == tables().end()) {
        std::string known = join(names(), ", ");
        throw ValueError(fmt::format("{} is not a known colormap name; known names: {} (and each with _r)",
                                     py_repr(name), known));
    }
    Colormap c;
    // The base name is set first because reversed() appends the "_r" itself.
    c.name_ = base;
    c.anchors_ = it->second;
    return rev ? c.reversed() : c;
}

// Base names only, in the map's sorted order, with capitals before lower case.
std::vector<std::string> Colormap::names() {
    std::vector<std::string> out;
    for (const auto& [k, v] : tables()) out.push_back(k);
    return out;
}

Rgba Colormap::operator()(double pos) const {
    // NaN must be caught first: it fails both comparisons below and would reach the conversion to
    // an index.
    if (std::isnan(pos)) return bad_;
    if (pos < 0) return under();
    if (pos > 1) return over();
    const double x = pos * (static_cast<double>(anchors_.size()) - 1);
    // At pos = 1 the cap selects the last pair with w = 1, which yields the last anchor. With 11
    // anchors, pos = 0.25 gives x = 2.5, halfway between the third and fourth. At least two
    // anchors are needed, or the subtraction wraps around.
    const std::size_t i = std::min(static_cast<std::size_t>(x), anchors_.size() - 2);
    const double w = x - static_cast<double>(i);
    const Rgba& a = anchors_[i];
    const Rgba& b = anchors_[i + 1];
    return {a.r + w * (b.r - a.r), a.g + w * (b.g - a.g), a.b + w * (b.b - a.b), a.a + w * (b.a - a.a)};
}

Colormap Colormap::reversed() const {
    Colormap c = *this;
    std::reverse(c.anchors_.begin(), c.anchors_.end());
    // Toggles the suffix, so reversing twice restores the original name.
    const bool was_rev = name_.size() > 2 && name_.compare(name_.size() - 2, 2, "_r") == 0;
    c.name_ = was_rev ? name_.substr(0, name_.size() - 2) : name_ + "_r";
    // The end colours swap along with the anchors; both are read from this object, so the first
    // assignment cannot disturb the second.
    c.under_ = over_;
    c.over_ = under_;
    return c;
}

std::unique_ptr<Norm> linear_norm(double vmin, double vmax) { return std::make_unique<LinearNorm>(vmin, vmax); }
std::unique_ptr<Norm> two_slope_norm(double vmin, double vcenter, double vmax) {
    return std::make_unique<TwoSlopeNorm>(vmin, vcenter, vmax);
}
std::unique_ptr<Norm> log_norm(double vmin, double vmax) { return std::make_unique<LogNorm>(vmin, vmax); }
std::unique_ptr<Norm> boundary_norm(std::vector<double> boundaries, const std::string& extend) {
    return std::make_unique<BoundaryNorm>(std::move(boundaries), extend);
}

// The cast tells a boundary norm from the others, which give nullopt.
std::optional<BoundaryInfo> boundary_info(const Norm& n) {
    if (const auto* b = dynamic_cast<const BoundaryNorm*>(&n)) return BoundaryInfo{b->boundaries(), b->extend()};
    return std::nullopt;
}

}  // namespace zem::plot
