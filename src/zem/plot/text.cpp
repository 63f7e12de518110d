/*
 * Turns a string with $..$ math into Pango markup, measures it, and draws it rotated and aligned
 * on a Cairo context. The TextBlock constructor resolves the font family, builds the markup,
 * measures it and stores the box of the rotated text; box_at and draw then place that box at an
 * anchor. Measuring and drawing build their layouts in the same way, so the drawn text matches the
 * measured box. The state shared between threads is a pool of Pango states, a store of measures
 * and a map of checked families, each behind a mutex.
 */
#include "zem/plot/text.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <fmt/format.h>
#include <pango/pangocairo.h>

#include "zem/base/errors.hpp"
#include "zem/base/text.hpp"
#include "zem/plot/style.hpp"

namespace zem::plot {
namespace {

std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Math commands that stand for one character.
const std::map<std::string, std::string>& math_symbols() {
    // The values are pasted into the markup as they stand, so an entry that is special there must
    // already be escaped, as "&" is.
    static const std::map<std::string, std::string> m = {
        {"mu", "µ"},      {"circ", "°"},   {"degree", "°"}, {"cdot", "·"},   {"times", "×"},
        {"pm", "±"},      {",", "\u2009"}, {";", "\u2005"}, {" ", " "},      {"quad", "\u2003"},
        {"alpha", "α"},   {"beta", "β"},   {"gamma", "γ"},  {"delta", "δ"},  {"Delta", "Δ"},
        {"epsilon", "ε"}, {"theta", "θ"},  {"lambda", "λ"}, {"pi", "π"},     {"rho", "ρ"},
        {"sigma", "σ"},   {"Sigma", "Σ"},  {"tau", "τ"},    {"phi", "φ"},    {"chi", "χ"},
        {"omega", "ω"},   {"Omega", "Ω"},  {"leq", "≤"},    {"geq", "≥"},    {"approx", "≈"},
        {"infty", "∞"},   {"%", "%"},      {"$", "$"},      {"_", "_"},      {"{", "{"},
        {"}", "}"},       {"#", "#"},      {"&", "&amp;"},
    };
    return m;
}

// Recursive-descent reader of the text between two dollars. The parse functions share the cursor
// i_: each starts at it and leaves it behind what it has read, and parse_atom moves it by at least
// one byte, which is what ends the loops. An unclosed group runs to the end of the string.
class MathParser {
public:
    MathParser(std::string_view s, double size) : s_(s), size_(size) {}
    std::string parse_all() {
        std::string out;
        while (i_ < s_.size()) out += parse_atom();
        return out;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    double size_;          // font size in points of the text around
    double scale_ = 1.0;   // of the current script level
    double rise_ = 0.0;    // baseline shift of the current level, points

    // Superscript or subscript: smaller and shifted. Pango units are 1/1024 point.
    std::string script(bool up) {
        const double old_scale = scale_, old_rise = rise_;
        // The shift uses the scale of the enclosing level, so it is added before scale_ shrinks.
        // At size 10 a superscript rises 3.8 points (3891 units) at 7 points (7168 units); one
        // nested inside it adds 0.38 * 10 * 0.7 = 2.66, for a rise of 6.46 at 4.9 points.
        rise_ += (up ? 0.38 : -0.18) * size_ * scale_;
        scale_ *= 0.7;
        // Parsed while the new scale and rise are set, so that nested scripts build on them. Those
        // restore both, so the tag below still sees this level's values.
        std::string arg = parse_argument();
        const std::string open = fmt::format("<span size=\"{}\" rise=\"{}\">",
                                             static_cast<long>(std::lround(size_ * scale_ * 1024)),
                                             static_cast<long>(std::lround(rise_ * 1024)));
        scale_ = old_scale;
        rise_ = old_rise;
        return open + arg + "</span>";
    }

    std::string parse_group() {
        // at '{': read to the matching '}'
        ++i_;
        std::string out;
        while (i_ < s_.size() && s_[i_] != '}') out += parse_atom();
        if (i_ < s_.size()) ++i_;
        return out;
    }

    std::string parse_argument() {
        if (i_ >= s_.size()) return "";
        if (s_[i_] == '{') return parse_group();
        return parse_atom();
    }

    std::string parse_command() {
        ++i_;  // backslash
        std::size_t start = i_;
        // A name is one non-letter or the longest run of letters: "\mu g" gives µ, a space and g,
        // while "\mug" is looked up as mug, not found, and shown as typed. A lone backslash at the
        // end has an empty name and is printed as it is.
        if (i_ < s_.size() && !std::isalpha(static_cast<unsigned char>(s_[i_]))) {
            ++i_;
        } else {
            while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
        }
        std::string name(s_.substr(start, i_ - start));
        // The argument of these is copied up to the first "}" without being parsed: \mathrm{a_b}
        // shows a_b and makes no subscript. Without a "{" the command yields nothing.
        if (name == "mathrm" || name == "text" || name == "rm" || name == "mathregular") {
            if (i_ < s_.size() && s_[i_] == '{') {
                std::size_t end = s_.find('}', i_);
                if (end == std::string_view::npos) end = s_.size();
                std::string plain = escape(s_.substr(i_ + 1, end - i_ - 1));
                i_ = std::min(end + 1, s_.size());
                return plain;
            }
            return "";
        }
        if (name == "mathbf") return "<b>" + parse_argument() + "</b>";
        if (name == "mathit") return "<i>" + parse_argument() + "</i>";
        auto it = math_symbols().find(name);
        if (it != math_symbols().end()) return it->second;
        return escape("\\" + name);
    }

    std::string parse_atom() {
        char c = s_[i_];
        if (c == '^' || c == '_') {
            ++i_;
            return script(c == '^');
        }
        if (c == '{') return parse_group();
        if (c == '\\') return parse_command();
        if (c == '-') {
            ++i_;
            return "\u2212";
        }
        // A whole run of letters is one atom, so x^ab raises both letters, while 10^23 raises the
        // 2 alone and needs braces for more. The cast matters because isalpha is undefined for
        // negative char values.
        if (std::isalpha(static_cast<unsigned char>(c))) {
            std::size_t start = i_;
            while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
            return "<i>" + std::string(s_.substr(start, i_ - start)) + "</i>";
        }
        // One UTF-8 character.
        std::size_t len = 1;
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0xF0) len = 4;
        else if (u >= 0xE0) len = 3;
        else if (u >= 0xC0) len = 2;
        std::string ch(s_.substr(i_, len));
        i_ += len;
        return escape(ch);
    }
};

// Positions of the unescaped dollars.
std::vector<std::size_t> math_delimiters(std::string_view s) {
    std::vector<std::size_t> pos;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Steps over the dollar as well as the backslash: in a\$b$c$ the dollar at 2 is skipped,
        // and 4 and 6 are returned.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
            ++i;
            continue;
        }
        if (s[i] == '$') pos.push_back(i);
    }
    return pos;
}

