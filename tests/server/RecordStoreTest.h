#pragma once

#include "RecordStore.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Where one implementation of the records keeps them, made fresh for one test, and how a
// store is opened on it. Several stores opened on one place share the records, as several
// instances of the service do.
class RecordPlace {
public:
    virtual ~RecordPlace() = default;
    virtual std::unique_ptr<RecordStore> open(std::string& error) = 0;
};

struct RecordStoreKind {
    std::string name;
    std::function<std::unique_ptr<RecordPlace>()> make;
};

// Its name, in the tests' names.
void PrintTo(const RecordStoreKind& kind, std::ostream* out);

// The contents a test gives the photos, by id, and every stored photo the store asked to
// compare with the new one.
struct Contents {
    std::string incoming;
    std::map<std::int64_t, std::string> stored;
    std::vector<std::int64_t> asked;

    std::function<bool(std::int64_t)> sameBytes();
};

RecordStore::NewPhoto photoOf(std::int64_t account, std::uint64_t size, bool isPublic = true,
                              std::string sha256 = {});

// The behaviour every implementation of the records shares. Each executable instantiates it
// with the implementations it can reach.
class RecordStoreTest : public testing::TestWithParam<RecordStoreKind> {
protected:
    void SetUp() override;

    std::unique_ptr<RecordStore> open();
    std::int64_t accountOf(RecordStore& store, const std::string& name);
    // Stores a photo; a new one is given the incoming content, and counted.
    RecordStore::Storing store(RecordStore& records, const RecordStore::NewPhoto& photo,
                               Contents& contents);

    std::unique_ptr<RecordPlace> place;
    int kept = 0;
};

// The implementations the executable tests, which it defines.
std::vector<RecordStoreKind> recordStoreKinds();
