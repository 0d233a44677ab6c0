#include "quillmarsh/redis/tallies.hpp"

#include <limits>

namespace quillmarsh::redis {
namespace {

// A sum past the largest count stays at the largest: a count that wrapped to a small number would
// report a flood as a trickle.
void add_saturating(std::uint64_t& total, std::uint64_t count)
{
    constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
    total = count > largest - total ? largest : total + count;
}

}  // namespace

StringCount& StringCount::operator+=(StringCount&& other)
{
    // merge() moves the nodes of new texts over without copying them; what it leaves behind in
    // `other` are the texts present on both sides.
    counts.merge(other.counts);
    for (const auto& [text, count] : other.counts) {
        add_saturating(counts[text], count);
    }
    other.counts.clear();
    return *this;
}

std::string_view name(Classification c)
{
    switch (c) {
        case Classification::Malicious: return "malicious";
        case Classification::Dynamic: return "dynamic";
        case Classification::Spam: return "spam";
        case Classification::Static: return "static";
        case Classification::Path: return "path";
    }
    return "unknown";
}

void ClassMap::add(Classification c, std::uint64_t count) { add_saturating(counts[c], count); }

util::CountsByText ClassMap::stringify_keys() const
{
    util::CountsByText named;
    named.reserve(counts.size());
    for (const auto& [classification, count] : counts) {
        named.emplace(name(classification), count);
    }
    return named;
}

}  // namespace quillmarsh::redis
