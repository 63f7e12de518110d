// The joins of zem::Table: Table::merge and Table::merge_to_csv, and the
// hash join behind their inner and left joins (keys read as 64-bit words,
// texts numbered once, the right table's keys in a direct or open-addressing
// table, the left rows looked up in parts side by side). Outer joins pair the
// rows through the key codes shared with grouping (table_internal.hpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "zem/base/errors.hpp"
#include "zem/base/memory.hpp"
#include "zem/base/pool.hpp"
#include "zem/base/text.hpp"
#include "zem/data/table.hpp"
#include "zem/data/table_internal.hpp"

namespace zem {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

using detail::Codes;
using detail::holds_numbers;
using detail::key_codes;
using detail::rows_by_code;

// ---- hash join ------------------------------------------------------------------

std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::uint64_t double_word(double v) {
    if (v == 0.0) v = 0.0;  // -0.0 matches 0.0
    std::uint64_t w;
    std::memcpy(&w, &v, sizeof w);
    return w;
}

// Numbers for the distinct texts of one key column: equal texts get equal
// numbers, in the order the texts are added. The texts are views of the
// cells they were first met in (or of texts kept here), which outlive the
// numbers.
class TextCodes {
public:
    static constexpr std::uint32_t none = ~std::uint32_t{0};

    TextCodes() : slots_(64) {}

    std::size_t size() const { return texts_.size(); }
    std::string_view text(std::uint32_t code) const { return texts_[code]; }

    // The number of `s`; a new one for a text not added before.
    std::uint32_t add(std::string_view s) {
        const std::uint64_t h = hash(s);
        const auto [at, code] = probe(s, h);
        return code != none ? code : insert(at, s, h);
    }
    // `add` for a text that lives only as long as the call: kept here when new.
    std::uint32_t add_owned(std::string text) {
        const std::uint64_t h = hash(text);
        const auto [at, code] = probe(text, h);
        return code != none ? code : insert(at, owned_.emplace_back(std::move(text)), h);
    }
    // The number of `s`, `none` for a text never added. Only reads, so
    // threads may look texts up side by side.
    std::uint32_t find(std::string_view s) const { return probe(s, hash(s)).second; }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t code = 0;  // number + 1; 0: empty
    };

    static std::uint64_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

    // The slot holding `s` and its number, or the empty slot where it would go and `none`.
    std::pair<std::size_t, std::uint32_t> probe(std::string_view s, std::uint64_t h) const {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = h & mask;; at = (at + 1) & mask) {
            const Slot& e = slots_[at];
            if (e.code == 0) return {at, none};
            if (e.hash == h && texts_[e.code - 1] == s) return {at, e.code - 1};
        }
    }

    std::uint32_t insert(std::size_t at, std::string_view s, std::uint64_t h) {
        texts_.push_back(s);
        slots_[at] = {h, static_cast<std::uint32_t>(texts_.size())};
        if (2 * texts_.size() > slots_.size()) grow();
        return static_cast<std::uint32_t>(texts_.size() - 1);
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& e : old) {
            if (e.code == 0) continue;
            std::size_t at = e.hash & mask;
            while (slots_[at].code != 0) at = (at + 1) & mask;
            slots_[at] = e;
        }
    }

    std::vector<Slot> slots_;
    std::vector<std::string_view> texts_;
    std::deque<std::string> owned_;  // JSON texts of value keys
};

// The text last looked up in a run of rows and its number: key columns
// often repeat a text over many rows (one station's hours).
struct LastText {
    std::string_view text;
    std::uint32_t code = TextCodes::none;
    bool set = false;
};

// Threads and parts of rows for the work of a large join.
constexpr std::size_t kJoinRowsPerPart = std::size_t{1} << 16;

std::size_t join_threads() { return pool::machine_threads(); }

std::size_t join_parts(std::size_t rows, std::size_t threads) {
    return std::clamp<std::size_t>(rows / kJoinRowsPerPart, 1, 4 * threads);
}

