#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// Writes bytes to a new file and gives its path.
std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// Bytes that count upward, so that a piece sent twice or out of place shows.
std::string countingBytes(std::size_t size);

// Stores an account the way a finished registration leaves it.
void storeAccount(const std::filesystem::path& hive, std::u16string_view account,
                  std::u16string_view password, std::u16string_view terminalId,
                  std::u16string_view appPath);
// The four account values as a fresh store reads them.
std::map<std::u16string, std::u16string> storedAccount(const std::filesystem::path& hive);

// A loopback port that nothing listens on: bound, read and released at once.
std::uint16_t unusedPort();

// The environment of this process with the given variables set or replaced.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& overrides);

// Starts the program with these descriptors as its standard input, output and error, and
// signal dispositions at their defaults. Gives its process id, or -1.
pid_t spawnProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, int input, int output, int errors);

struct ProcessResult {
    bool finished = false; // false: the bound passed and the process was killed
    int exitCode = -1;
    std::string output;
    std::string errors;
};

// Runs the program to its end with `input` on a pipe as its standard input, collecting what
// it writes; kills it when it has not ended within the bound.
ProcessResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, const std::string& input,
                         std::chrono::milliseconds bound = std::chrono::seconds(10));

// Reads from a descriptor until `wanted` appears in what was read, for up to the bound. Gives
// everything read; `found` tells whether `wanted` is in it.
std::string readUntil(int descriptor, const std::string& wanted, bool& found,
                      std::chrono::milliseconds bound = std::chrono::seconds(5));
