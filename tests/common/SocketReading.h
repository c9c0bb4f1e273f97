#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// Reads from a connected socket until size bytes arrived, the peer stopped, or bound passed.
std::string receiveFromSocket(int socket, std::size_t size,
                              std::chrono::milliseconds bound = std::chrono::seconds(5));
