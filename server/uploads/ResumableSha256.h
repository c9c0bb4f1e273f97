#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct SHA256state_st;

// A SHA-256 over bytes that arrive in pieces, perhaps across restarts of the service: its
// state can be saved next to the bytes it covers and taken up again, so that the digest of a
// whole upload needs no second reading of its file.
class ResumableSha256 final {
public:
    ResumableSha256();
    ~ResumableSha256();
    ResumableSha256(const ResumableSha256&) = delete;
    ResumableSha256& operator=(const ResumableSha256&) = delete;

    void add(std::string_view bytes);
    // How many bytes were added, from the first.
    std::uint64_t size() const;
    // The digest of every byte added, 32 raw bytes; more may still be added after.
    std::string digest() const;

    // The state as bytes to keep, and the state taken up from them. Nothing when they are
    // not a state, or a state of another count of bytes than `size`.
    std::string saved() const;
    static std::unique_ptr<ResumableSha256> restored(std::string_view saved, std::uint64_t size);
    // The same for a state of any count of bytes, which size() then tells.
    static std::unique_ptr<ResumableSha256> restored(std::string_view saved);

private:
    std::unique_ptr<SHA256state_st> context;
};
