#pragma once

#include "ByteStore.h"
#include "RecordStore.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// One implementation of the byte store, made fresh for one test over records of its own.
class BytePlace {
public:
    virtual ~BytePlace() = default;
    virtual ByteStore& store() = 0;
    virtual RecordStore& records() = 0;
    // The names of every photo's bytes the store holds, kept or not.
    virtual std::vector<std::string> photosHeld() = 0;
    // The temporary files of the uploads in progress.
    virtual std::vector<std::string> uploadsInProgress() = 0;
};

struct ByteStoreKind {
    std::string name;
    // Nothing, with the test failed, when the place cannot be made.
    std::function<std::unique_ptr<BytePlace>()> make;
};

// Its name, in the tests' names.
void PrintTo(const ByteStoreKind& kind, std::ostream* out);

// The behaviour every implementation of the byte store shares. Each executable instantiates it
// with the implementations it can reach.
class ByteStoreTest : public testing::TestWithParam<ByteStoreKind> {
protected:
    void SetUp() override;

    // A finished upload of `bytes`.
    std::unique_ptr<ByteStore::Upload> uploaded(const std::string& bytes);
    // Stores `bytes` as the service stores a photo it received, for an account of its own
    // unless one is given.
    RecordStore::Storing stored(const std::string& bytes, std::int64_t account = 0,
                                bool isPublic = true);
    std::int64_t accountOf(const std::string& name);

    std::unique_ptr<BytePlace> place;
    int accounts = 0;
};

// The implementations the executable tests, which it defines.
std::vector<ByteStoreKind> byteStoreKinds();

// The files in a folder, by name; none when it cannot be read.
std::vector<std::string> filesIn(const std::filesystem::path& folder);
