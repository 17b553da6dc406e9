// The update client's poll replies and windows: the reply elements read into the request, the
// start time text, the host taken from the URL, the partial download's name, and when an
// offered update is due (with its event-log lines).
#include "AutoUpdateHttpContext.h"
#include "AutoUpdateHttpUpdates.h"
#include "AutoUpdateSchedules.h"

#include "firmware_state.h"
#include "scratch_monitor.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{

class AutoUpdateReplyTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        txhost::reset_for_tests();
        ASSERT_TRUE(m_scratch.Start(m_monitor, "autoup-reply"));
        m_request.UseRequestId("Zentrion");
    }
    void TearDown() override
    {
        m_scratch.Stop();
        txhost::reset_for_tests();
    }

    void Parse(const std::string& body) { m_parser.Parse(body.c_str(), &m_request); }

    static struct tm At(int hour, int minute)
    {
        struct tm t;
        memset(&t, 0, sizeof t);
        t.tm_year = 2026 - 1900;
        t.tm_mon = 6;
        t.tm_mday = 15;
        t.tm_hour = hour;
        t.tm_min = minute;
        return t;
    }

    MonitorSettings m_monitor;
    ScratchMonitor m_scratch;
    CAutoUpdateHttpUpdates m_parser;
    CAutoUpdateHttpRequest m_request;
};

std::string Fdt(const std::string& attributes)
{
    return "<fdt " + attributes + "/>";
}

const char kOffer[] =
    "<Rsp><utt an=\"Zentrion\" avid=\"7\" ust=\"9/5/2024 2:00:00 PM\" ud=\"3600\"/>"
    "<fdt an=\"Zentrion\" fn=\"RW7305916.EXE\" fs=\"1234\" fh=\"ab/cd+ef==\" fid=\"42\"/></Rsp>";

} // namespace

TEST_F(AutoUpdateReplyTest, ReplyElementsFillTheRequest)
{
    struct Case
    {
        std::string body;
        std::function<std::string(const CAutoUpdateHttpRequest&)> read;
        const char* expected;
    };
    auto fdt = [](const CAutoUpdateHttpRequest& r)
    {
        return std::to_string(r.m_bFdtSeen) + " " + r.m_szFileName + " " + std::to_string(r.m_dwFileSize) +
               " " + r.m_szFileHash + " " + std::to_string(r.m_dwFileId);
    };
    auto utt = [](const CAutoUpdateHttpRequest& r)
    {
        return std::to_string(r.m_bUttSeen) + " " + std::to_string(r.m_dwAvid) + " " +
               std::to_string(r.m_dwUpdateDuration) + " " + std::to_string(r.m_dwHour) + ":" +
               std::to_string(r.m_dwMinute) + " pm" + std::to_string(r.m_dwPM);
    };
    auto start = [](const CAutoUpdateHttpRequest& r)
    {
        return std::to_string(r.m_dwMonth) + "/" + std::to_string(r.m_dwDay) + "/" +
               std::to_string(r.m_dwYear) + " " + std::to_string(r.m_dwHour) + ":" +
               std::to_string(r.m_dwMinute) + ":" + std::to_string(r.m_dwSecond) + " pm" +
               std::to_string(r.m_dwPM);
    };
    const std::string longName(250, 'N');
    const std::vector<Case> cases = {
        {kOffer, fdt, "1 RW7305916.EXE 1234 ab/cd+ef== 42"},
        {kOffer, utt, "1 7 3600 2:0 pm1"},
        // The first element of a kind counts.
        {"<R><fdt fn=\"A.EXE\" fs=\"1\"/><fdt fn=\"B.EXE\" fs=\"2\"/></R>", fdt, "1 A.EXE 1  0"},
        // Another firmware's element is passed over; one without "an" is taken.
        {"<R><utt an=\"Other\" ud=\"5\"/></R>", utt, "0 0 0 0:0 pm0"},
        {"<R><utt an=\"Other\" ud=\"5\"/><utt ud=\"6\"/></R>", utt, "1 0 6 0:0 pm0"},
        {"<R><utt an=\"Zentrion\" an2=\"Zent\" ud=\"5\"/></R>", utt, "0 0 0 0:0 pm0"},
        // Names count by their beginning; an unknown attribute's value is looked at as a name
        // (here the value "fs" takes the next name as its value).
        {"<R><fdt fnx=\"C.EXE\" x=\"fs\" fs=\"9\"/></R>", fdt, "1 C.EXE 0  0"},
        {"<R><fdt x=\"y\" fs=\"9\"/></R>", fdt, "1  9  0"},
        // An over-long name is cut to 199 characters.
        {"<R>" + Fdt("fn=\"" + longName + "\"") + "</R>",
         [](const CAutoUpdateHttpRequest& r) { return std::to_string(strlen(r.m_szFileName)); }, "199"},
        // Start times.
        {"<R><utt ust=\"9/5/2024 7:30:00 PM\"/></R>", start, "9/5/2024 7:30:0 pm1"},
        {"<R><utt ust=\"12/31/2025 11:59:58 am\"/></R>", start, "12/31/2025 11:59:58 pm0"},
        {"<R><utt ust=\"" + std::string(80, '1') + "\"/></R>", start, "0/0/0 0:0:0 pm0"},
        // A document cut short keeps what came before the cut.
        {"<R><fdt fn=\"D.EXE\" fs=\"3\"/><ut", fdt, "1 D.EXE 3  0"},
    };
    for (const Case& c : cases)
    {
        CAutoUpdateHttpRequest request;
        request.UseRequestId("Zentrion");
        m_parser.Parse(c.body.c_str(), &request);
        EXPECT_EQ(c.read(request), c.expected) << c.body;
    }
    // A later reply clears the offer but keeps the file size and id.
    Parse(kOffer);
    Parse("<R/>");
    EXPECT_EQ(fdt(m_request), "0  1234  42");
}

