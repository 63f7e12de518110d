#pragma once
// Regular expressions over outside input, on PCRE2 with JIT and match
// limits: a pattern that backtracks without end fails with RuntimeError
// instead of hanging the process.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zem {

struct RegexMatch {
    // Group 0 is the whole match; a group that did not take part is none.
    std::vector<std::optional<std::string>> groups;
    std::vector<std::size_t> starts;  // byte offsets, npos for absent groups
    std::size_t start() const { return starts.empty() ? 0 : starts[0]; }
    std::size_t end() const { return start() + (groups.empty() || !groups[0] ? 0 : groups[0]->size()); }
    const std::string& str(std::size_t i = 0) const;
    // Group by name; none when the name is unknown or the group is absent.
    std::optional<std::string> named(std::string_view name) const;
    std::vector<std::pair<std::string, std::size_t>> names;  // name -> group number
};

class Regex {
public:
    enum Flags : std::uint32_t {
        none = 0,
        icase = 1u << 0,
        multiline = 1u << 1,
        dotall = 1u << 2,
        extended = 1u << 3,
    };

    // Throws ValueError with PCRE2's message and offset for a bad pattern.
    explicit Regex(std::string_view pattern, std::uint32_t flags = none);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // First match anywhere at or after `pos`.
    std::optional<RegexMatch> search(std::string_view subject, std::size_t pos = 0) const;
    // Match anchored at the start of the subject.
    std::optional<RegexMatch> match(std::string_view subject) const;
    // Match of the whole subject.
    std::optional<RegexMatch> fullmatch(std::string_view subject) const;
    // Every non-overlapping match, left to right.
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    // Replace every match; "$1" / "${name}" in `replacement` name groups.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

    const std::string& pattern() const { return pattern_; }

    // Limits applied to every match (backtracking steps and recursion depth).
    static constexpr std::uint32_t match_limit = 10'000'000;
    static constexpr std::uint32_t depth_limit = 10'000;

private:
    std::optional<RegexMatch> run(std::string_view subject, std::size_t pos, std::uint32_t options) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string pattern_;
};

}  // namespace zem
