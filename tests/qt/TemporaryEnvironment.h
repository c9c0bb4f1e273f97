#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <map>
#include <optional>

// Points HOME, XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR, TMPDIR and LUMIVISTA_SERVICE
// at a temporary folder of its own for as long as it lives, so that nothing a test does reaches
// the real user's files; the previous values come back when it goes.
class TemporaryEnvironment final {
public:
    TemporaryEnvironment();
    ~TemporaryEnvironment();

    TemporaryEnvironment(const TemporaryEnvironment&) = delete;
    TemporaryEnvironment& operator=(const TemporaryEnvironment&) = delete;

    bool isValid() const { return valid; }
    QString path(const QString& relative = {}) const;
    // The folder the program keeps its lock and socket in when XDG_RUNTIME_DIR is unset.
    QString fallbackRuntimeFolder() const;

    // Sets (or, with no value, removes) a variable until the environment goes.
    void set(const char* name, const std::optional<QByteArray>& value);

    // The environment for a program a test starts: the current one, offscreen.
    static QProcessEnvironment forProgram();

private:
    QTemporaryDir root;
    std::map<QByteArray, std::optional<QByteArray>> saved;
    bool valid = false;
};
