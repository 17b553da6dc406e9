// The discovery responder's application layer: parses each datagram of the discovery port as a
// WS-Discovery Probe and, when the Probe is for this kind of unit, POSTs a ProbeMatches message
// over HTTP/1.1 to the Probe's ReplyTo address. Nothing goes back over UDP.
#pragma once

#include "DiscoverProbe.h"
#include "Protocol.h"
#include "tcp_client.h"

#include <cstdint>

// The request header's buffer; a ReplyTo whose header does not fit it is not answered.
#define DISCOVER_HEADER_SIZE 1000
// The ProbeMatches document's buffer; a document that does not fit it is not sent.
#define DISCOVER_DOCUMENT_SIZE 16384
// How long the reply waits for the ReplyTo host's address, the connection and the listener's
// interim answer, each (ticks).
#define DISCOVER_REPLY_WAIT 200
// The console line of a ReplyTo host that gave no address.
#define DISCOVER_NO_SERVER_TEXT "Error getting server IP  %s\n"

class CDiscoverAppLayer : public CProtocol
{
  public:
    CDiscoverAppLayer() {}

    int Poll() override { return 0; }
    // Nothing is ever sent back over UDP.
    unsigned long SendData(unsigned char*, unsigned long) override { return 0; }
    // One datagram: parse, decide, wait a random 0-49 ticks and reply. Always 0.
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;
    ~CDiscoverAppLayer() override {}
    // Builds and sends the reply to the Probe in m_DiscoverProbe. Always 0.
    virtual int SendResponse(unsigned char* pData, unsigned long dwLength);

    // The ProbeMatches document for the Probe in m_DiscoverProbe, written into pOut (at most
    // dwSize bytes with its terminator): its length, or 0 when it does not fit.
    static unsigned long GenerateDocument(char* pOut, unsigned long dwSize, unsigned long dwAddress);
    // The request header for a body of dwBodyLength bytes, into pOut (DISCOVER_HEADER_SIZE
    // bytes): 1, or 0 when it does not fit.
    static int GeneratePost(unsigned char* pUnused, unsigned long dwBodyLength, char* pOut);
    // The MetadataVersion text, at most 10 digits, into pOut (11 bytes at least). 0.
    static int GenerateMDVer(unsigned char* pOut);
    // 1 when the host holds a character other than a digit or '.'.
    static int Is_DNS_Name(const char* pszHost);
    // The listener's address, first octet most significant; 0 when there is none.
    static unsigned long GetServerAddress(const char* pszHost);
    // 1 when the controller has a route to the address: its own loopback network, its own
    // network, or any address once it has a gateway; else 0.
    static int IsReachable(unsigned long dwServer);
    // The receive callback of the reply's connection: notes a "100 Continue".
    static VOID ProcessResp(UCHAR* pData, ULONG dwLength, ULONG* pDone);

    // The parser's handlers; the parser passes itself as the user argument.
    static void startElementCallback(void* pParser, const char* pszName, const char** ppAttributes);
    static void endElementCallback(void* pParser, const char* pszName);
    static void CharacterDataCallback(void* pParser, const char* pData, int nLength);

    uint32_t m_nDataLength = 0;  // length of the datagram being parsed
    unsigned char* m_pData = nullptr; // the datagram being parsed
};

extern TCP_CLIENT_STRUCT m_TCP_DiscoverClient;
extern uint8_t g_bFoundContinue;

// The responder's own random numbers (0-32767): the reply delay and MetadataVersion draw from
// it, so they neither disturb nor depend on other users of the C library's generator.
void DiscoverSeed(uint32_t dwSeed);
int DiscoverRand();