std::string unescape_dollars(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') continue;
        out += s[i];
    }
    return out;
}

// Pango's contexts and font maps are not to be used by two threads at
// once. A PangoState is lent to one text at a time: figures laid out or
// drawn on several threads each take one of their own. States are kept for
// the rest of the process (a fresh font map loads its fonts again), as many
// as were ever in use at once.
struct PangoState {
    PangoFontMap* fontmap = nullptr;
    // Drawing adapts its context to the matrix and surface of the target. The measuring context is
    // left alone, so measures do not depend on what was drawn before.
    PangoContext* measure = nullptr;
    PangoContext* draw = nullptr;
    PangoState() {
        fontmap = pango_cairo_font_map_new();
        measure = make_context();
        draw = make_context();
    }
    PangoContext* make_context() {
        PangoContext* ctx = pango_font_map_create_context(fontmap);
        // At 72 dpi a point is one unit. The base font size is set in absolute units and the
        // script spans in points, so another resolution would scale the scripts but not the text
        // around them.
        pango_cairo_context_set_resolution(ctx, 72.0);
        cairo_font_options_t* opts = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(ctx, opts);
        cairo_font_options_destroy(opts);
        return ctx;
    }
};

// Takes a PangoState off the idle list and puts it back on destruction. The mutex guards the list,
// not the state, which has one holder at a time; a copied lease would return it twice. Layouts
// made from the state must be released before the lease ends.
class PangoLease {
public:
    PangoLease() {
        Idle& idle = idle_states();
        std::lock_guard lock(idle.mutex);
        if (idle.states.empty()) {
            state_ = new PangoState();  // lives as long as the process
        } else {
            state_ = idle.states.back();
            idle.states.pop_back();
        }
    }
    ~PangoLease() {
        Idle& idle = idle_states();
        std::lock_guard lock(idle.mutex);
        idle.states.push_back(state_);
    }
    PangoLease(const PangoLease&) = delete;
    PangoLease& operator=(const PangoLease&) = delete;
    PangoState& operator*() const { return *state_; }
    PangoState* operator->() const { return state_; }

private:
    struct Idle {
        std::mutex mutex;
        std::vector<PangoState*> states;
    };
    static Idle& idle_states() {
        static Idle* idle = new Idle();  // in use until the process ends
        return *idle;
    }
    PangoState* state_;
};

std::mutex& font_check_mutex() {
    static std::mutex m;
    return m;
}

