// Length-prefixed CP437 text of at most N bytes. Every way of making one or
// adding to one cuts at N, so "kept to N characters" is a property of the type
// and not a rule repeated at every call.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace platform {

template <std::size_t N>
class PText {
    static_assert(N >= 1 && N <= 255, "a text holds 1..255 bytes");

public:
    static constexpr std::size_t capacity = N;

    constexpr PText() = default;
    constexpr PText(std::string_view s) { assign(s); }  // NOLINT: texts convert freely
    constexpr PText(const char* s) : PText(std::string_view(s)) {}
    template <std::size_t M>
    constexpr PText(const PText<M>& o) {  // NOLINT
        assign(o.view());
    }

    constexpr std::size_t size() const { return len_; }
    constexpr std::size_t length() const { return len_; }
    constexpr bool empty() const { return len_ == 0; }
    constexpr bool full() const { return len_ == N; }

    // Byte access, 0-based; the byte type is unsigned as CP437 needs.
    constexpr uint8_t operator[](std::size_t i) const { return static_cast<uint8_t>(d_[i]); }
    constexpr char& at(std::size_t i) { return d_[i]; }
    constexpr uint8_t back() const { return len_ ? static_cast<uint8_t>(d_[len_ - 1]) : 0; }

    constexpr std::string_view view() const { return std::string_view(d_.data(), len_); }
    std::string str() const { return std::string(view()); }
    constexpr const char* data() const { return d_.data(); }

    constexpr void clear() { len_ = 0; }
    constexpr void assign(std::string_view s) {
        len_ = static_cast<uint8_t>(std::min(s.size(), N));
        for (std::size_t i = 0; i < len_; ++i) d_[i] = s[i];
    }
    constexpr PText& append(std::string_view s) {
        std::size_t n = std::min(s.size(), N - len_);
        for (std::size_t i = 0; i < n; ++i) d_[len_ + i] = s[i];
        len_ = static_cast<uint8_t>(len_ + n);
        return *this;
    }
    constexpr PText& push_back(char c) {
        if (len_ < N) d_[len_++] = c;
        return *this;
    }
    constexpr PText& push_back(uint8_t c) { return push_back(static_cast<char>(c)); }
    template <std::size_t M>
    constexpr PText& operator+=(const PText<M>& o) {
        return append(o.view());
    }
    constexpr PText& operator+=(std::string_view s) { return append(s); }
    constexpr PText& operator+=(const char* s) { return append(std::string_view(s)); }
    constexpr PText& operator+=(char c) { return push_back(c); }

    // Cuts the text to n bytes (no effect when it is shorter).
    constexpr void truncate(std::size_t n) {
        if (n < len_) len_ = static_cast<uint8_t>(n);
    }
    // Removes count bytes starting at pos (0-based), like Delete.
    constexpr void erase(std::size_t pos, std::size_t count) {
        if (pos >= len_) return;
        count = std::min(count, len_ - pos);
        for (std::size_t i = pos; i + count < len_; ++i) d_[i] = d_[i + count];
        len_ = static_cast<uint8_t>(len_ - count);
    }
    constexpr std::string_view substr(std::size_t pos, std::size_t count = 255) const {
        return view().substr(std::min<std::size_t>(pos, len_), count);
    }
    // Position of the first c, or npos.
    constexpr std::size_t find(char c, std::size_t from = 0) const { return view().find(c, from); }
    constexpr bool contains(char c) const { return find(c) != std::string_view::npos; }

    friend constexpr bool operator==(const PText& a, std::string_view b) { return a.view() == b; }
    template <std::size_t M>
    friend constexpr bool operator==(const PText& a, const PText<M>& b) {
        return a.view() == b.view();
    }

    template <std::size_t M>
    friend constexpr PText operator+(PText a, const PText<M>& b) {
        return a += b;
    }
    friend constexpr PText operator+(PText a, std::string_view b) { return a += b; }
    friend constexpr PText operator+(PText a, const char* b) { return a += b; }
    friend constexpr PText operator+(PText a, char b) { return a += b; }

private:
    uint8_t len_ = 0;
    std::array<char, N> d_{};
};

using Text = PText<255>;

// The place of the first byte of s that stop picks, or s.size(). Every byte
// stop picks is below `below` (at most 0x80), so the bytes at or above it,
// most of any text, are passed over eight at a look.
template <class Stop>
std::size_t find_below(std::string_view s, uint8_t below, Stop stop) {
    constexpr uint64_t ONES = 0x0101010101010101u, HIGHS = 0x8080808080808080u;
    const uint64_t floor = ONES * below;
    std::size_t i = 0;
    for (;;) {
        for (uint64_t w; i + 8 <= s.size(); i += 8) {
            std::memcpy(&w, s.data() + i, 8);
            // The lowest mark is the first byte below the floor (a borrow
            // can only mark bytes above it), on a little-endian machine.
            if (const uint64_t marks = (w - floor) & ~w & HIGHS) {
                if constexpr (std::endian::native == std::endian::little)
                    i += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
                break;
            }
        }
        while (i < s.size() && static_cast<uint8_t>(s[i]) >= below) ++i;
        if (i == s.size() || stop(static_cast<uint8_t>(s[i]))) return i;
        ++i;
    }
}

}  // namespace platform
