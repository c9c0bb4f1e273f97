#pragma once

#include <cstdint>
#include <string>

// What an upload request asks of its owner. All three are called on the request's worker.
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
};
