#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Base64 with the standard alphabet and "=" padding, without line breaks. The codec keeps its
// own plain and text buffers, which only ever grow, so one object can be reused for many
// conversions without allocating each time. After Encode the text is a zero-terminated C string.
class CBase64Codec {
public:
    // Four bytes or sextets handed between the group steps, with how many of them carry data.
    struct Group {
        std::uint8_t data[4];
        std::uint8_t count;
    };

    CBase64Codec() = default;
    CBase64Codec(const CBase64Codec&) = delete;
    CBase64Codec& operator=(const CBase64Codec&) = delete;
    CBase64Codec(CBase64Codec&&) = delete;
    CBase64Codec& operator=(CBase64Codec&&) = delete;

    virtual ~CBase64Codec();

    // A null pointer leaves both buffers as they are.
    virtual void EncodeText(const char* zeroTerminated);
    virtual void Encode(const std::uint8_t* bytes, std::size_t count);
    // A null pointer leaves both buffers as they are.
    virtual void DecodeText(const char* zeroTerminated);
    // White space and characters outside the alphabet are skipped; padding counts as a zero
    // sextet wherever it stands.
    virtual void Decode(const char* text, std::size_t length);

    // Both are null until the buffer is first used.
    virtual const std::uint8_t* PlainData() const;
    virtual const char* TextData() const;
    virtual std::size_t PlainLength() const;
    virtual std::size_t TextLength() const;

    // Makes the buffer hold at least size bytes, all zero, and empties it.
    virtual void ResetText(std::size_t size);
    virtual void ResetPlain(std::size_t size);
    // Keeps the bytes of text that are not white space.
    virtual void SetTextStripped(const char* text, std::size_t length);
    virtual void SetPlain(const std::uint8_t* bytes, std::size_t count);

protected:
    // Writes the four characters for up to three bytes at position in the text.
    virtual void EncodeGroup(const Group& bytes, std::size_t position);
    // Writes the three bytes of four sextets at position in the plain buffer.
    virtual void DecodeGroup(const Group& sextets, std::size_t position);
    virtual Group SplitGroup(const Group& bytes) const;
    virtual Group JoinGroup(const Group& sextets) const;

public:
    virtual bool IsSpace(std::uint8_t byte) const;

    std::size_t PlainCapacity() const { return plainCapacity; }
    std::size_t TextCapacity() const { return textCapacity; }

private:
    std::unique_ptr<std::uint8_t[]> plain;
    std::unique_ptr<std::uint8_t[]> text;
    std::size_t plainCapacity = 0;
    std::size_t textCapacity = 0;
    std::size_t plainLength = 0;
    std::size_t textLength = 0;
};
