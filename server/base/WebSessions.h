#pragma once

#include <string>
#include <string_view>

// The web sign-in sessions: a random token in the browser's cookie names the account it was
// opened for until it expires or is closed. Only a hash of each token is kept. In this
// process's memory (SessionTable), or in the records that several instances share, where a
// sign-out through one instance ends the session on all of them.
class WebSessions {
public:
    struct Session {
        std::string account;
        // Sent back by the sign-out form, so that another site cannot sign the user out.
        std::string formToken;
    };
    // Failed: the sessions cannot be read just now, which is no answer either way.
    enum class Lookup { Found, Missing, Failed };

    virtual ~WebSessions() = default;

    // Opens a session and returns the token for the cookie; empty when it cannot be kept.
    virtual std::string open(const std::string& account) = 0;
    // The live session the token names; Missing for an unknown or expired one.
    virtual Lookup find(std::string_view token, Session& found) = 0;
    // False when the session could not be closed.
    virtual bool close(std::string_view token) = 0;
};
