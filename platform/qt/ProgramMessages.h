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
// The new-picture watcher to the window it reports to (sent), for pictures it may hold: a file
// or folder renamed within the watched tree (wParam and lParam: const char16_t* to the old and
// the new full path); a file deleted, or a folder that left the tree with everything below it
// (lParam: the path); a picture or video closed after writing (lParam: the path).
inline constexpr std::uint32_t MSG_PATH_MOVED = 0x46A;
inline constexpr std::uint32_t MSG_PATH_GONE = 0x46B;
inline constexpr std::uint32_t MSG_PICTURE_WRITTEN = 0x46C;
// The new-picture watcher to the window it reports to (sent from the event loop, never from
// inside the delivery of file changes): a problem with watching that the user should know of,
// such as a watch limit reached (lParam: const char16_t* to the whole text).
inline constexpr std::uint32_t MSG_WATCHER_PROBLEM = 0x46D;
// The file-change notifications to the watcher's hidden notification object (posted).
inline constexpr std::uint32_t MSG_FILE_CHANGE = 0x8101;
