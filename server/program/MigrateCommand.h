#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// `lumivista-server migrate`: moves a one-machine service's data folder into the stores that
// the same --records and --data would make for the service. The exit status: 0 when
// everything was moved, 1 when the move stopped or left damaged photos behind, 2 for a
// command line that was refused.
int runMigrateCommand(
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(const std::string&)>& environment,
    std::ostream& out, std::ostream& err);
