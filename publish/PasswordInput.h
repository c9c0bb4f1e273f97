#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Reads the account password. From a terminal: with echo off, after a "Password: " prompt,
// putting the terminal back as it was however the read ends (also when SIGINT, SIGTERM,
// SIGHUP or SIGQUIT ends the process meanwhile). From anything else (a pipe, a file): the
// first line. Either way the line end (LF, or CR LF) is not part of the password.
class PasswordInput final {
public:
    // Neither descriptor is closed. prompt receives the prompt and, since the user's Enter is
    // not echoed, the line end after the password; nothing is written to it when input is not
    // a terminal.
    PasswordInput(int input, int prompt);

    // The empty text when the input ends before any character. Nothing when the input cannot
    // be read or its first line runs past maximumLength.
    std::optional<std::string> read() const;

    static constexpr std::size_t maximumLength = 1024;

private:
    std::optional<std::string> readLine() const;

    int input = -1;
    int prompt = -1;
};
