#pragma once
// Every request the emulator received, in order of arrival, with its headers and body. Bodies are
// bounded: multipart uploads (file and log chunks) and bodies above a size keep only their length
// and CRC-32 unless told otherwise, so a large upload does not stay in memory once per request.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Emulator {

struct RequestRecord {
    std::uint64_t sequence = 0;  // order of arrival, from 1
    std::string method;
    std::string path;   // as sent, decoded, without the query
    std::string query;  // the raw query text after "?", empty when none
    std::multimap<std::string, std::string> headers;  // names as sent
    std::optional<std::string> body;  // absent when only the length and CRC were kept
    std::size_t bodyLength = 0;
    std::uint32_t bodyCRC = 0;
    int status = 0;  // the status answered (0 when the connection was dropped)
    std::string refusal;  // why the emulator refused the request (empty when it did not)

    std::optional<std::string> header(const std::string& name) const;  // ASCII case-insensitive
};

struct BodyRetention {
    bool keepMultipartBodies = false;
    std::size_t maxKeptBodyBytes = 1 << 20;
    std::size_t maxRecords = 100000;  // the oldest records go first
};

}  // namespace Emulator