// A changed poll interval counts once; the same value again changes nothing.
TEST_F(AutoUpdateReplyTest, PollIntervalCountsAsChangedOnce)
{
    int32_t minutes = 0;
    Parse("<R><clt nm=\"Poll Interval\" val=\"15\"/></R>");
    EXPECT_EQ(m_request.GotCltPollInterval(&minutes), 1);
    EXPECT_EQ(minutes, 15);
    Parse("<R><clt nm=\"Poll Interval\" val=\"15\"/></R>");
    EXPECT_EQ(m_request.GotCltPollInterval(&minutes), 0);
    Parse("<R><clt val=\"20\" nm=\"Time Between Downloads\"/><clt nm=\"Other\" val=\"1\"/></R>");
    EXPECT_EQ(m_request.GotCltTimeBetweenDownloads(&minutes), 1);
    EXPECT_EQ(minutes, 20);
    EXPECT_EQ(m_request.GotCltPollInterval(&minutes), 0);
    EXPECT_EQ(minutes, 15);
}

TEST_F(AutoUpdateReplyTest, HostComesFromTheUrlAndThePortStays)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"http://h:8080/p", "h"}, {"http://h/p", "h"},
        {"http://h", "h"},        {"h/p", " "},
        {"http:///p", ""},        {"http://127.0.0.1:81/httphandler/service.ashx", "127.0.0.1"},
    };
    for (const auto& c : cases)
    {
        CAutoUpdateHttpContext context;
        context.UseServerPort(8081);
        context.UseServerURL(c.first);
        EXPECT_STREQ(context.GetHost(), c.second) << c.first;
        EXPECT_STREQ(context.GetServerURL(), c.first);
        EXPECT_EQ(context.GetServerPort(), 8081u);
    }
    CAutoUpdateHttpContext context;
    EXPECT_EQ(context.GetServerPort(), 80u);
    EXPECT_STREQ(context.GetServerURL(), " ");
    EXPECT_EQ(context.m_Metrics.m_dwPollInterval, 300u);
}

TEST_F(AutoUpdateReplyTest, PartialDownloadNameComesFromTheHash)
{
    Parse("<R><fdt fh=\"q8/Bz+3kLm9Tn0/Ay7WcUw==\"/></R>");
    char name[64];
    m_request.GetFileHashName(name, sizeof name);
    EXPECT_STREQ(name, "q8-Bz+3kLm9Tn0-Ay7WcUw");
    EXPECT_EQ(strlen(name), 22u);
}

