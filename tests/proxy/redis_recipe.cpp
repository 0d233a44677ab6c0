/*
 * Reads a recipe line by line, splits each line on whitespace and emits "--name" followed by
 * either the line's own values or the caller's override. A last pass checks that each override met
 * its line.
 */
#include "redis_recipe.hpp"

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace qm_test {

std::vector<std::string> recipe_arguments(const std::filesystem::path& recipe,
                                          const std::map<std::string, std::vector<std::string>>& overrides)
{
    std::ifstream in(recipe);
    if (!in) {
        throw std::runtime_error("cannot read " + recipe.string());
    }
    std::vector<std::string> arguments;
    std::set<std::string> overridden;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name;
        // A blank line yields no word and is skipped; "#" marks a comment only as the start of the
        // first word.
        if (!(words >> name) || name.starts_with("#")) {
            continue;
        }
        arguments.push_back("--" + name);
        // An override replaces the line's values whole: "port 6379" with {"port", {"0"}} gives
        // "--port", "0".
        if (const auto laid_over = overrides.find(name); laid_over != overrides.end()) {
            arguments.insert(arguments.end(), laid_over->second.begin(), laid_over->second.end());
            overridden.insert(name);
        } else {
            for (std::string value; words >> value;) {
                arguments.push_back(value);
            }
        }
    }
    for (const auto& [name, values] : overrides) {
        if (!overridden.contains(name)) {
            throw std::runtime_error(recipe.string() + " has no " + name + " line any more");
        }
    }
    return arguments;
}

}  // namespace qm_test