// First row of part k of `parts` parts of `rows` rows.
std::size_t part_start(std::size_t k, std::size_t parts, std::size_t rows) {
    return rows / parts * k + std::min(k, rows % parts);
}

// One key column of a join, read on either side as 64-bit words compared by
// value: numbers, times and booleans as they are (whole numbers against
// floats as floats); texts and JSON values are numbered ("coded" keys): the
// right side's texts once, then the left side's looked up.
class KeyColumn {
public:
    KeyColumn(const std::string& name, const Column& left, const Column& right) : side_{&left, &right} {
        const bool numeric = holds_numbers(left.dtype()) && holds_numbers(right.dtype());
        if (!numeric && left.dtype() != right.dtype()) {
            throw ValueError(fmt::format("cannot join on {}: {} keys on the left, {} keys on the right", py_repr(name),
                                         dtype_name(left.dtype()), dtype_name(right.dtype())));
        }
        if (numeric && left.dtype() != right.dtype()) {
            doubles_[0] = left.to_doubles();
            doubles_[1] = right.to_doubles();
            as_doubles_ = true;
        }
    }

    bool coded() const {
        return !as_doubles_ && (side_[0]->dtype() == DType::string || side_[0]->dtype() == DType::value);
    }
    // Distinct texts of the right side (coded keys, once numbered).
    std::size_t distinct() const { return codes_.size(); }

    // Numbers the right side's texts (coded keys): parts of its rows side by
    // side, each with numbers of its own, then the parts' texts numbered in
    // part order (so the numbers are those of one pass over the rows).
    void number_right(std::size_t threads) {
        if (!coded()) return;
        const std::size_t n = side_[1]->size();
        const std::size_t parts = join_parts(n, threads);
        memory::assign_large(right_codes_, n, TextCodes::none);
        parts_.resize(parts);
        pool::share_out(parts, threads, [&](std::size_t k) {
            number_rows(parts_[k], part_start(k, parts, n), part_start(k + 1, parts, n));
        });
        std::vector<std::vector<std::uint32_t>> renumber(parts);
        for (std::size_t k = 0; k < parts; ++k) {
            renumber[k].resize(parts_[k].size());
            for (std::uint32_t c = 0; c < renumber[k].size(); ++c) renumber[k][c] = codes_.add(parts_[k].text(c));
        }
        // The first part's numbers are already the joint ones.
        pool::share_out(parts - 1, threads, [&](std::size_t k) {
            const auto& to = renumber[k + 1];
            for (std::size_t r = part_start(k + 1, parts, n), end = part_start(k + 2, parts, n); r < end; ++r) {
                if (right_codes_[r] != TextCodes::none) right_codes_[r] = to[right_codes_[r]];
            }
        });
    }

    // The number of the text of right row i (coded keys, once numbered).
    std::uint32_t right_code(std::size_t i) const { return right_codes_[i]; }

    // The number of the text of left row i (coded keys, once the right side
    // is numbered); `none` when the cell is missing or the right side lacks
    // the text. Only reads: threads look up rows side by side, each with a
    // `last` of its own.
    std::uint32_t left_code(std::size_t i, LastText& last) const {
        const Column& c = *side_[0];
        if (c.dtype() == DType::string) {
            const auto& t = c.strings()[i];
            if (!t) return TextCodes::none;
            if (last.set && *t == last.text) return last.code;
            last = {*t, codes_.find(*t), true};
            return last.code;
        }
        if (c.is_missing(i)) return TextCodes::none;
        return codes_.find(c.values()[i].dump());
    }

