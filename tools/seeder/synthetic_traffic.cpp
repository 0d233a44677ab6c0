/*
 * Draws addresses, request texts and counts from one engine member that each draw advances, so
 * adding, dropping or moving a call changes what the same object yields afterwards. for_period
 * starts an object whose stream depends on seed and period alone, which keeps draws for one period
 * from shifting another's. The text methods share distinct_from; the two splitters round shares
 * down and add the remainder to the first count.
 */
#include "synthetic_traffic.hpp"

#include <algorithm>
#include <numeric>

namespace quillmarsh::seed {
namespace {

// The list length bounds the random start in distinct_from, so adding, removing or reordering
// entries changes what a seed yields.
constexpr std::array<const char*, 12> known_user_agents{
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
    "Safari/605.1.15",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
    "curl/7.88.1",
    "python-requests/2.31.0",
    "Go-http-client/1.1",
    "Wget/1.21.3",
    "sqlmap/1.7.2#stable (https://sqlmap.org)",
    "Mozilla/5.0 zgrab/0.x",
};

constexpr std::array<const char*, 16> known_urls{
    "/",
    "/index.html",
    "/wp-login.php",
    "/xmlrpc.php",
    "/.env",
    "/admin/config.php",
    "/api/v1/items?page=2",
    "/search?q=garden+tools",
    "/static/app.js",
    "/static/style.css",
    "/images/logo.png",
    "/favicon.ico",
    "/cart/add?id=1042",
    "/contact",
    "/blog/2024/spring-sale",
    "/cgi-bin/luci/;stok=/locale",
};

constexpr std::array<const char*, 8> known_vhosts{
    "www.example.com",    "shop.example.com", "blog.example.org",  "api.example.net",
    "static.example.com", "mail.example.org", "forum.example.net", "example.com",
};

}  // namespace

SyntheticTraffic::SyntheticTraffic(std::uint64_t seed) : engine_(seed) {}

// A period before the epoch is negative; the cast wraps it to a large unsigned value, and the
// multiplications wrap too, both well defined.
SyntheticTraffic SyntheticTraffic::for_period(std::uint64_t seed, std::int64_t period)
{
    // splitmix64 finaliser: neighbouring periods get unrelated streams.
    auto mixed = seed ^ (static_cast<std::uint64_t>(period) * 0x9e3779b97f4a7c15u);
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9u;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebu;
    return SyntheticTraffic(mixed ^ (mixed >> 31));
}

std::uint64_t SyntheticTraffic::between(std::uint64_t low, std::uint64_t high)
{
    return std::uniform_int_distribution<std::uint64_t>(low, high)(engine_);
}

bool SyntheticTraffic::chance(double probability) { return std::bernoulli_distribution(probability)(engine_); }

std::string SyntheticTraffic::ipv4()
{
    return std::to_string(between(11, 223)) + "." + std::to_string(between(0, 255)) + "."
           + std::to_string(between(0, 255)) + "." + std::to_string(between(1, 254));
}

// Gives an address under the documentation prefix, such as 2001:db8:1a::3 for the values 0x1a and
// 0x3.
std::string SyntheticTraffic::ipv6()
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "2001:db8:";
    for (int group = 0; group < 2; ++group) {
        // Zero is left out because the loop below would produce no digits for it.
        const auto value = between(1, 0xffff);
        std::string hex;
        for (auto rest = value; rest != 0; rest >>= 4) {
            hex.insert(hex.begin(), digits[rest & 0xf]);
        }
        text += hex + (group == 0 ? "::" : "");
    }
    return text;
}

std::vector<std::string> SyntheticTraffic::client_addresses(std::size_t count)
{
    std::vector<std::string> addresses;
    std::unordered_set<std::string> seen;
    addresses.reserve(count);
    while (addresses.size() < count) {
        // The kind depends on how many addresses were accepted so far, so a duplicate is redrawn
        // as the same kind and indexes 7, 15 and so on stay IPv6.
        auto address = addresses.size() % 8 == 7 ? ipv6() : ipv4();
        if (seen.insert(address).second) {
            addresses.push_back(std::move(address));
        }
    }
    return addresses;
}

