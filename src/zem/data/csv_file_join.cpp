// The inner join of two CSV files a station at a time (csv_file_join.hpp):
// the first reading of each file, the right file's regions in a temporary
// file, and the joined lines.
#include "zem/data/csv_file_join.hpp"

#include <algorithm>
#include <cstring>
#include <future>
#include <string_view>
#include <unordered_set>

#include "zem/base/atomic_file.hpp"
#include "zem/base/pool.hpp"
#include "zem/data/table_internal.hpp"

namespace zem {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);


// Left rows read at a time.
constexpr std::size_t kPieceRows = std::size_t{1} << 13;
// Bytes of right rows gathered before they go to their regions.
constexpr std::size_t kCopyBytes = std::size_t{4} << 20;
// Bytes of joined lines gathered before they are written.
constexpr std::size_t kWriteBytes = std::size_t{4} << 20;

std::size_t column_of(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? npos : static_cast<std::size_t>(it - names.begin());
}

std::string_view field_at(const std::vector<std::string_view>& fields, std::size_t i) {
    return i < fields.size() ? fields[i] : std::string_view();
}

// Key columns the joined file pairs as the whole tables' join pairs them
// when their cells' texts are equal: texts, and whole numbers (written
// without a fraction); both sides of one type.
bool keys_pair_by_text(DType left, DType right) {
    return left == right && (left == DType::string || left == DType::int64);
}

// The types read_csv gives a file's columns: `inferred`, but text for the
// columns named in `texts` (read_csv_args::texts).
std::vector<DType> with_texts(std::vector<DType> inferred, const std::vector<std::string>& names,
                              const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
        const std::size_t c = column_of(names, t);
        if (c != npos) inferred[c] = DType::string;
    }
    return inferred;
}

// A right row in its region: the number of its fields, then each field's
// length and bytes.
void append_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

std::uint32_t read_u32(const char*& p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

std::size_t encoded_size(const std::vector<std::string_view>& fields) {
    std::size_t n = 4;
    for (const auto f : fields) n += 4 + f.size();
    return n;
}

void encode(std::string& out, const std::vector<std::string_view>& fields) {
    append_u32(out, static_cast<std::uint32_t>(fields.size()));
    for (const auto f : fields) {
        append_u32(out, static_cast<std::uint32_t>(f.size()));
        out.append(f);
    }
}

// The texts the joined file writes for the given cells of one column of
// type `type` (each cell as its file holds it).
std::vector<std::string> written_texts(const std::string& name, DType type, const std::vector<std::string>& cells,
                                       const std::vector<std::string>& texts, const to_csv_args& args) {
    detail::CsvTypedRecords typed({name}, {type}, texts);
    std::vector<std::string_view> fields(1);
    for (const auto& c : cells) {
        fields[0] = c;
        typed.add(fields, 0);
    }
    const Table t = typed.take();
    detail::CsvCellTexts written(t, args);
    std::vector<std::string> out(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) written.append(out[i], 0, i);
    return out;
}

// The rows of one first key of the right file: for each row, the texts of
// its other keys, and its cells after the keys as the joined line ends
// with them; rows of the same keys chained in file order.
class RightRows {
public:
    // Hands `take` the tail of each row of `keys` (the other keys' texts,
    // each with its length before it), in file order.
    template <class Take>
    void for_each_match(const std::string& keys, Take&& take) const {
        const auto it = first_.find(keys);
        if (it == first_.end()) return;
        for (std::uint32_t r = it->second.first; r != kNone; r = next_[r]) take(tail(r));
    }

    void clear() {
        first_.clear();
        next_.clear();
        at_.clear();
        tails_.clear();
    }

    // Adds the next row: its other keys' texts and its tail.
    void add(std::string keys, std::string_view tail) {
        const auto r = static_cast<std::uint32_t>(next_.size());
        next_.push_back(kNone);
        at_.push_back(tails_.size());
        tails_.append(tail);
        const auto [it, added] = first_.try_emplace(std::move(keys), Chain{r, r});
        if (!added) {
            next_[it->second.last] = r;
            it->second.last = r;
        }
    }
    void finish() { at_.push_back(tails_.size()); }

private:
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    struct Chain {
        std::uint32_t first, last;
    };
    std::string_view tail(std::uint32_t r) const { return {tails_.data() + at_[r], at_[r + 1] - at_[r]}; }

    std::unordered_map<std::string, Chain> first_;
    std::vector<std::uint32_t> next_;
    std::vector<std::size_t> at_;
    std::string tails_;
};

// The other keys' texts of a row, each with its length before it, so that
// different texts never give the same key; false when a key cell is
// missing (a missing key pairs with nothing).
bool other_keys(detail::CsvCellTexts& texts, const std::vector<std::size_t>& columns, std::size_t row,
                std::string& out, std::string& cell) {
    out.clear();
    for (const std::size_t c : columns) {
        cell.clear();
        texts.append(cell, c, row);
        if (cell.empty()) return false;
        append_u32(out, static_cast<std::uint32_t>(cell.size()));
        out += cell;
    }
    return true;
}

}  // namespace