    // The word of row `i` of a side (0 left, 1 right); false when the cell is
    // missing or (left side) a text the right side lacks: it matches nothing.
    bool word(int s, std::size_t i, std::uint64_t& w, LastText& last) const {
        if (coded()) {
            const std::uint32_t c = s == 1 ? right_codes_[i] : left_code(i, last);
            w = c;
            return c != TextCodes::none;
        }
        if (as_doubles_) {
            const double v = doubles_[s][i];
            w = double_word(v);
            return !std::isnan(v);
        }
        const Column& c = *side_[s];
        switch (c.dtype()) {
            case DType::float64: {
                const double v = c.floats()[i];
                w = double_word(v);
                return !std::isnan(v);
            }
            case DType::int64: w = static_cast<std::uint64_t>(c.ints()[i]); return true;
            case DType::boolean: w = c.bools()[i] ? 1 : 0; return true;
            case DType::timestamp: {
                const auto& t = c.times()[i];
                if (!t) return false;
                w = static_cast<std::uint64_t>(t->time_since_epoch().count());
                return true;
            }
            case DType::string:
            case DType::value: break;
        }
        return false;
    }

    // Fetches from memory what left_code(i) reads, ahead of its use: the
    // cells of texts `2 * distance` rows on, the characters of long texts
    // (kept apart from their cells) `distance` rows on.
    void fetch_left_ahead(std::size_t i, std::size_t distance) const { fetch_ahead(*side_[0], i, distance); }

private:
    static void fetch_ahead(const Column& c, std::size_t i, std::size_t distance) {
        if (c.dtype() != DType::string) return;
        const auto& v = c.strings();
        if (i + 2 * distance < v.size()) __builtin_prefetch(v.codes().data() + i + 2 * distance);
        if (i + distance < v.size()) {
            if (const auto& t = v[i + distance]) __builtin_prefetch(t->data());
        }
    }

    void number_rows(TextCodes& codes, std::size_t from, std::size_t to) {
        const Column& c = *side_[1];
        if (c.dtype() == DType::value) {
            const auto& v = c.values();
            for (std::size_t r = from; r < to; ++r) {
                if (!c.is_missing(r)) right_codes_[r] = codes.add_owned(v[r].dump());
            }
            return;
        }
        const auto& v = c.strings();
        LastText last;
        for (std::size_t r = from; r < to; ++r) {
            fetch_ahead(c, r, 8);
            const auto& t = v[r];
            if (!t) continue;
            if (!last.set || *t != last.text) last = {*t, codes.add(*t), true};
            right_codes_[r] = last.code;
        }
    }

    const Column* side_[2];
    bool as_doubles_ = false;
    std::vector<double> doubles_[2];
    std::vector<std::uint32_t> right_codes_;  // coded keys: the number of each right row's text
    std::vector<TextCodes> parts_;            // numbers of each part of the right rows (hold the kept texts)
    TextCodes codes_;                         // joint numbers
};

// The columns of a joined table, in order: the left table's (the keys at
// their places), then the right table's other columns; a non-key name found
// in both gets the suffixes.
struct JoinColumnPlace {
    std::string name;
    int side;               // 0 left, 1 right
    std::size_t index;      // column of that side
    bool key = false;
    std::size_t key_index = 0;  // position in `on`
};

std::vector<JoinColumnPlace> join_layout(const std::vector<std::string>& left, const std::vector<std::string>& right,
                                         const std::vector<std::string>& on,
                                         const std::pair<std::string, std::string>& suffixes) {
    auto key_at = [&](const std::string& n) {
        return static_cast<std::size_t>(std::find(on.begin(), on.end(), n) - on.begin());
    };
    auto has = [](const std::vector<std::string>& names, const std::string& n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    std::vector<JoinColumnPlace> out;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const std::string& n = left[i];
        if (const std::size_t k = key_at(n); k < on.size()) {
            out.push_back({n, 0, i, true, k});
        } else {
            out.push_back({has(right, n) ? n + suffixes.first : n, 0, i});
        }
    }
    for (std::size_t i = 0; i < right.size(); ++i) {
        const std::string& n = right[i];
        if (key_at(n) < on.size()) continue;
        out.push_back({has(left, n) ? n + suffixes.second : n, 1, i});
    }
    return out;
}

