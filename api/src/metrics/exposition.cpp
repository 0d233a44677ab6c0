/*
 * Builds the text of one scrape by appending to a single string. A caller starts a family and then
 * adds its samples or histograms; the methods only append, so the order of the calls is the order
 * of the lines. Label values are escaped on the way in, and doubles, bucket bounds included, go
 * through format_value().
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace quillmarsh::api::metrics {

namespace {

std::string_view type_name(Type type)
{
    switch (type) {
        case Type::Counter: return "counter";
        case Type::Gauge: return "gauge";
        case Type::Histogram: return "histogram";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new Type lacks its case.
    return "untyped";
}

// One pass over the input, so a backslash written as part of an escape is not escaped again. A
// double quote gains a backslash in a label value but stays as it is in a HELP text.
std::string escaped(std::string_view text, bool quotes_too)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' && quotes_too) {
            out += "\\\"";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string escape_label_value(std::string_view value) { return escaped(value, true); }

std::string escape_help(std::string_view help) { return escaped(help, false); }

std::string format_value(double value)
{
    // NaN and the infinities are handled first because to_chars would spell them "nan" and "inf".
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // The shortest form of a double takes at most 24 characters, as in "-2.2250738585072014e-308",
    // so the conversion cannot run out of room.
    char text[32];
    // As Go's Prometheus clients write values and bucket bounds ("0.0005", "1e-09"), so that the
    // "le" labels match what dashboards select.
    const auto result = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::general);
    return std::string(text, result.ptr);
}

void Exposition::family(std::string_view name, Type type, std::string_view help)
{
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += escape_help(help);
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type_name(type);
    text_ += '\n';
}

void Exposition::sample(std::string_view name, std::span<const Label> labels, std::uint64_t value)
{
    sample_start(name, labels);
    text_ += std::to_string(value);
    text_ += '\n';
}

void Exposition::sample(std::string_view name, std::span<const Label> labels, double value)
{
    sample_start(name, labels);
    text_ += format_value(value);
    text_ += '\n';
}

// Turns counts per bucket into running totals: bounds {0.1, 1} with counts {2, 3, 1} give bucket
// lines of 2, 5 and 6, the last under "+Inf".
void Exposition::histogram(std::string_view name, std::span<const Label> labels, std::span<const double> upper_bounds,
                           std::span<const std::uint64_t> counts, double sum)
{
    const std::string bucket_name = std::string(name) + "_bucket";
    std::uint64_t cumulative = 0;
    // The extra turn at i == upper_bounds.size() is the "+Inf" bucket, which is why counts needs
    // one entry more than the bounds.
    for (std::size_t i = 0; i <= upper_bounds.size() && i < counts.size(); ++i) {
        cumulative += counts[i];
        // The text needs a name of its own: Label holds only views, and a temporary string would
        // be gone before the label is written.
        const std::string bound = i < upper_bounds.size() ? format_value(upper_bounds[i]) : format_value(HUGE_VAL);
        const Label le{"le", bound};
        text_ += bucket_name;
        this->labels(labels, &le);
        text_ += ' ';
        text_ += std::to_string(cumulative);
        text_ += '\n';
    }
    sample(std::string(name) + "_sum", labels, sum);
    // The final running total is reused, so "_count" equals the "+Inf" bucket.
    sample(std::string(name) + "_count", labels, cumulative);
}

void Exposition::sample_start(std::string_view name, std::span<const Label> labels)
{
    text_ += name;
    this->labels(labels, nullptr);
    text_ += ' ';
}

void Exposition::labels(std::span<const Label> labels, const Label* extra)
{
    if (labels.empty() && extra == nullptr) {
        return;
    }
    text_ += '{';
    bool first = true;
    auto add = [&](const Label& label) {
        if (!first) {
            text_ += ',';
        }
        first = false;
        text_ += label.name;
        text_ += "=\"";
        text_ += escape_label_value(label.value);
        text_ += '"';
    };
    for (const Label& label : labels) {
        add(label);
    }
    if (extra != nullptr) {
        add(*extra);
    }
    text_ += '}';
}

}  // namespace quillmarsh::api::metrics
