#pragma once
// zem::Texts: the cells of a text column.
//
// Each distinct text is stored once, in a dictionary; a cell holds the
// number of its text, 0 standing for a missing cell. A station's id, name
// and the time texts repeated over a million rows thus take four bytes a
// row. Columns cut from one another (copies, take) share their dictionary
// until one of them adds a text it lacks.
//
// Cells are read like those of a vector of optional texts (operator[],
// iteration); they are written through push_back and set.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zem {

class Texts {
public:
    using value_type = std::optional<std::string>;
    using size_type = std::size_t;
    using code_type = std::uint32_t;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Texts::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const { return (*texts_)[*code_]; }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return (*texts_)[code_[n]]; }
        const_iterator& operator++() { ++code_; return *this; }
        const_iterator operator++(int) { auto old = *this; ++code_; return old; }
        const_iterator& operator--() { --code_; return *this; }
        const_iterator operator--(int) { auto old = *this; --code_; return old; }
        const_iterator& operator+=(difference_type n) { code_ += n; return *this; }
        const_iterator& operator-=(difference_type n) { code_ -= n; return *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.code_ - b.code_; }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.code_ == b.code_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.code_ <=> b.code_; }

    private:
        friend class Texts;
        const_iterator(const code_type* code, const std::vector<value_type>* texts) : code_(code), texts_(texts) {}
        const code_type* code_ = nullptr;
        const std::vector<value_type>* texts_ = nullptr;
    };
    using iterator = const_iterator;

    Texts();
    Texts(const std::vector<value_type>& cells);
    Texts(std::vector<value_type>&& cells);
    Texts(std::initializer_list<value_type> cells);
    // `n` missing cells.
    explicit Texts(std::size_t n);

    std::size_t size() const { return codes_.size(); }
    bool empty() const { return codes_.empty(); }
    const value_type& operator[](std::size_t i) const { return dict_->texts[codes_[i]]; }
    const value_type& at(std::size_t i) const;
    const value_type& front() const { return (*this)[0]; }
    const value_type& back() const { return (*this)[size() - 1]; }
    // (A column moved from has no dictionary and no cells.)
    const_iterator begin() const { return {codes_.data(), dict_ ? &dict_->texts : nullptr}; }
    const_iterator end() const { return {codes_.data() + codes_.size(), dict_ ? &dict_->texts : nullptr}; }

    void reserve(std::size_t n) { codes_.reserve(n); }
    std::size_t capacity() const { return codes_.capacity(); }
    void clear() { codes_.clear(); }
    void shrink_to_fit() { codes_.shrink_to_fit(); }
    void push_back(const value_type& cell);
    void push_back(std::string_view text) { codes_.push_back(code_for(text)); }
    void push_back(const std::string& text) { push_back(std::string_view(text)); }
    // A null pointer (as `push_back({})` gives) adds a missing cell.
    void push_back(const char* text) {
        if (text) {
            push_back(std::string_view(text));
        } else {
            push_missing();
        }
    }
    void push_missing() { codes_.push_back(0); }
    void emplace_back() { push_missing(); }
    template <class S>
    void emplace_back(S&& text) {
        push_back(std::string_view(text));
    }
    // Missing cells added or cells dropped at the end.
    void resize(std::size_t n) { codes_.resize(n, 0); }
    void set(std::size_t i, const value_type& cell);
    void set_missing(std::size_t i) { codes_[i] = 0; }

    // The numbers behind the cells: equal numbers in one column stand for
    // equal texts (and the same text has one number), 0 for a missing cell.
    code_type code(std::size_t i) const { return codes_[i]; }
    std::span<const code_type> codes() const { return codes_; }
    // The text a number stands for, and how many numbers are in use (the
    // missing cell's included).
    const value_type& text_of(code_type code) const { return dict_->texts[code]; }
    std::size_t distinct() const { return dict_ ? dict_->texts.size() : 1; }
    // Whether `other` numbers its texts as this column does.
    bool shares_numbers(const Texts& other) const { return dict_ == other.dict_; }

    // The cells at `rows` (npos: missing), numbered as these are.
    Texts take(std::span<const std::size_t> rows) const;
    // The parts' cells one after another.
    static Texts concat(const std::vector<const Texts*>& parts);
    std::vector<value_type> to_vector() const { return {begin(), end()}; }
    // Bytes held: numbers, texts and the index of the texts.
    std::size_t bytes() const;

    bool operator==(const Texts& other) const;
    friend bool operator==(const Texts& a, const std::vector<value_type>& b);

private:
    struct Dictionary {
        std::vector<value_type> texts{value_type{}};  // [0]: the missing cell
        std::vector<code_type> slots;                 // open addressing; 0 empty
        code_type intern(std::string_view text);
        void index();
    };
    explicit Texts(std::shared_ptr<Dictionary> dict);
    // The dictionary, this column's alone from here on.
    Dictionary& own();
    code_type code_for(std::string_view text);

    std::shared_ptr<Dictionary> dict_;
    std::vector<code_type> codes_;
};

}  // namespace zem