// Windows on a 12-hour clock: when an offer is due, and the download's allowance start.
TEST_F(AutoUpdateReplyTest, OfferIsDueInsideItsWindowOnly)
{
    struct Case
    {
        const char* start; // ust
        const char* duration;
        int hour, minute;
        int due;
    };
    const std::vector<Case> cases = {
        {"1/1/2026 12:15:00 AM", "60", 0, 15, 1},   {"1/1/2026 12:15:00 AM", "60", 0, 14, 0},
        {"1/1/2026 12:15:00 AM", "60", 12, 15, 0},  {"1/1/2026 12:15:00 PM", "60", 12, 15, 1},
        {"1/1/2026 12:15:00 PM", "60", 12, 16, 1},  {"1/1/2026 12:15:00 PM", "60", 12, 17, 0},
        {"1/1/2026 2:00:00 PM", "3600", 14, 0, 1},  {"1/1/2026 2:00:00 PM", "3600", 15, 0, 1},
        {"1/1/2026 2:00:00 PM", "3600", 15, 1, 0},  {"1/1/2026 2:00:00 PM", "3600", 13, 59, 0},
        {"1/1/2026 11:00:00 PM", "7200", 0, 30, 0}, // no window runs past midnight
    };
    for (const Case& c : cases)
    {
        CAutoUpdateSchedules schedules;
        Parse(std::string("<R><utt ust=\"") + c.start + "\" ud=\"" + c.duration +
              "\"/><fdt fn=\"RW7305916.EXE\"/></R>");
        schedules.CheckForFirmwareUpdateRequest(m_request);
        ASSERT_EQ(schedules.IsPending(), 1);
        EXPECT_EQ(schedules.CheckForFirmwareUpdateRequestPending(At(c.hour, c.minute)), c.due)
            << c.start << " at " << c.hour << ":" << c.minute;
    }
    EXPECT_EQ(LogCount(1, "AutoUpdateSchedules: Assign = 02:00 PM Duration = 3600"), 4);
    EXPECT_EQ(LogCount(1, "AutoUpdateSchedules: Update = 15:00"), 1);
}

TEST_F(AutoUpdateReplyTest, OnlyAnOfferOfTheOwnImageWaits)
{
    const std::vector<std::pair<std::string, int>> cases = {
        {"<fdt fn=\"RW7305916.EXE\"/>", 1},
        {"<fdt fn=\"KM52819.EXE\"/>", 0},
        {"<fdt fn=\"RW7305916.EXEX\"/>", 0},
        {"<fdt fn=\"RW7305916.EX\"/>", 0},
        {"<fdt an=\"Other\" fn=\"RW7305916.EXE\"/>", 0},
    };
    for (const auto& c : cases)
    {
        CAutoUpdateSchedules schedules;
        Parse("<R><utt ust=\"1/1/2026 2:00:00 PM\" ud=\"60\"/>" + c.first + "</R>");
        schedules.CheckForFirmwareUpdateRequest(m_request);
        EXPECT_EQ(schedules.IsPending(), c.second) << c.first;
    }
    // A reply without an offer cancels the waiting one.
    CAutoUpdateSchedules schedules;
    Parse("<R><fdt fn=\"RW7305916.EXE\"/></R>");
    schedules.CheckForFirmwareUpdateRequest(m_request);
    ASSERT_EQ(schedules.IsPending(), 1);
    Parse("<R><clt nm=\"Poll Interval\" val=\"5\"/></R>");
    schedules.CheckForFirmwareUpdateRequest(m_request);
    EXPECT_EQ(schedules.IsPending(), 0);
}

// The allowance counts from the window's whole hour on the same day, whatever the host's zone.
TEST_F(AutoUpdateReplyTest, AllowanceStartsAtTheWindowsHour)
{
    setenv("TZ", "America/New_York", 1);
    tzset();
    Parse("<R><utt ust=\"7/15/2026 2:30:00 PM\" ud=\"1800\"/></R>");
    const struct tm now = At(14, 40);
    EXPECT_EQ(m_request.GetTodaysStartTimestamp(&now), 1784124000); // 2026-07-15 14:00 by calendar.timegm
    Parse("<R><utt ust=\"7/15/2026 12:05:00 AM\" ud=\"1800\"/></R>");
    EXPECT_EQ(m_request.GetTodaysStartTimestamp(&now), 1784073600);
    unsetenv("TZ");
    tzset();
}
