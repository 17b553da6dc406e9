// The Kest application layer over a recording lower layer that stands for the data link: each
// reply the layer sends is kept.
#pragma once

#include "KestApplicationLayer.h"
#include "ProtocolStack.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kesttest
{

using Bytes = std::vector<uint8_t>;

class Link : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char* pData, unsigned long dwLength) override
    {
        replies.emplace_back(pData, pData + dwLength);
        return 0;
    }
    int ProcessData(unsigned char*, unsigned long) override { return -1; }
    std::vector<Bytes> replies;
};

class Stack : public CProtocolStack
{
  public:
    Stack() { WireLayers({&app, &link}); }
    int Poll() override { return 0; }
    // Hands the layer one request with its checksum byte behind it (zeros follow in memory, past
    // the length given); the status byte of its reply, 0xFF without one.
    uint8_t Answer(Bytes request)
    {
        uint8_t sum = 0;
        for (uint8_t b : request)
            sum = static_cast<uint8_t>(sum + b);
        const size_t length = request.size() + 1;
        request.push_back(static_cast<uint8_t>(0 - sum));
        request.resize(length + 256, 0);
        link.replies.clear();
        app.ProcessData(request.data(), length);
        return link.replies.empty() || link.replies.back().size() < 3 ? 0xFF : link.replies.back()[2];
    }
    CKestApplicationLayer app;
    Link link;
};

// The little-endian value into the request at the offset.
inline void PutLittle(Bytes& request, size_t at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        request[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// 80 01: an upload of the name opens, of size bytes in blocks of blockSize.
inline Bytes UploadOpenRequest(const std::string& name, uint32_t size, uint16_t blockSize, uint32_t stamp = 0)
{
    const uint32_t count = size == 0 || blockSize == 0 ? 1 : (size + blockSize - 1) / blockSize;
    Bytes request = {0x80, 1, 0};
    request.resize(131, 0);
    std::copy(name.begin(), name.end(), request.begin() + 3);
    PutLittle(request, 113, stamp, 4);
    PutLittle(request, 117, count & 0xFFFF, 2);
    PutLittle(request, 119, blockSize, 2);
    PutLittle(request, 121, size, 4);
    PutLittle(request, 129, count >> 16, 2);
    return request;
}

// 80 05: the upload's block of that number (from 1), its data in a string or in bytes.
template <typename Data> Bytes UploadBlockRequest(uint32_t number, const Data& data)
{
    Bytes request = {0x80, 5, 0};
    request.resize(9, 0);
    PutLittle(request, 3, number, 4);
    request.insert(request.end(), data.begin(), data.end());
    return request;
}

// A name's field in a request: 110 bytes, the name and zeros.
inline Bytes NameField(const std::string& name)
{
    Bytes field(110, 0);
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(name.size(), 110)),
              field.begin());
    return field;
}

// An upload's requests: the open and every block of blockSize bytes.
inline std::vector<Bytes> UploadRequests(const std::string& name, const std::string& data,
                                         uint16_t blockSize = 246)
{
    std::vector<Bytes> requests = {UploadOpenRequest(name, static_cast<uint32_t>(data.size()), blockSize)};
    for (size_t at = 0, number = 1; at < data.size(); at += blockSize, number++)
        requests.push_back(UploadBlockRequest(static_cast<uint32_t>(number), data.substr(at, blockSize)));
    return requests;
}

} // namespace kesttest
