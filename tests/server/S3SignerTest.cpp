#include "S3Signer.h"

#include <gtest/gtest.h>

namespace {

// The signed requests of AWS's published Signature Version 4 examples for S3 (a request signed
// in one chunk), with the example keys, bucket and day they use.
constexpr std::string_view exampleHost = "examplebucket.s3.amazonaws.com";
constexpr std::string_view exampleDate = "20130524T000000Z";
constexpr std::string_view emptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SignedExample {
    const char* name;
    std::string_view method;
    std::string_view path;
    std::string_view query;
    std::vector<S3Signer::Header> extraHeaders;
    std::string_view payloadHash;
    std::string_view signedHeaders;
    std::string_view signature;
};

const SignedExample examples[] = {
    {"GetObjectWithRange",
     "GET",
     "/test.txt",
     "",
     {{"Range", "bytes=0-9"}},
     emptyHash,
     "host;range;x-amz-content-sha256;x-amz-date",
     "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    {"PutObject",
     "PUT",
     "/test%24file.text",
     "",
     {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
     "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
     "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
     "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
    {"GetBucketLifecycle",
     "GET",
     "/",
     "lifecycle",
     {},
     emptyHash,
     "host;x-amz-content-sha256;x-amz-date",
     "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
    {"ListObjects",
     "GET",
     "/",
     "max-keys=2&prefix=J",
     {},
     emptyHash,
     "host;x-amz-content-sha256;x-amz-date",
     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
};

TEST(S3SignerTest, SignsAwsPublishedExamples) {
    const S3Signer signer("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                          "us-east-1");
    for (const auto& example : examples) {
        SCOPED_TRACE(example.name);
        std::vector<S3Signer::Header> headers = example.extraHeaders;
        headers.push_back({"Host", std::string(exampleHost)});
        headers.push_back({"x-amz-content-sha256", std::string(example.payloadHash)});
        headers.push_back({"x-amz-date", std::string(exampleDate)});
        EXPECT_EQ(signer.authorization(example.method, example.path, example.query, headers,
                                       example.payloadHash, exampleDate),
                  "AWS4-HMAC-SHA256 "
                  "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                  "SignedHeaders=" +
                      std::string(example.signedHeaders) +
                      ",Signature=" + std::string(example.signature));
    }
}

TEST(S3SignerTest, HashesThePayload) {
    EXPECT_EQ(S3Signer::sha256Hex(""), emptyHash);
    EXPECT_EQ(S3Signer::sha256Hex("Welcome to Amazon S3."),
              "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
}

TEST(S3SignerTest, EncodesAllButUnreservedCharacters) {
    const struct {
        std::string_view text;
        bool keepSlash;
        std::string_view encoded;
    } cases[] = {
        {"photos/ab-c_d.e~f", true, "photos/ab-c_d.e~f"},
        {"photos/ab", false, "photos%2Fab"},
        {"a b+c=d&e", false, "a%20b%2Bc%3Dd%26e"},
        {"\r\n\"\\", true, "%0D%0A%22%5C"},
        {"\xc3\xa9\xff", true, "%C3%A9%FF"},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(S3Signer::uriEncode(entry.text, entry.keepSlash), entry.encoded) << entry.text;
}

} // namespace
