#pragma once

#include <string>
#include <string_view>

// folder + "/" + name, without doubling a slash that ends folder.
std::string JoinPath(const std::string& folder, std::string_view name);
