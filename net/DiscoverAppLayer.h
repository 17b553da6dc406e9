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
// How long the whole exchange of one reply may take (the ReplyTo host's address, the
// connection, the listener's interim answer and the document), ticks: a listener on the sign's
// network answers far sooner, and one that does not is given up before it holds up other Probes.
#define DISCOVER_REPLY_WAIT 50
// A reply whose turn comes later than this after its Probe came is dropped (ticks).
#define DISCOVER_ANSWER_LIMIT 150
// A datagram that waited behind others for longer than this is dropped unread (ticks).
#define DISCOVER_BACKLOG_LIMIT 100
// Replies that wait for their time at once; a further one takes the place of the oldest.
#define DISCOVER_PENDING_REPLIES 4
// The console line of a ReplyTo host that gave no address.
#define DISCOVER_NO_SERVER_TEXT "Error getting server IP  %s\n"

class CUDPDriver;

class CDiscoverAppLayer : public CProtocol
{
  public:
    CDiscoverAppLayer() {}

    // Sends the replies whose time has come: the ticks until the next one is due, 0 when none
    // waits. The link calls it before each receive, so no reply waits behind a quiet port.
    int Poll() override;
    // Nothing is ever sent back over UDP.
    unsigned long SendData(unsigned char*, unsigned long) override { return 0; }
    // One datagram: parse, decide, and reply a random 0-49 ticks later (the reply waits in a
    // queue meanwhile, so the next datagrams are read at once). Always 0.
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;
    ~CDiscoverAppLayer() override {}
    // Builds the reply to the Probe in m_DiscoverProbe and queues it to go out once the
    // delay ProcessData drew has passed. Always 0.
    virtual int SendResponse(unsigned char* pData, unsigned long dwLength);

    // The ProbeMatches document for the Probe in m_DiscoverProbe, written into pOut (at most
    // dwSize bytes with its terminator): its length, or 0 when it does not fit.
    static unsigned long GenerateDocument(char* pOut, unsigned long dwSize, unsigned long dwAddress);
    // The same for the given Probe record.
    static unsigned long GenerateDocument(const CDiscoverProbe& probe, char* pOut, unsigned long dwSize,
                                          unsigned long dwAddress);
    // The request header for a body of dwBodyLength bytes, into pOut (DISCOVER_HEADER_SIZE
    // bytes): 1, or 0 when it does not fit.
    static int GeneratePost(unsigned char* pUnused, unsigned long dwBodyLength, char* pOut);
    // The same for the given Probe record.
    static int GeneratePost(const CDiscoverProbe& probe, unsigned long dwBodyLength, char* pOut);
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
    // The link below, which tells how long a datagram waited behind others; null when none.
    CUDPDriver* m_pLink = nullptr;

  private:
    // The exchange of one reply with the Probe's listener: the header, the listener's "100
    // Continue", then the document, all within DISCOVER_REPLY_WAIT.
    static void PostReply(const CDiscoverProbe& probe);

    ULONG m_dwReplyDelay = 0; // the delay ProcessData drew for the reply it asks for
};

extern TCP_CLIENT_STRUCT m_TCP_DiscoverClient;
extern uint8_t g_bFoundContinue;

// The responder's own random numbers (0-32767): the reply delay and MetadataVersion draw from
// it, so they neither disturb nor depend on other users of the C library's generator.
void DiscoverSeed(uint32_t dwSeed);
int DiscoverRand();
