#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The command line of lumivista-server.
struct ServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8080;
    std::filesystem::path data;
    std::string basePath;
    // The records in PostgreSQL (a postgresql:// URL without a password); empty: in
    // records.sqlite in the data folder.
    std::string records;
    // The photos' bytes in an S3 bucket (s3://bucket), shared by several instances; empty: in
    // the data folder. Where the store is and its keys come from the environment or from
    // objectsSettings, never from the command line.
    std::string objects;
    std::optional<std::filesystem::path> objectsSettings;
    std::optional<std::uint64_t> maximumUpload;
    std::uint64_t keepFree = std::uint64_t{1} << 30;
    // What one account's resumable uploads may have announced and not sent yet, beyond its
    // first one.
    std::uint64_t maximumUnsent = std::uint64_t{16} << 30;
    std::size_t maximumConnections = 256;
    std::size_t maximumPerAddress = 16;
    // Load balancers whose X-Forwarded-For names the client; canonical IP literals.
    std::vector<std::string> trustedProxies;
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds bodyTimeout{std::chrono::seconds(30)};
    std::uint64_t minimumBodyRate = 1024; // bytes per second; 0: none
    std::chrono::milliseconds formTimeout{std::chrono::seconds(10)};
    // HTTPS with the administrator's certificate and key, or with a certificate the service
    // makes for itself (in the data folder) for these names. Neither: plain HTTP.
    std::filesystem::path tlsCertificate;
    std::filesystem::path tlsKey;
    bool tlsSelfSigned = false;
    std::vector<std::string> tlsNames;
    std::uint64_t hashPasses = 2;
    std::size_t hashMemoryMiB = 19;

    bool help = false;
    std::string error; // not empty: the line was refused, and why

    // environment gives a variable's value, or nothing when it is unset.
    static ServerOptions
    parse(const std::vector<std::string>& arguments,
          const std::function<std::optional<std::string>(const std::string&)>& environment);
    static std::string usage();
};
