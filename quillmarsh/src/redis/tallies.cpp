#include "quillmarsh/redis/tallies.hpp"

namespace quillmarsh::redis {

StringCount& StringCount::operator+=(StringCount&& other)
{
    // merge() moves the nodes of new texts over without copying them; what it leaves behind in
    // `other` are the texts present on both sides.
    counts.merge(other.counts);
    for (const auto& [text, count] : other.counts) {
        counts[text] += count;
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

void ClassMap::add(Classification c, std::uint64_t count) { counts[c] += count; }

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
