#pragma once
// Plausible-looking traffic texts and counts, drawn from one seeded generator so that the same seed
// always gives the same data.

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace quillmarsh::seed {

// Counts per request class, in the field order of a classification hash.
struct ClassCounts {
    std::uint64_t dynamic = 0;
    std::uint64_t malicious = 0;
    std::uint64_t spam = 0;
    std::uint64_t static_files = 0;
    std::uint64_t path = 0;
};

class SyntheticTraffic {
public:
    explicit SyntheticTraffic(std::uint64_t seed);
    // The generator of one period (a minute, an hour) of `seed`: the same period always draws the
    // same data, so writing it again overwrites it with itself instead of mixing two drafts.
    static SyntheticTraffic for_period(std::uint64_t seed, std::int64_t period);

    // `count` distinct client addresses; mostly IPv4, one in eight IPv6.
    std::vector<std::string> client_addresses(std::size_t count);
    // `count` distinct texts each; past the built-in lists they get numbered variants.
    std::vector<std::string> user_agents(std::size_t count);
    std::vector<std::string> urls(std::size_t count);
    std::vector<std::string> vhosts(std::size_t count);

    std::uint64_t between(std::uint64_t low, std::uint64_t high);
    bool chance(double probability);
    // Splits `hits` over the five classes.
    ClassCounts split_classes(std::uint64_t hits);
    // Splits `total` over `parts` counts of at least 1 each, adding up to `total`; when there are
    // more parts than that, each count is 1.
    std::vector<std::uint64_t> split(std::uint64_t total, std::size_t parts);
    // `count` distinct indexes below `size`, in random order (all of them when count >= size).
    std::vector<std::size_t> pick(std::size_t size, std::size_t count);

private:
    std::string ipv4();
    std::string ipv6();
    // Texts from `base`, starting at a random entry; round r past the first gets variant(text, r).
    template <std::size_t N, typename Variant>
    std::vector<std::string> distinct_from(const std::array<const char*, N>& base, std::size_t count, Variant variant);

    std::mt19937_64 engine_;
};

}  // namespace quillmarsh::seed