CsvJoinLeft::CsvJoinLeft(std::filesystem::path path, std::string first_key, const std::vector<std::string>& texts)
    : path_(std::move(path)), first_key_(std::move(first_key)), texts_(texts) {
    detail::CsvFileRecords records(path_, {}, /*preamble=*/true);
    names_ = records.names();
    detail::CsvColumnTypes types(names_);
    const std::size_t key = column_of(names_, first_key_);
    std::unordered_set<std::string> seen;
    std::string last;
    std::size_t runs = 0;
    std::vector<std::string_view> fields;
    while (records.next(fields)) {
        types.add(fields, records.line());
        if (key == npos) continue;
        const std::string_view k = field_at(fields, key);
        if (runs == 0 || k != last) {
            ++runs;
            last.assign(k);
            seen.insert(last);
        }
    }
    types_ = with_texts(types.types(), names_, texts);
    // Rows in runs of their key: a run read ahead of its right rows each
    // time. A key met in a few runs costs a few readings of its region.
    grouped_ = key != npos && runs <= 2 * seen.size() + 16;
}

CsvJoinRight::CsvJoinRight(std::filesystem::path path, std::string first_key, const std::filesystem::path& scratch,
                           const std::vector<std::string>& texts)
    : first_key_(std::move(first_key)), texts_(texts) {
    std::unordered_map<std::string, std::uint64_t> bytes;  // by the first key as the file holds it
    std::vector<std::string_view> fields;
    std::size_t key = npos;
    {
        detail::CsvFileRecords records(path, {}, /*preamble=*/true);
        names_ = records.names();
        key = column_of(names_, first_key_);
        detail::CsvColumnTypes types(names_);
        std::string last;
        std::uint64_t* last_bytes = nullptr;
        while (records.next(fields)) {
            types.add(fields, records.line());
            if (key == npos) continue;
            const std::string_view k = field_at(fields, key);
            if (!last_bytes || k != last) {
                last.assign(k);
                last_bytes = &bytes[last];
            }
            *last_bytes += encoded_size(fields);
        }
        types_ = with_texts(types.types(), names_, texts);
    }
    if (key == npos || (types_[key] != DType::string && types_[key] != DType::int64)) return;

    // The regions, by the first key as the joined file writes it ("007"
    // and "7" of a column of whole numbers are one key); a missing key
    // pairs with nothing and is not copied.
    std::vector<std::string> held;
    held.reserve(bytes.size());
    for (const auto& [k, n] : bytes) held.push_back(k);
    const std::vector<std::string> written = written_texts(first_key_, types_[key], held, texts_, {});
    std::unordered_map<std::string, std::size_t> region_of;  // by the first key as the file holds it
    std::vector<Region*> regions;
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (written[i].empty()) continue;
        Region& r = regions_[written[i]];
        r.size += bytes[held[i]];
        region_of[held[i]] = i;
    }
    for (auto& [k, r] : regions_) {
        r.offset = end;
        end += r.size;
    }
    bytes.clear();
    // Each region filled from its start.
    std::unordered_map<std::string, std::uint64_t> cursor;
    for (const auto& [k, r] : regions_) cursor[k] = r.offset;
    std::vector<std::uint64_t*> cursor_of(held.size(), nullptr);
    for (const auto& [h, i] : region_of) cursor_of[i] = &cursor[written[i]];

    file_ = std::make_unique<ScratchFile>(scratch, "CSV join");
    // Rows gathered per region, then each region's share written at its cursor.
    std::unordered_map<std::uint64_t*, std::string> gathered;
    std::size_t gathered_bytes = 0;
    auto flush = [&] {
        for (auto& [at, text] : gathered) {
            if (text.empty()) continue;
            file_->write_at(text.data(), text.size(), *at);
            *at += text.size();
            text.clear();
        }
        gathered_bytes = 0;
    };
    detail::CsvFileRecords records(path, {}, /*preamble=*/true);
    std::string last;
    std::string* last_text = nullptr;
    bool last_set = false;
    while (records.next(fields)) {
        const std::string_view k = field_at(fields, key);
        if (!last_set || k != last) {
            last.assign(k);
            last_set = true;
            const auto it = region_of.find(last);
            last_text = it == region_of.end() ? nullptr : &gathered[cursor_of[it->second]];
        }
        if (!last_text) continue;
        encode(*last_text, fields);
        gathered_bytes += encoded_size(fields);
        if (gathered_bytes >= kCopyBytes) flush();
    }
    flush();
}

