#include "zem/data/texts.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "zem/base/errors.hpp"

namespace zem {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

// ---- the dictionary ---------------------------------------------------------

// (Re)builds the index of the texts: a power-of-two table less than half
// full, so that intern() rebuilds it again only once texts are added.
void Texts::Dictionary::index() {
    std::size_t n = 16;
    while (n <= 2 * texts.size()) n *= 2;
    slots.assign(n, 0);
    const std::size_t mask = n - 1;
    for (code_type c = 1; c < texts.size(); ++c) {
        std::size_t s = hash_of(*texts[c]) & mask;
        while (slots[s] != 0) s = (s + 1) & mask;
        slots[s] = c;
    }
}

Texts::code_type Texts::Dictionary::intern(std::string_view text) {
    if (2 * texts.size() >= slots.size()) index();
    const std::size_t mask = slots.size() - 1;
    std::size_t s = hash_of(text) & mask;
    while (const code_type c = slots[s]) {
        if (*texts[c] == text) return c;
        s = (s + 1) & mask;
    }
    if (texts.size() > std::numeric_limits<code_type>::max()) {
        throw ValueError("a text column holds more distinct texts than it can number");
    }
    const auto c = static_cast<code_type>(texts.size());
    texts.emplace_back(std::in_place, text);
    slots[s] = c;
    return c;
}

Texts::Dictionary& Texts::own() {
    if (!dict_) {
        dict_ = std::make_shared<Dictionary>();  // moved from: empty
    } else if (dict_.use_count() != 1) {
        // Another column reads the shared one: this column gets a copy (the
        // index is rebuilt when a text is added).
        auto copy = std::make_shared<Dictionary>();
        copy->texts = dict_->texts;
        dict_ = std::move(copy);
    } else {
        // Pairs with the release of the last other owner's count, so that
        // its reads of the texts happen before these writes.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *dict_;
}

Texts::code_type Texts::code_for(std::string_view text) {
    // The texts of a column mostly come in runs: the last cell's number is
    // tried first.
    if (!codes_.empty() && dict_) {
        const code_type last = codes_.back();
        if (last != 0 && *dict_->texts[last] == text) return last;
    }
    return own().intern(text);
}

// ---- the column ---------------------------------------------------------------

Texts::Texts() : dict_(std::make_shared<Dictionary>()) {}

Texts::Texts(std::size_t n) : dict_(std::make_shared<Dictionary>()), codes_(n, 0) {}

Texts::Texts(const std::vector<value_type>& cells) : Texts() {
    codes_.reserve(cells.size());
    for (const auto& c : cells) push_back(c);
}

Texts::Texts(std::vector<value_type>&& cells) : Texts() {
    codes_.reserve(cells.size());
    for (auto& c : cells) {
        push_back(c);
        c.reset();
    }
}

Texts::Texts(std::initializer_list<value_type> cells) : Texts() {
    codes_.reserve(cells.size());
    for (const auto& c : cells) push_back(c);
}

const Texts::value_type& Texts::at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range(fmt::format("text cell {} of {}", i, size()));
    return (*this)[i];
}

void Texts::push_back(const value_type& cell) {
    if (cell) {
        push_back(std::string_view(*cell));
    } else {
        push_missing();
    }
}

void Texts::set(std::size_t i, const value_type& cell) {
    codes_.at(i) = cell ? own().intern(*cell) : 0;
}

Texts::Texts(std::shared_ptr<Dictionary> dict) : dict_(std::move(dict)) {}

Texts Texts::take(std::span<const std::size_t> rows) const {
    Texts out(dict_ ? dict_ : std::make_shared<Dictionary>());
    out.codes_.resize(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) out.codes_[k] = rows[k] == npos ? 0 : codes_[rows[k]];
    return out;
}

Texts Texts::concat(const std::vector<const Texts*>& parts) {
    Texts out;
    std::size_t total = 0;
    for (const Texts* p : parts) total += p->size();
    out.codes_.reserve(total);
    // Parts numbered alike (cut from one column) keep their numbers; the
    // first part's numbering is taken over whole (a copy of it made for
    // new texts keeps the numbers), the others' texts are numbered anew,
    // each distinct text looked up once.
    const Texts* first = nullptr;
    for (const Texts* p : parts) {
        if (!p->empty()) {
            first = p;
            break;
        }
    }
    if (!first) return out;
    out.dict_ = first->dict_;
    for (const Texts* p : parts) {
        if (p->empty()) continue;
        if (p->dict_ == first->dict_) {
            out.codes_.insert(out.codes_.end(), p->codes_.begin(), p->codes_.end());
            continue;
        }
        std::vector<code_type> renumber(p->distinct(), std::numeric_limits<code_type>::max());
        renumber[0] = 0;
        for (code_type c : p->codes_) {
            code_type& to = renumber[c];
            if (to == std::numeric_limits<code_type>::max()) to = out.own().intern(*p->dict_->texts[c]);
            out.codes_.push_back(to);
        }
    }
    return out;
}

std::size_t Texts::bytes() const {
    if (!dict_) return codes_.capacity() * sizeof(code_type);
    std::size_t n = codes_.capacity() * sizeof(code_type) + dict_->slots.capacity() * sizeof(code_type) +
                    dict_->texts.capacity() * sizeof(value_type);
    for (const auto& t : dict_->texts) {
        if (t && t->capacity() > 15) n += t->capacity() + 1;
    }
    return n;
}

bool Texts::operator==(const Texts& other) const {
    if (size() != other.size()) return false;
    if (empty()) return true;
    if (dict_ == other.dict_) return codes_ == other.codes_;
    return std::equal(begin(), end(), other.begin());
}

bool operator==(const Texts& a, const std::vector<Texts::value_type>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace zem
