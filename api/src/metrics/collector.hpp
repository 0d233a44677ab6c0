#pragma once
// What a layer contributes to a scrape: it reads its counters (relaxed atomics, summed per worker
// where they are kept per worker) and writes its families. Called on the metrics listener's
// thread, never on a call's path.

#include "metrics/exposition.hpp"

namespace quillmarsh::api::metrics {

class Collector {
public:
    virtual ~Collector() = default;
    virtual void collect(Exposition& out) const = 0;
};

}  // namespace quillmarsh::api::metrics
