// The Kest application layer over a recording lower layer that stands for the data link: each
// reply the layer sends is kept.
#pragma once

#include "KestApplicationLayer.h"
#include "ProtocolStack.h"

#include <cstdint>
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
    CKestApplicationLayer app;
    Link link;
};

} // namespace kesttest
