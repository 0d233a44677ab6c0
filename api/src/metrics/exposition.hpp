#pragma once
// The Prometheus text exposition format (version 0.0.4), written by hand: a family is its HELP and
// TYPE lines followed by its samples, one per line, label values escaped. The collectors of every
// layer write into one Exposition per scrape.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmarsh::api::metrics {

inline constexpr std::string_view content_type = "text/plain; version=0.0.4; charset=utf-8";

enum class Type { Counter, Gauge, Histogram };

struct Label {
    std::string_view name;
    std::string_view value;
};

class Exposition {
public:
    // Starts a family: its HELP and TYPE lines. Every family is started once per exposition, and
    // its samples follow before the next one starts.
    void family(std::string_view name, Type type, std::string_view help);

    // One sample line of the family just started: `name` is the family's name (or, for a
    // histogram's parts, the name with its suffix).
    void sample(std::string_view name, std::span<const Label> labels, std::uint64_t value);
    void sample(std::string_view name, std::span<const Label> labels, double value);
    void sample(std::string_view name, std::uint64_t value) { sample(name, {}, value); }

    // A family of one sample without labels, as most gauges and counters of the server are.
    void single(std::string_view name, Type type, std::string_view help, std::uint64_t value)
    {
        family(name, type, help);
        sample(name, value);
    }

    // One histogram of the family just started: `counts` holds the observations of each bucket
    // alone (not cumulative), one per upper bound and one more above the last; `sum` the sum of
    // what was observed. Writes the cumulative "_bucket" lines up to "+Inf", "_sum" and "_count".
    void histogram(std::string_view name, std::span<const Label> labels, std::span<const double> upper_bounds,
                   std::span<const std::uint64_t> counts, double sum);

    const std::string& text() const { return text_; }

private:
    void sample_start(std::string_view name, std::span<const Label> labels);
    void labels(std::span<const Label> labels, const Label* extra);

    std::string text_;
};

// A label value as the format wants it: backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);
// A HELP text as the format wants it: backslash and line feed escaped.
std::string escape_help(std::string_view help);
// A sample value or a bucket bound: the shortest text that reads back as the same double;
// "+Inf", "-Inf" and "NaN" as the format spells them.
std::string format_value(double value);

}  // namespace quillmarsh::api::metrics
