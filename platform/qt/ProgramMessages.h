#pragma once

#include <cstdint>

// The program's own messages. They count from the platform's first user message, 0x400, and
// travel as Qt events whose type is the number itself (all of them inside Qt's user range).
// The same number may mean different things to different receivers.
inline constexpr std::uint32_t firstUserMessage = 0x400;

// The connection service to a connection client's hidden notification object (posted).
inline constexpr std::uint32_t MSG_CONNMGR_STATUS = 0x401;
// The main window's connection client to the main window (sent).
inline constexpr std::uint32_t MSG_CONNECTION = 0x466;
// The upload worker to the main window (posted).
inline constexpr std::uint32_t MSG_UPLOAD_DONE = 0x467;
// The new-picture watcher to the main window (sent).
inline constexpr std::uint32_t MSG_NEW_PICTURE = 0x468;
// The ask-to-publish window to the main window (sent).
inline constexpr std::uint32_t MSG_ASK_ANSWER = 0x469;
// The file-change notifications to the watcher's hidden notification object (posted).
inline constexpr std::uint32_t MSG_FILE_CHANGE = 0x8101;
