#pragma once

#include <cstdint>
#include <string>

// What an upload request asks of its owner. All of them are called on the request's worker.
class CUploadListener {
public:
    virtual ~CUploadListener() = default;

    // The exchange ended: status is the answer's statusCode, or -1 when none came back.
    virtual void OnUploadFinished(std::int32_t status, const std::u16string& errorText) = 0;
    // Percent of the current file sent; fileName is the UTF-8 name without folders.
    virtual void OnUploadProgress(const std::string& fileName, std::int32_t percent) = 0;
    // Takes currentPath (a full UTF-8 path, empty for none) off the queue, and hands out the
    // next path to send in nextPath, or "" when there is none.
    virtual void NextFile(const std::string& currentPath, std::string& nextPath) = 0;
    // The current file could not be sent whole (it could not be opened, or it shrank while it
    // was read): its part went out with the skip part, and it has not been published, whatever
    // the answer says. Called in place of NextFile, before OnUploadFinished; reason says why,
    // for the user. The file stays the owner's to try again.
    virtual void OnFileNotSent(const std::string& path, const std::u16string& reason) {
        static_cast<void>(path);
        static_cast<void>(reason);
    }
};
