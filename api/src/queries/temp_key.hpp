#pragma once

#include <string>

namespace quillmarsh::api::queries {

// "temp_" and a fresh random version-4 UUID in lower case: the private union key of one ranking.
std::string make_temp_key();

}  // namespace quillmarsh::api::queries
