#pragma once
// Takes typed values off the front of a fuzz input; once the bytes run out every value is zero or
// empty, so a harness can build structures of any shape from any input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

namespace qm_fuzz {

// Room for reference arithmetic that must not overflow where the code under test might.
__extension__ typedef __int128 WideSigned;
__extension__ typedef unsigned __int128 WideUnsigned;

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    bool empty() const { return position_ == bytes_.size(); }

    std::uint8_t byte() { return empty() ? 0 : bytes_[position_++]; }

    bool flag() { return (byte() & 1) != 0; }

    std::uint64_t u64()
    {
        std::uint64_t value = 0;
        for (int index = 0; index < 8; ++index)
            value = (value << 8) | byte();
        return value;
    }

    // A small count, mostly 0 to 3, so that structures stay small and varied.
    std::size_t count(std::size_t max) { return max == 0 ? 0 : byte() % (max + 1); }

    // A number with a bias to the edges: 0, 1, small, the 32- and 64-bit limits, or anything.
    std::uint64_t interesting_u64()
    {
        switch (byte() % 6) {
            case 0: return 0;
            case 1: return byte();
            case 2: return 0xFFFF'FFFFu - byte();
            case 3: return ~std::uint64_t{0} - byte();
            default: return u64();
        }
    }

    // A string of up to `max` bytes: a length byte, then that many bytes.
    std::string text(std::size_t max)
    {
        const std::size_t length = count(max);
        std::string out;
        for (std::size_t index = 0; index < length && !empty(); ++index)
            out.push_back(static_cast<char>(byte()));
        return out;
    }

    // The rest of the input.
    std::span<const std::uint8_t> rest()
    {
        const auto tail = bytes_.subspan(position_);
        position_ = bytes_.size();
        return tail;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// A harness's own check: a violated property is a finding, reported like a sanitizer's.
[[noreturn]] inline void fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
    std::abort();
}

}  // namespace qm_fuzz

#define QM_FUZZ_CHECK(condition) ((condition) ? static_cast<void>(0) : ::qm_fuzz::fail(#condition, __FILE__, __LINE__))
