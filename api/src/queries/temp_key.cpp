#include "queries/temp_key.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace quillmarsh::api::queries {

std::string make_temp_key()
{
    // The generator is not thread-safe; one per thread keeps calls on different workers apart
    // without a lock.
    thread_local boost::uuids::random_generator generator;
    return "temp_" + boost::uuids::to_string(generator());
}

}  // namespace quillmarsh::api::queries
