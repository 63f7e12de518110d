#pragma once
// Colour maps by name and the norms that map data values onto them.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zem/plot/colors.hpp"

namespace zem::plot {

// A colour map: a continuous run of colours over [0, 1], with the colours
// for values below and above the range and for missing values.
class Colormap {
public:
    // By name ("viridis", "plasma", "turbo", "jet", "RdBu", "coolwarm",
    // "Spectral", "RdYlBu", "YlOrRd", "Blues", "Reds", "bwr", ... and each
    // with "_r" for its reverse). Unknown names throw ValueError. The result
    // is the caller's own copy.
    static Colormap by_name(const std::string& name);
    static std::vector<std::string> names();  // without the reverses

    const std::string& name() const { return name_; }
    // Colour at a position in [0, 1]; below 0: under colour, above 1: over
    // colour, NaN: bad colour.
    Rgba operator()(double pos) const;
    Rgba under() const { return under_ ? *under_ : (*this)(0.0); }
    Rgba over() const { return over_ ? *over_ : (*this)(1.0); }
    Rgba bad() const { return bad_; }
    void set_under(const Rgba& c) { under_ = c; }
    void set_over(const Rgba& c) { over_ = c; }
    void set_bad(const Rgba& c) { bad_ = c; }
    Colormap reversed() const;

private:
    std::string name_;
    std::vector<Rgba> anchors_;  // evenly spaced over [0, 1]
    std::optional<Rgba> under_, over_;
    Rgba bad_{0, 0, 0, 0};
};

// Data values to positions on a colour map: [0, 1] inside the range,
// below 0 under it, above 1 over it, NaN for missing values.
class Norm {
public:
    virtual ~Norm() = default;
    virtual double operator()(double v) const = 0;
    // Value at a position (for colour-bar axes).
    virtual double inverse(double pos) const = 0;
    virtual double vmin() const = 0;
    virtual double vmax() const = 0;
    // "linear", "twoslope", "boundary" or "log".
    virtual std::string kind() const = 0;
    virtual std::unique_ptr<Norm> clone() const = 0;
};

// vmin..vmax linearly onto 0..1. vmin must be below vmax (ValueError).
std::unique_ptr<Norm> linear_norm(double vmin, double vmax);
// vmin..vcenter onto 0..0.5 and vcenter..vmax onto 0.5..1; needs
// vmin < vcenter < vmax (ValueError).
std::unique_ptr<Norm> two_slope_norm(double vmin, double vcenter, double vmax);
// Logarithmic vmin..vmax (both positive, vmin < vmax).
std::unique_ptr<Norm> log_norm(double vmin, double vmax);
// Discrete bins between increasing boundaries; each bin takes one colour,
// spread over the whole map. extend "neither", "min", "max" or "both" adds
// a bin for values below the first and/or above the last boundary, which
// then take the map's end colours instead of the under/over colours.
std::unique_ptr<Norm> boundary_norm(std::vector<double> boundaries, const std::string& extend = "neither");

// Boundaries and extend of a boundary norm (none for other norms).
struct BoundaryInfo {
    std::vector<double> boundaries;
    std::string extend;
};
std::optional<BoundaryInfo> boundary_info(const Norm& n);

}  // namespace zem::plot