template <std::size_t N, typename Variant>
std::vector<std::string> SyntheticTraffic::distinct_from(const std::array<const char*, N>& base, std::size_t count,
                                                         Variant variant)
{
    std::vector<std::string> texts;
    texts.reserve(count);
    // With 8 hosts, offset 6 and count 10, i = 8 wraps to entry 6 again and gets round 1:
    // n1.forum.example.net. The offset is drawn even when count is 0.
    const auto offset = static_cast<std::size_t>(between(0, N - 1));
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = base[(offset + i) % N];
        texts.push_back(i < N ? std::move(text) : variant(text, std::to_string(i / N)));
    }
    return texts;
}

std::vector<std::string> SyntheticTraffic::user_agents(std::size_t count)
{
    return distinct_from(known_user_agents, count,
                         [](const std::string& text, const std::string& round) { return text + " build/" + round; });
}

std::vector<std::string> SyntheticTraffic::urls(std::size_t count)
{
    return distinct_from(known_urls, count,
                         [](const std::string& text, const std::string& round) { return "/r" + round + text; });
}

std::vector<std::string> SyntheticTraffic::vhosts(std::size_t count)
{
    return distinct_from(known_vhosts, count,
                         [](const std::string& text, const std::string& round) { return "n" + round + "." + text; });
}

ClassCounts SyntheticTraffic::split_classes(std::uint64_t hits)
{
    std::array<std::uint64_t, 5> weights{};
    for (auto& weight : weights) {
        weight = between(0, 10);
    }
    const auto total_weight = std::accumulate(weights.begin(), weights.end(), std::uint64_t{0});
    std::array<std::uint64_t, 5> counts{};
    std::uint64_t assigned = 0;
    // All five weights can be zero; the loop then does nothing, which avoids dividing by zero, and
    // the whole of hits goes to dynamic.
    for (std::size_t i = 0; i < counts.size() && total_weight != 0; ++i) {
        // 100 hits with weights 3, 0, 5, 2, 4 give 21, 0, 35, 14, 28; the 2 left over raise
        // dynamic to 23.
        counts[i] = hits * weights[i] / total_weight;
        assigned += counts[i];
    }
    counts[0] += hits - assigned;  // rounding leftovers count as dynamic requests
    return {counts[0], counts[1], counts[2], counts[3], counts[4]};
}

std::vector<std::uint64_t> SyntheticTraffic::split(std::uint64_t total, std::size_t parts)
{
    std::vector<std::uint64_t> counts(parts, 1);
    // Returning here also keeps total - parts from wrapping and counts[0] below from touching an
    // empty vector.
    if (parts == 0 || total <= parts) {
        return counts;
    }
    // For 100 over 4 parts, 96 is extra; weights 3, 5, 2, 7 give shares 16, 28, 11, 39, and the 2
    // left over make the result 19, 29, 12, 40.
    const auto extra = total - parts;
    std::vector<std::uint64_t> weights(parts);
    for (auto& weight : weights) {
        weight = between(1, 10);
    }
    const auto total_weight = std::accumulate(weights.begin(), weights.end(), std::uint64_t{0});
    std::uint64_t assigned = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        // extra / total_weight first keeps the product in range for the largest totals.
        const auto share = extra / total_weight * weights[i] + extra % total_weight * weights[i] / total_weight;
        counts[i] += share;
        assigned += share;
    }
    counts[0] += extra - assigned;  // rounding leftovers
    return counts;
}

std::vector<std::size_t> SyntheticTraffic::pick(std::size_t size, std::size_t count)
{
    std::vector<std::size_t> indexes(size);
    std::iota(indexes.begin(), indexes.end(), std::size_t{0});
    // The whole list is shuffled whatever the count, so a smaller count gives a prefix of the same
    // order.
    std::shuffle(indexes.begin(), indexes.end(), engine_);
    // Without min, a count above size would grow the list with zeros and repeat index 0.
    indexes.resize(std::min(size, count));
    return indexes;
}

}  // namespace quillmarsh::seed
