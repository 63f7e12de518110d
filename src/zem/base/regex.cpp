#define PCRE2_CODE_UNIT_WIDTH 8
#include "zem/base/regex.hpp"

#include <pcre2.h>

#include <fmt/format.h>

#include "zem/base/errors.hpp"

namespace zem {

namespace {

std::string pcre2_message(int code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return reinterpret_cast<const char*>(buf);
}

}  // namespace

struct Regex::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* mctx = nullptr;
    bool jit = false;
    std::vector<std::pair<std::string, std::size_t>> names;
    ~Impl() {
        if (mctx) pcre2_match_context_free(mctx);
        if (code) pcre2_code_free(code);
    }
};

const std::string& RegexMatch::str(std::size_t i) const {
    static const std::string empty;
    return i < groups.size() && groups[i] ? *groups[i] : empty;
}

std::optional<std::string> RegexMatch::named(std::string_view name) const {
    for (const auto& [n, idx] : names) {
        if (n == name) return idx < groups.size() ? groups[idx] : std::nullopt;
    }
    return std::nullopt;
}

Regex::Regex(std::string_view pattern, std::uint32_t flags) : impl_(std::make_unique<Impl>()), pattern_(pattern) {
    std::uint32_t opts = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (flags & icase) opts |= PCRE2_CASELESS;
    if (flags & multiline) opts |= PCRE2_MULTILINE;
    if (flags & dotall) opts |= PCRE2_DOTALL;
    if (flags & extended) opts |= PCRE2_EXTENDED;
    int err = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err, &offset,
                                nullptr);
    if (!impl_->code) {
        throw ValueError(fmt::format("bad regular expression at offset {}: {}", offset, pcre2_message(err)));
    }
    impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
    impl_->mctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(impl_->mctx, match_limit);
    pcre2_set_depth_limit(impl_->mctx, depth_limit);

    std::uint32_t count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
    for (std::uint32_t i = 0; i < count; ++i) {
        const PCRE2_SPTR e = table + i * entry_size;
        const std::size_t idx = (static_cast<std::size_t>(e[0]) << 8) | e[1];
        impl_->names.emplace_back(reinterpret_cast<const char*>(e + 2), idx);
    }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t pos, std::uint32_t options) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    if (!md) throw RuntimeError("regular expression: out of memory");
    struct Guard {
        pcre2_match_data* md;
        ~Guard() { pcre2_match_data_free(md); }
    } guard{md};

    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                               options, md, impl_->mctx);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) {
        throw RuntimeError(fmt::format("regular expression {} failed: {}", pattern_, pcre2_message(rc)));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::uint32_t n = pcre2_get_ovector_count(md);
    RegexMatch m;
    m.names = impl_->names;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) {
            m.groups.emplace_back(std::nullopt);
            m.starts.push_back(std::string::npos);
        } else {
            m.groups.emplace_back(std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i])));
            m.starts.push_back(ov[2 * i]);
        }
    }
    return m;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t pos) const {
    if (pos > subject.size()) return std::nullopt;
    return run(subject, pos, 0);
}

std::optional<RegexMatch> Regex::match(std::string_view subject) const { return run(subject, 0, PCRE2_ANCHORED); }

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    std::size_t pos = 0;
    while (pos <= subject.size()) {
        auto m = search(subject, pos);
        if (!m) break;
        const std::size_t s = m->start(), e = m->end();
        out.push_back(std::move(*m));
        if (e == s) {
            // Empty match: step over one UTF-8 character.
            pos = e + 1;
            while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xc0) == 0x80) ++pos;
        } else {
            pos = e;
        }
    }
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    std::size_t last = 0;
    for (const auto& m : find_all(subject)) {
        out.append(subject.substr(last, m.start() - last));
        for (std::size_t i = 0; i < replacement.size(); ++i) {
            const char c = replacement[i];
            if (c != '$' || i + 1 >= replacement.size()) {
                out += c;
                continue;
            }
            const char d = replacement[i + 1];
            if (d == '$') {
                out += '$';
                ++i;
            } else if (d >= '0' && d <= '9') {
                std::size_t j = i + 1, idx = 0;
                while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9') {
                    idx = idx * 10 + static_cast<std::size_t>(replacement[j] - '0');
                    ++j;
                }
                out += m.str(idx);
                i = j - 1;
            } else if (d == '{') {
                const auto close = replacement.find('}', i + 2);
                if (close == std::string_view::npos) {
                    out += c;
                    continue;
                }
                const std::string_view name = replacement.substr(i + 2, close - i - 2);
                if (auto g = m.named(name)) out += *g;
                i = close;
            } else {
                out += c;
            }
        }
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

}  // namespace zem
