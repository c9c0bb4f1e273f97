#pragma once

#include <set>
#include <string>
#include <string_view>

// Collects the switches of a command line into `switches` (emptied first) and says whether
// there were any. Both '-' and '/' start a switch wherever they stand, so "-a/b" holds two;
// a switch runs to the next '-' or '/' and loses the blanks and tabs around it, while blanks
// inside it stay. Text before the first '-' or '/' is not a switch.
bool ParseSwitches(std::u16string_view commandLine, std::set<std::u16string>& switches);
