#pragma once
// The short account the seeder prints when it is done.

#include "traffic_seeder.hpp"

#include <ostream>

namespace quillmarsh::seed {

void print_summary(std::ostream& out, const SeedSummary& summary);

}  // namespace quillmarsh::seed