// Rows of `left` and `right` paired for an inner or left join: for each row
// of the left table in order, every matching row of the right table in its
// order (left joins: npos on the right for a row without a match).
//
// The right table's distinct keys are groups. Coded keys with few distinct
// texts between them (a station and a time) index a table of every
// combination of their numbers directly. Other keys go through an
// open-addressing table whose slots hold the group's number and some bits of
// its hash; each group keeps its first row and key words side by side. Rows
// are looked up in blocks: the slots of a whole block are fetched from
// memory first, then the groups they name, so that the fetches overlap. The
// left rows are looked up in parts side by side (the tables only read), each
// part's pairs then put in order.
void hash_join_rows(const Table& left, const Table& right, const std::vector<std::string>& on, bool keep_left,
                    std::vector<std::size_t>& li, std::vector<std::size_t>& ri) {
    const std::size_t nl = left.num_rows(), nr = right.num_rows(), nk = on.size();
    std::deque<KeyColumn> keys;
    for (const auto& k : on) keys.emplace_back(k, left[k], right[k]);
    constexpr std::uint32_t no_group = std::numeric_limits<std::uint32_t>::max();
    if (nr >= no_group) throw ValueError("a join table has too many rows");
    const std::size_t threads = join_threads();
    for (auto& k : keys) k.number_right(threads);

    // Coded keys whose combinations are not many more than the right rows:
    // one cell per combination, indexed by the keys' numbers (the last key's
    // number varies fastest).
    bool direct = true;
    std::size_t cells = 1;
    std::vector<std::size_t> place(nk);
    for (std::size_t k = nk; k-- > 0;) {
        const std::size_t d = keys[k].distinct();
        if (!keys[k].coded() || (d > 0 && cells > (2 * nr + 4096) / d)) {
            direct = false;
            break;
        }
        place[k] = cells;
        cells *= d;
    }
    // The cell of a row's keys; npos when a key is missing (or, left side,
    // has a text the right side lacks).
    auto cell_index = [&](int side, std::size_t i, LastText* last) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < nk; ++k) {
            const std::uint32_t c = side == 1 ? keys[k].right_code(i) : keys[k].left_code(i, last[k]);
            if (c == TextCodes::none) return npos;
            at += c * place[k];
        }
        return at;
    };

    std::size_t capacity = 16;
    if (!direct) {
        while (capacity < nr + nr / 3 + 1) capacity *= 2;
    }
    const std::size_t mask = capacity - 1;
    std::vector<std::uint32_t> cell;   // direct: first right row + 1 of each combination; 0: none
    std::vector<std::uint64_t> slots;  // (hash >> 32) << 32 | (group + 1); 0: empty
    constexpr std::uint64_t low = 0xffffffffULL;
    auto tag_of = [](std::uint64_t hash_or_slot) { return hash_or_slot & ~low; };  // the upper 32 bits
    auto group_in = [](std::uint64_t slot) { return static_cast<std::size_t>((slot & low) - 1); };
    const std::size_t stride = nk + 1;
    std::vector<std::uint64_t> groups;  // per group: first right row, then the key words
    std::vector<std::uint32_t> group_of;
    if (direct) {
        memory::assign_large(cell, cells, std::uint32_t{0});
    } else {
        memory::assign_large(slots, capacity, std::uint64_t{0});
        memory::reserve_large(groups, stride * nr);
        memory::assign_large(group_of, nr, no_group);
    }
    bool repeated = false;

    // Key words and hashes (or cells) of a block of rows of one side.
    constexpr std::size_t block = 256;
    struct Block {
        explicit Block(std::size_t nk) : words(block * nk), hash(block), at(block), present(block), last(nk) {}
        std::vector<std::uint64_t> words, hash;
        std::vector<std::size_t> at;
        std::vector<std::uint8_t> present;
        std::vector<LastText> last;
    };
    auto read_block = [&](Block& blk, int side, std::size_t from, std::size_t count) {
        for (std::size_t b = 0; b < count; ++b) {
            if (side == 0) {
                for (std::size_t k = 0; k < nk; ++k) keys[k].fetch_left_ahead(from + b, 8);
            }
            if (direct) {
                const std::size_t at = cell_index(side, from + b, blk.last.data());
                blk.at[b] = at;
                blk.present[b] = at != npos;
                if (at != npos) __builtin_prefetch(&cell[at]);
                continue;
            }
            std::uint64_t h = 0;
            bool ok = true;
            for (std::size_t k = 0; k < nk && ok; ++k) {
                std::uint64_t& w = blk.words[b * nk + k];
                ok = keys[k].word(side, from + b, w, blk.last[k]);
                h = mix64(h ^ w);
            }
            blk.present[b] = ok;
            blk.hash[b] = h;
            if (ok) __builtin_prefetch(&slots[h & mask]);
        }
    };
    auto same_keys = [&](const Block& blk, std::size_t b, std::size_t g) {
        const std::uint64_t* gk = &groups[g * stride + 1];
        for (std::size_t k = 0; k < nk; ++k) {
            if (gk[k] != blk.words[b * nk + k]) return false;
        }
        return true;
    };

    {
        Block blk(nk);
        for (std::size_t from = 0; from < nr; from += block) {
            const std::size_t count = std::min(block, nr - from);
            read_block(blk, 1, from, count);
            for (std::size_t b = 0; b < count; ++b) {
                if (!blk.present[b]) continue;
                if (direct) {
                    std::uint32_t& c = cell[blk.at[b]];
                    if (c == 0) {
                        c = static_cast<std::uint32_t>(from + b + 1);
                    } else {
                        repeated = true;
                    }
                    continue;
                }
                const std::uint64_t tag = tag_of(blk.hash[b]);
                std::size_t at = blk.hash[b] & mask;
                for (;; at = (at + 1) & mask) {
                    const std::uint64_t s = slots[at];
                    if (s == 0) {
                        const std::size_t g = groups.size() / stride;
                        slots[at] = tag | (g + 1);
                        groups.push_back(from + b);
                        groups.insert(groups.end(), blk.words.begin() + static_cast<std::ptrdiff_t>(b * nk),
                                      blk.words.begin() + static_cast<std::ptrdiff_t>((b + 1) * nk));
                        group_of[from + b] = static_cast<std::uint32_t>(g);
                        break;
                    }
                    const std::size_t g = group_in(s);
                    if (tag_of(s) == tag && same_keys(blk, b, g)) {
                        group_of[from + b] = static_cast<std::uint32_t>(g);
                        repeated = true;
                        break;
                    }
                }
            }
        }
    }

    // With repeated keys, the right rows of each group in row order.
    const std::size_t ng = direct ? cells : groups.size() / stride;
    auto group_of_row = [&](std::size_t r) {
        if (direct) return cell_index(1, r, nullptr);
        return group_of[r] == no_group ? npos : static_cast<std::size_t>(group_of[r]);
    };
    std::vector<std::size_t> start, rows;
    if (repeated) {
        memory::assign_large(start, ng + 1, std::size_t{0});
        for (std::size_t r = 0; r < nr; ++r) {
            if (const std::size_t g = group_of_row(r); g != npos) ++start[g + 1];
        }
        for (std::size_t g = 0; g < ng; ++g) start[g + 1] += start[g];
        memory::assign_large(rows, start[ng], std::size_t{0});
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t r = 0; r < nr; ++r) {
            if (const std::size_t g = group_of_row(r); g != npos) rows[fill[g]++] = r;
        }
    }
    group_of = {};

    // Left rows from..to looked up, each pair handed to put(l, r).
    auto look_up = [&](std::size_t from, std::size_t to, auto&& put) {
        Block blk(nk);
        for (std::size_t s = from; s < to; s += block) {
            const std::size_t count = std::min(block, to - s);
            read_block(blk, 0, s, count);
            if (!direct) {
                // The first slot of the right tag for each row, and its group fetched.
                for (std::size_t b = 0; b < count; ++b) {
                    if (!blk.present[b]) continue;
                    const std::uint64_t tag = tag_of(blk.hash[b]);
                    std::size_t a = blk.hash[b] & mask;
                    while (slots[a] != 0 && tag_of(slots[a]) != tag) a = (a + 1) & mask;
                    blk.at[b] = a;
                    if (slots[a] != 0) __builtin_prefetch(&groups[group_in(slots[a]) * stride]);
                }
            }
            for (std::size_t b = 0; b < count; ++b) {
                const std::size_t l = s + b;
                std::size_t g = npos, first = npos;
                if (blk.present[b] && direct) {
                    if (cell[blk.at[b]] != 0) g = blk.at[b], first = cell[g] - 1;
                } else if (blk.present[b]) {
                    const std::uint64_t tag = tag_of(blk.hash[b]);
                    for (std::size_t a = blk.at[b]; slots[a] != 0; a = (a + 1) & mask) {
                        const std::uint64_t sl = slots[a];
                        if (tag_of(sl) == tag && same_keys(blk, b, group_in(sl))) {
                            g = group_in(sl);
                            first = groups[g * stride];
                            break;
                        }
                    }
                }
                if (g == npos) {
                    if (keep_left) put(l, npos);
                } else if (!repeated) {
                    put(l, first);
                } else {
                    for (std::size_t k = start[g]; k < start[g + 1]; ++k) put(l, rows[k]);
                }
            }
        }
    };

    const std::size_t parts = join_parts(nl, threads);
    li.clear();
    ri.clear();
    if (!repeated) {
        // At most one pair per left row: each part fills its own rows' places,
        // then the parts are moved together.
        memory::assign_large(li, nl, std::size_t{0});
        memory::assign_large(ri, nl, std::size_t{0});
        std::vector<std::size_t> filled(parts);
        pool::share_out(parts, threads, [&](std::size_t k) {
            const std::size_t from = part_start(k, parts, nl);
            std::size_t at = from;
            look_up(from, part_start(k + 1, parts, nl),
                    [&](std::size_t l, std::size_t r) { li[at] = l, ri[at] = r, ++at; });
            filled[k] = at - from;
        });
        std::size_t n = 0;
        for (std::size_t k = 0; k < parts; ++k) {
            const std::size_t from = part_start(k, parts, nl);
            if (n != from) {
                std::memmove(li.data() + n, li.data() + from, filled[k] * sizeof(std::size_t));
                std::memmove(ri.data() + n, ri.data() + from, filled[k] * sizeof(std::size_t));
            }
            n += filled[k];
        }
        li.resize(n);
        ri.resize(n);
        return;
    }
    std::vector<std::vector<std::size_t>> part_l(parts), part_r(parts);
    pool::share_out(parts, threads, [&](std::size_t k) {
        look_up(part_start(k, parts, nl), part_start(k + 1, parts, nl),
                [&](std::size_t l, std::size_t r) { part_l[k].push_back(l), part_r[k].push_back(r); });
    });
    std::size_t n = 0;
    for (const auto& p : part_l) n += p.size();
    memory::reserve_large(li, n);
    memory::reserve_large(ri, n);
    for (std::size_t k = 0; k < parts; ++k) {
        li.insert(li.end(), part_l[k].begin(), part_l[k].end());
        ri.insert(ri.end(), part_r[k].begin(), part_r[k].end());
        part_l[k] = {};
        part_r[k] = {};
    }
}

}  // namespace