PangoLayout* make_layout(PangoContext* ctx, const std::string& markup, const TextStyle& st,
                         const std::string& family) {
    PangoLayout* layout = pango_layout_new(ctx);
    PangoFontDescription* fd = pango_font_description_new();
    pango_font_description_set_family(fd, family.c_str());
    pango_font_description_set_absolute_size(fd, st.size * PANGO_SCALE);
    pango_font_description_set_weight(fd, st.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(fd, st.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(layout, fd);
    pango_font_description_free(fd);
    pango_layout_set_alignment(layout, st.ha == "right"    ? PANGO_ALIGN_RIGHT
                                       : st.ha == "center" ? PANGO_ALIGN_CENTER
                                                           : PANGO_ALIGN_LEFT);
    pango_layout_set_markup(layout, markup.c_str(), -1);
    return layout;
}

// What Pango measures of a laid-out text: its logical width and height
// and the baseline of its last line (points). Charts measure the same few
// texts over and over (tick labels of every candidate tick set, on every
// save), so the measures are kept, by everything that shapes the layout.
struct Measures {
    double w = 0, h = 0, baseline = 0;
};

Measures measure(const std::string& markup, const TextStyle& st, const std::string& family) {
    static std::mutex mutex;
    static std::map<std::string, Measures> kept;
    constexpr std::size_t kKeep = 20000;  // texts kept at most (a few MB)
    // The separators keep neighbouring fields from running together into another text's key.
    // Colour, rotation and va are left out because they do not change the unrotated measures.
    std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{:d}{:d}\x1f{}", family, markup, st.size, st.bold, st.italic, st.ha);
    {
        std::lock_guard lock(mutex);
        if (auto it = kept.find(key); it != kept.end()) return it->second;
    }
    Measures m;
    // The store is not locked during layout, so threads can measure at once. If two measure the
    // same text, emplace keeps the first result.
    const PangoLease pango;
    PangoLayout* layout = make_layout(pango->measure, markup, st, family);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    m.w = static_cast<double>(logical.width) / PANGO_SCALE;
    m.h = static_cast<double>(logical.height) / PANGO_SCALE;
    // baseline of the last line, from the top
    PangoLayoutIter* iter = pango_layout_get_iter(layout);
    // next_line returns false on the last line and leaves the iterator there, so the empty loop
    // stops on the line wanted.
    while (pango_layout_iter_next_line(iter)) {
    }
    m.baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
    pango_layout_iter_free(iter);
    g_object_unref(layout);
    std::lock_guard lock(mutex);
    if (kept.size() >= kKeep) kept.clear();
    kept.emplace(std::move(key), m);
    return m;
}

}  // namespace

// An empty b is ignored, and an empty box takes over b whole; otherwise a default box, at 0,0,
// would pull the union to the origin.
void Box::add(const Box& b) {
    if (b.empty()) return;
    if (empty()) {
        *this = b;
        return;
    }
    x0 = std::min(x0, b.x0);
    y0 = std::min(y0, b.y0);
    x1 = std::max(x1, b.x1);
    y1 = std::max(y1, b.y1);
}

std::string require_font_family(std::string_view family) {
    std::string name(family);
    std::string lower = py_lower(name);
    if (lower == "sans-serif" || lower == "sans") name = "DejaVu Sans";
    else if (lower == "serif") name = "DejaVu Serif";
    else if (lower == "monospace") name = "DejaVu Sans Mono";

    std::lock_guard lock(font_check_mutex());
    static std::map<std::string, bool> checked;
    auto it = checked.find(name);
    if (it == checked.end()) {
        bool found = false;
        FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(""));
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult res;
        // FcFontMatch can hand back another font when the family is missing, so a match proves
        // nothing by itself. Its family names, of which a font can have several, are compared with
        // the one asked for.
        FcPattern* match = FcFontMatch(nullptr, pat, &res);
        if (match) {
            FcChar8* fam = nullptr;
            for (int k = 0; FcPatternGetString(match, FC_FAMILY, k, &fam) == FcResultMatch; ++k)
                if (py_lower(reinterpret_cast<const char*>(fam)) == py_lower(name)) found = true;
            FcPatternDestroy(match);
        }
        FcPatternDestroy(pat);
        // A failure is kept too, so later calls throw without asking fontconfig again.
        it = checked.emplace(name, found).first;
    }
    if (!it->second)
        throw RuntimeError(fmt::format("font family {} is not installed (the package fonts-dejavu-core "
                                       "provides the default fonts)",
                                       py_repr(name)));
    return name;
}

std::string text_to_markup(std::string_view text, double size) {
    std::vector<std::size_t> d = math_delimiters(text);
    if (d.size() < 2 || d.size() % 2 != 0) return escape(unescape_dollars(text));
    std::string out;
    std::size_t prev = 0;
    for (std::size_t k = 0; k < d.size(); k += 2) {
        out += escape(unescape_dollars(text.substr(prev, d[k] - prev)));
        // Dollars pair up as k and k + 1. In log$_{10}$ they are at 3 and 9: log is plain, and at
        // size 10 the math part _{10} becomes 10 in a span of size 7168 and rise -1843.
        out += MathParser(text.substr(d[k] + 1, d[k + 1] - d[k] - 1), size).parse_all();
        prev = d[k + 1] + 1;
    }
    out += escape(unescape_dollars(text.substr(prev)));
    return out;
}

