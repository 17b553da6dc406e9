// Shared set-up of the discovery responder's unit tests: a fresh kernel in virtual time with the
// boot monitor (its console kept), the shared buffers, and a responder layer whose reply step
// is replaced by a recorder of the Probe record as the reply would read it.
#pragma once

#include "DiscoverAppLayer.h"
#include "Managers.h"
#include "kernel_jobs.h"
#include "scratch_monitor.h"
#include "shared_buffers.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace discovery_test
{

// What the reply step saw: the record and the document it would send.
struct Answer
{
    CDiscoverProbe probe;
    std::string document;
};

class RecordingLayer : public CDiscoverAppLayer
{
  public:
    int SendResponse(unsigned char*, unsigned long) override
    {
        Answer a;
        m_DiscoverProbe.m_strReplyMessageID = "12345678-9abc-def0-1234-56789abcdef0";
        m_DiscoverProbe.m_strMetadataVersion = "42";
        a.probe = m_DiscoverProbe;
        std::string buffer(64 * 1024, '\0');
        const unsigned long n = GenerateDocument(buffer.data(), buffer.size(), 0xC0A80107UL); // 192.168.1.7
        a.document.assign(buffer.data(), n);
        answer = a;
        return 0;
    }
    std::optional<Answer> answer;
};

class DiscoveryTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        monitor_.stdout_writer = [this](const char* data, size_t length) { console_.append(data, length); };
        ASSERT_TRUE(scratch_.Start(monitor_, "discovery-test", "state"));
        txhost::with_cpu([] { InitBuffers(); });
        txhost::start_scheduler();
    }
    void TearDown() override
    {
        scratch_.Stop();
        txhost::reset_for_tests();
    }

    // Hands the datagram to the layer in a kernel thread; the answer, when there was one.
    std::optional<Answer> Probe(const std::string& datagram)
    {
        layer_.answer.reset();
        std::string copy = datagram;
        EXPECT_TRUE(testsupport::RunInThread(
            [&] { layer_.ProcessData(reinterpret_cast<unsigned char*>(copy.data()), copy.size()); }, 1000,
            {"udp thread", 8, false}));
        return layer_.answer;
    }

    std::string console_;
    MonitorSettings monitor_;
    testsupport::ScratchMonitor scratch_;
    RecordingLayer layer_;
};

// A Probe as tools send it, with named parts that a case may replace.
struct ProbeParts
{
    std::string envelope_attrs =
        "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
        "xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
        "xmlns:dn=\"http://standards.example.com/contracts/Ostrelmark_3_0\"";
    std::string message_id = "<wsa:MessageID>urn:uuid:0a6dc791-2be6-4991-9af1-454778a1917a</wsa:MessageID>";
    std::string reply_to =
        "<wsa:ReplyTo><wsa:Address>http://127.0.0.1:8080/probe/reply</wsa:Address></wsa:ReplyTo>";
    std::string to = "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>";
    std::string action = "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>";
    std::string types = "<wsd:Types>dn:Display</wsd:Types>";
    std::string scopes = "<wsd:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc2396\">"
                         "http://standards.example.com/scopes/morvane/Kvr/Xum</wsd:Scopes>";
    std::string extra_header;

    std::string Text() const
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
               "<soap:Envelope " +
               envelope_attrs + "><soap:Header>" + message_id + reply_to + to + action + extra_header +
               "</soap:Header><soap:Body><wsd:Probe>" + types + scopes + "</wsd:Probe></soap:Body></soap:Envelope>";
    }
};

} // namespace discovery_test