Table Table::merge(const Table& right, const std::vector<std::string>& on, Join how,
                   const std::pair<std::string, std::string>& suffixes) const {
    if (on.empty()) throw ValueError("a join needs at least one key column");
    const std::size_t nl = rows_, nr = right.rows_;

    std::vector<std::size_t> li, ri;
    // Keys of both tables together (outer joins: for the sorted key order
    // and the key columns of the result).
    std::vector<Column> joint;
    if (how != Join::outer) {
        hash_join_rows(*this, right, on, how == Join::left, li, ri);
    } else {
        for (const auto& k : on) {
            const Column& a = (*this)[k];
            const Column& b = right[k];
            const bool numeric = holds_numbers(a.dtype()) && holds_numbers(b.dtype());
            if (!numeric && a.dtype() != b.dtype()) {
                throw ValueError(fmt::format("cannot join on {}: {} keys on the left, {} keys on the right",
                                             py_repr(k), dtype_name(a.dtype()), dtype_name(b.dtype())));
            }
            if (numeric && a.dtype() != b.dtype()) {
                std::vector<double> both = a.to_doubles();
                const std::vector<double> rb = b.to_doubles();
                both.insert(both.end(), rb.begin(), rb.end());
                joint.emplace_back(std::move(both));
            } else {
                joint.push_back(Column::concat({&a, &b}));
            }
        }
        std::vector<const Column*> jp;
        for (const auto& c : joint) jp.push_back(&c);
        const Codes codes = key_codes(jp, true, false);
        Codes lc, rc;
        lc.code.assign(codes.code.begin(), codes.code.begin() + static_cast<std::ptrdiff_t>(nl));
        rc.code.assign(codes.code.begin() + static_cast<std::ptrdiff_t>(nl), codes.code.end());
        lc.count = rc.count = codes.count;
        const auto left_rows = rows_by_code(lc);
        const auto right_rows = rows_by_code(rc);
        for (std::size_t k = 0; k < left_rows.size(); ++k) {
            const auto& L = left_rows[k];
            const auto& R = right_rows[k];
            if (L.empty()) {
                for (std::size_t r : R) li.push_back(npos), ri.push_back(r);
            } else if (R.empty()) {
                for (std::size_t l : L) li.push_back(l), ri.push_back(npos);
            } else {
                for (std::size_t l : L) {
                    for (std::size_t r : R) li.push_back(l), ri.push_back(r);
                }
            }
        }
        for (std::size_t l = 0; l < nl; ++l) {
            if (lc.code[l] < 0) li.push_back(l), ri.push_back(npos);
        }
        for (std::size_t r = 0; r < nr; ++r) {
            if (rc.code[r] < 0) li.push_back(npos), ri.push_back(r);
        }
    }

    Table out;
    out.rows_ = li.size();
    for (const auto& c : join_layout(names_, right.names_, on, suffixes)) {
        const bool left_side = c.side == 0;
        if (c.key && how == Join::outer) {
            // The key of either side, from the keys of both tables together.
            std::vector<std::size_t> at(li.size());
            for (std::size_t r = 0; r < li.size(); ++r) at[r] = li[r] != npos ? li[r] : nl + ri[r];
            out.insert(out.num_columns(), c.name, joint[c.key_index].take(at));
        } else {
            out.insert(out.num_columns(), c.name, (left_side ? cols_ : right.cols_)[c.index].take(left_side ? li : ri));
        }
    }
    return out;
}

void Table::merge_to_csv(const Table& right, const std::vector<std::string>& on, Join how,
                         const std::pair<std::string, std::string>& suffixes, const std::filesystem::path& path,
                         const to_csv_args& args) const {
    if (how == Join::outer) {
        merge(right, on, how, suffixes).to_csv(path, args);
        return;
    }
    if (on.empty()) throw ValueError("a join needs at least one key column");
    std::vector<std::size_t> li, ri;
    hash_join_rows(*this, right, on, how == Join::left, li, ri);
    const auto layout = join_layout(names_, right.names_, on, suffixes);
    std::vector<detail::CsvColumn> cols;
    for (const auto& c : layout) {
        const bool left_side = c.side == 0;
        cols.push_back({c.name, &(left_side ? cols_ : right.cols_)[c.index], left_side ? &li : &ri});
    }
    detail::write_csv_columns(path, cols, li.size(), args);
}

}  // namespace zem