struct TextBlock::Impl {
    std::string markup;
    std::string family;
    TextStyle style;
    double w = 0, h = 0, baseline = 0;
    // rotated box relative to the layout origin
    double rx0 = 0, ry0 = 0, rx1 = 0, ry1 = 0;
    bool empty = true;
};

TextBlock::TextBlock(std::string_view text, const TextStyle& style) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.style = style;
    // Comes before the test for empty text, so a missing font throws even when there is nothing to
    // draw.
    m.family = require_font_family(style.family.empty() ? style_text("font.family") : style.family);
    m.markup = text_to_markup(text, style.size);
    m.empty = text.empty();
    if (m.empty) return;
    const Measures measures = measure(m.markup, style, m.family);
    m.w = measures.w;
    m.h = measures.h;
    m.baseline = measures.baseline;

    const double th = style.rotation * M_PI / 180.0;
    const double c = std::cos(th), s = std::sin(th);
    const double xs[4] = {0, m.w, m.w, 0}, ys[4] = {0, 0, m.h, m.h};
    m.rx0 = m.ry0 = 1e300;
    m.rx1 = m.ry1 = -1e300;
    for (int k = 0; k < 4; ++k) {
        // Turns each corner counter-clockwise on a y axis that points down. A text of 40 by 10 at
        // 90 degrees has its corners at (0,0), (0,-40), (10,-40) and (10,0), so its box spans 0 to
        // 10 in x and -40 to 0 in y.
        double x = xs[k] * c + ys[k] * s, y = -xs[k] * s + ys[k] * c;
        m.rx0 = std::min(m.rx0, x);
        m.rx1 = std::max(m.rx1, x);
        m.ry0 = std::min(m.ry0, y);
        m.ry1 = std::max(m.ry1, y);
    }
}

// Defined here because unique_ptr needs Impl to be complete. A moved-from block has no Impl, and
// the members below read impl_ unchecked, so it must be assigned to before they are called.
TextBlock::~TextBlock() = default;
TextBlock::TextBlock(TextBlock&&) noexcept = default;
TextBlock& TextBlock::operator=(TextBlock&&) noexcept = default;

double TextBlock::width() const { return impl_->w; }
double TextBlock::height() const { return impl_->h; }
bool TextBlock::empty() const { return impl_->empty; }

Box TextBlock::box_at(double x, double y) const {
    const Impl& m = *impl_;
    if (m.empty) return Box{x, y, x, y};
    const double bw = m.rx1 - m.rx0, bh = m.ry1 - m.ry0;
    double bx = x, by = y;
    if (m.style.ha == "center") bx -= bw / 2;
    else if (m.style.ha == "right") bx -= bw;
    const std::string& va = m.style.va;
    if (va == "center") by -= bh / 2;
    else if (va == "bottom") by -= bh;
    else if (va == "baseline" || va == "center_baseline") {
        // The baseline counts while the text is level; at other angles both values align the
        // bottom edge. With a baseline of 9 in a height of 12 and y = 100, the level "baseline"
        // box runs from 91 to 103.
        if (std::fmod(std::fabs(m.style.rotation), 360.0) == 0) by -= (va == "baseline" ? m.baseline : m.baseline / 2);
        else by -= bh;
    }
    return Box{bx, by, bx + bw, by + bh};
}

void TextBlock::draw(cairo_t* cr, double x, double y) const {
    const Impl& m = *impl_;
    if (m.empty) return;
    Box b = box_at(x, y);
    const PangoLease pango;
    PangoContext* ctx = pango->draw;
    cairo_save(cr);
    // Moves the layout origin so that the top left corner of the rotated box lands on b. For the
    // 40 by 10 text at 90 degrees, a box at (100,60) puts the origin at (100,100), and the text
    // runs up from there.
    cairo_translate(cr, b.x0 - m.rx0, b.y0 - m.ry0);
    cairo_rotate(cr, -m.style.rotation * M_PI / 180.0);
    // Takes the matrix just set over into the Pango context, so it must follow the rotation and
    // come before the layout is made.
    pango_cairo_update_context(cr, ctx);
    PangoLayout* layout = make_layout(ctx, m.markup, m.style, m.family);
    cairo_set_source_rgba(cr, m.style.color.r, m.style.color.g, m.style.color.b, m.style.color.a);
    cairo_move_to(cr, 0, 0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_restore(cr);
}

}  // namespace zem::plot