CsvJoinRight::~CsvJoinRight() = default;

namespace {

// One joined file being written: its right file, the right rows of the
// first key last met on the left, and its lines gathered.
struct Joined {
    Joined(const CsvJoinRight& r, const std::filesystem::path& path, const to_csv_args& a)
        : right(&r), args(a), file(path) {}
    const CsvJoinRight* right;
    to_csv_args args;
    AtomicFile file;
    std::vector<std::size_t> other_keys, rest;  // the right's other key columns; its columns after the keys
    RightRows rows;
    std::string loaded;
    bool any_loaded = false;
    bool alive = true;
    std::string out;
};

}  // namespace

std::vector<bool> merge_csv_files(const CsvJoinLeft& left, const std::vector<CsvJoinOutput>& outputs,
                                  const std::vector<std::string>& on,
                                  const std::pair<std::string, std::string>& suffixes, const to_csv_args& args) {
    std::vector<bool> made(outputs.size(), false);
    if (on.empty() || on.front() != left.first_key_ || !left.grouped_) return made;
    std::vector<std::size_t> left_keys;
    for (const auto& k : on) {
        const std::size_t l = column_of(left.names_, k);
        if (l == npos) return made;
        left_keys.push_back(l);
    }
    const std::vector<std::size_t> left_other(left_keys.begin() + 1, left_keys.end());

    std::vector<std::unique_ptr<Joined>> joined(outputs.size());
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        const CsvJoinRight& right = *outputs[o].right;
        if (on.front() != right.first_key_ || !right.file_) continue;
        std::vector<std::size_t> right_keys;
        bool pairs = true;
        for (std::size_t k = 0; k < on.size() && pairs; ++k) {
            const std::size_t r = column_of(right.names_, on[k]);
            pairs = r != npos && keys_pair_by_text(left.types_[left_keys[k]], right.types_[r]);
            right_keys.push_back(r);
        }
        if (!pairs) continue;
        std::vector<std::size_t> rest;
        for (std::size_t c = 0; c < right.names_.size(); ++c) {
            if (std::find(right_keys.begin(), right_keys.end(), c) == right_keys.end()) rest.push_back(c);
        }
        if (left.names_.size() + rest.size() < 2) continue;  // a file of one column is written otherwise
        to_csv_args a = args;
        a.preamble = outputs[o].preamble;
        // The header, as the join of the tables without rows writes it.
        std::vector<std::pair<std::string, Column>> lc, rc;
        for (std::size_t c = 0; c < left.names_.size(); ++c) {
            lc.emplace_back(left.names_[c], Column::missing(left.types_[c], 0));
        }
        for (std::size_t c = 0; c < right.names_.size(); ++c) {
            rc.emplace_back(right.names_[c], Column::missing(right.types_[c], 0));
        }
        const std::string header = Table(std::move(lc)).merge(Table(std::move(rc)), on, Join::inner, suffixes).to_csv(a);
        auto j = std::make_unique<Joined>(right, outputs[o].path, a);
        j->file.write(header);
        j->other_keys.assign(right_keys.begin() + 1, right_keys.end());
        j->rest = std::move(rest);
        joined[o] = std::move(j);
    }
    const auto any_alive = [&] {
        return std::any_of(joined.begin(), joined.end(), [](const auto& j) { return j && j->alive; });
    };
    if (!any_alive()) return made;

    std::string region, keys, right_keys, cell, tail, line;
    std::vector<std::string_view> region_fields;
    // The right rows of `key` of one joined file; false when its cells may
    // read otherwise in the whole file.
    auto load = [&](Joined& j, const std::string& key) {
        const CsvJoinRight& right = *j.right;
        j.rows.clear();
        j.loaded = key;
        j.any_loaded = true;
        const auto it = right.regions_.find(key);
        if (it == right.regions_.end()) return true;
        region.resize(it->second.size);
        right.file_->read_at(region.data(), region.size(), it->second.offset);
        detail::CsvTypedRecords typed(right.names_, right.types_, right.texts_);
        for (const char* p = region.data(); p < region.data() + region.size();) {
            const std::uint32_t n = read_u32(p);
            region_fields.resize(n);
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint32_t len = read_u32(p);
                region_fields[i] = {p, len};
                p += len;
            }
            typed.add(region_fields, 0);
        }
        const Table t = typed.take();
        if (!typed.same_as_whole_file()) return false;
        detail::CsvCellTexts texts(t, j.args), key_texts(t, {});
        for (std::size_t r = 0; r < t.num_rows(); ++r) {
            if (!other_keys(key_texts, j.other_keys, r, right_keys, cell)) continue;
            tail.clear();
            for (const std::size_t c : j.rest) {
                tail += j.args.sep;
                texts.append(tail, c, r);
            }
            j.rows.add(right_keys, tail);
        }
        j.rows.finish();
        return true;
    };

    detail::CsvFileRecords records(left.path_, {}, /*preamble=*/true);
    if (records.names() != left.names_) return made;  // the file changed since it was prepared
    detail::CsvTypedRecords left_typed(left.names_, left.types_, left.texts_);
    std::string first;
    // The lines of a piece of left rows, in each joined file.
    auto join_piece = [&](const Table& t) {
        detail::CsvCellTexts key_texts(t, {});
        std::vector<std::unique_ptr<detail::CsvCellTexts>> texts(joined.size());
        for (std::size_t o = 0; o < joined.size(); ++o) {
            if (joined[o] && joined[o]->alive) texts[o] = std::make_unique<detail::CsvCellTexts>(t, joined[o]->args);
        }
        for (std::size_t r = 0; r < t.num_rows(); ++r) {
            first.clear();
            key_texts.append(first, left_keys.front(), r);
            if (first.empty() || !other_keys(key_texts, left_other, r, keys, cell)) continue;
            for (std::size_t o = 0; o < joined.size(); ++o) {
                Joined* j = joined[o].get();
                if (!j || !j->alive) continue;
                if ((!j->any_loaded || first != j->loaded) && !load(*j, first)) {
                    j->alive = false;
                    j->file.discard();
                    continue;
                }
                bool made_line = false;
                j->rows.for_each_match(keys, [&](std::string_view right_tail) {
                    if (!made_line) {
                        line.clear();
                        for (std::size_t c = 0; c < left.names_.size(); ++c) {
                            if (c) line += j->args.sep;
                            texts[o]->append(line, c, r);
                        }
                        made_line = true;
                    }
                    j->out += line;
                    j->out += right_tail;
                    j->out += j->args.line_end;
                });
                if (j->out.size() >= kWriteBytes) {
                    j->file.write(j->out);
                    j->out.clear();
                }
            }
        }
    };
    // The pieces of the left file are read on another thread, each while
    // the one before is joined (on this thread under a thread cap of 1).
    struct Piece {
        Table table;
        bool same = true;  // as read_csv reads the whole file
        bool last = false;
    };
    std::vector<std::string_view> left_fields;
    auto read_piece = [&] {
        Piece p;
        std::size_t n = 0;
        for (; n < kPieceRows && records.next(left_fields); ++n) left_typed.add(left_fields, records.line());
        p.last = n < kPieceRows;
        p.table = left_typed.take();
        p.same = left_typed.same_as_whole_file();
        return p;
    };
    std::future<Piece> next;  // waited for before the reader goes
    auto ask_next = [&] {
        if (pool::thread_cap() != 1) {
            try {
                next = std::async(std::launch::async, read_piece);
                return;
            } catch (const std::system_error&) {
                // no thread to be had: read when needed
            }
        }
        next = std::async(std::launch::deferred, read_piece);
    };
    ask_next();
    for (;;) {
        const Piece p = next.get();
        if (!p.same || !any_alive()) return made;
        if (!p.last) ask_next();
        join_piece(p.table);
        if (p.last) break;
    }
    for (std::size_t o = 0; o < joined.size(); ++o) {
        Joined* j = joined[o].get();
        if (!j || !j->alive) continue;
        j->file.write(j->out);
        j->file.commit();
        made[o] = true;
    }
    return made;
}

bool merge_csv_files(const CsvJoinLeft& left, const CsvJoinRight& right, const std::vector<std::string>& on,
                     const std::pair<std::string, std::string>& suffixes, const std::filesystem::path& path,
                     const to_csv_args& args) {
    return merge_csv_files(left, {{.right = &right, .path = path, .preamble = std::string(args.preamble)}}, on,
                           suffixes, args)
        .front();
}

}  // namespace zem
