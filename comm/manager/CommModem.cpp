// The modem on serial port 1: the check through the boot monitor's console for something that
// echoes "AT\r", and the initialisation through driver 0 (a reset pulse on the board's modem
// control line, the initialisation string, the answer).
//
// The budgets below are counts of board calls that the board spends as delays. Here they are
// spent as controller time: a console poll or a driver read takes about 10 us (1000 a tick), a
// lone watchdog call about 1 us (10,000 a tick). A poll or read that finds nothing stands for a
// whole tick's worth of them and lets a tick pass, so a wait costs the processor nothing.
#include "CommModem.h"

#include "Comm.h"
#include "mon_services.h"

#include <algorithm>

namespace
{

constexpr uint32_t kPollsPerTick = 1000;
constexpr uint32_t kWatchdogCallsPerTick = 10000;

// The check: the counter of characters sent and of polls that found nothing.
constexpr uint32_t kCheckGiveUp = 200001; // a character's echo is given up here
constexpr uint32_t kCheckLimit = 200000;  // the check has failed at or past this
constexpr int kCheckDiscardMax = 300;     // pending console characters thrown away first

// The initialisation.
constexpr uint32_t kEchoReads = 2000000;  // reads of driver 0 for each echoed character
constexpr uint32_t kAnswerReads = 400000; // reads of driver 0 waiting for the answer
constexpr uint32_t kModemLine = 0x0080;   // modem control line in the board control register

// Waits `dwCalls` watchdog calls' worth of controller time, serving the watchdog each tick.
// Fractions of a tick are carried to the next wait.
class CWatchdogWait
{
  public:
    void Wait(uint32_t dwCalls)
    {
        m_dwCarry += dwCalls;
        mon_watchdog();
        while (m_dwCarry >= kWatchdogCallsPerTick)
        {
            m_dwCarry -= kWatchdogCallsPerTick;
            tx_thread_sleep(1);
            mon_watchdog();
        }
    }

  private:
    uint32_t m_dwCarry = 0;
};

// Sets or clears the modem control line, leaving the other bits of the register as they are.
void SetModemLine(bool bOn)
{
    const uint32_t dwValue = mon_readnwriteCS3(1, 0);
    mon_readnwriteCS3(0, bOn ? (dwValue | kModemLine) : (dwValue & ~kModemLine));
}

// A poll or read that found nothing: a tick's worth of them (at most up to the limit) passes.
void IdleTick(uint32_t& dwCount, uint32_t dwLimit)
{
    dwCount += std::min(kPollsPerTick, dwLimit - dwCount);
    tx_thread_sleep(1);
}

} // namespace

void puts2(const char* szText)
{
    if (szText == nullptr)
        return;
    while (*szText != '\0')
        mon_putchar(*szText++);
}

int CComm::CheckForModem()
{
    static const char kAt[] = "AT\r";

    mon_docommand("idev -d0 console", 0);
    for (int nDiscarded = 0; nDiscarded < kCheckDiscardMax && mon_gotachar() != 0; nDiscarded++)
        mon_getchar();

    uint32_t dwCount = 0;
    bool bFailed = false;
    for (int i = 0; kAt[i] != '\0' && !bFailed; i++)
    {
        mon_putchar(kAt[i]);
        dwCount++;
        while (dwCount < kCheckGiveUp)
        {
            mon_watchdog();
            if (mon_gotachar() != 0)
            {
                if ((mon_getchar() & 0xFF) != static_cast<unsigned char>(kAt[i]))
                    bFailed = true;
                break;
            }
            IdleTick(dwCount, kCheckGiveUp);
        }
    }

    if (!bFailed && dwCount < kCheckLimit)
    {
        mon_docommand("idev -d1 console", 0);
        return 1;
    }
    mon_putchar('\n');
    mon_docommand("idev -d1 console", 0);
    return 0;
}

int CComm::InitModem(bool bReset)
{
    CFynSerialDriver& driver = m_SerialDriver[0];

    if (bReset)
    {
        CWatchdogWait wait;
        SetModemLine(true);
        wait.Wait(1000);
        SetModemLine(false);
        wait.Wait(500000);
        SetModemLine(true);
        wait.Wait(10000000);
    }

    // Each character of the string, then its echo. The last byte read carries over: a character
    // equal to the one before it finds its echo already read.
    int nLast = -1;
    for (size_t i = 0; i < sizeof m_szModemInit && m_szModemInit[i] != '\0'; i++)
    {
        const int nChar = static_cast<unsigned char>(m_szModemInit[i]);
        driver.WriteChar(static_cast<unsigned char>(nChar));
        uint32_t dwReads = 0;
        while (nLast != nChar)
        {
            if (dwReads >= kEchoReads)
                return 0;
            driver.ReadChar(&nLast);
            if (nLast < 0)
                IdleTick(dwReads, kEchoReads);
            else
            {
                dwReads++;
                mon_putchar(static_cast<char>(nLast));
            }
        }
    }
    mon_putchar('\n');

    uint32_t dwReads = 0;
    while (dwReads < kAnswerReads)
    {
        int nValue = -1;
        driver.ReadChar(&nValue);
        if (nValue == '0' || nValue == 'O')
        {
            if (driver.GetDCD() == 0)
                return 0;
            m_bModemPresent = 1;
            puts2("Modem Initialized\n\r");
            if (CCommEntry* pEntry = GetEntry(0))
                pEntry->m_byType = COMM_TYPE_MODEM;
            return 1;
        }
        mon_watchdog();
        if (nValue < 0)
            IdleTick(dwReads, kAnswerReads);
        else
            dwReads++;
    }
    puts2("Modem Init Failed\n\r");
    if (CCommEntry* pEntry = GetEntry(0))
        pEntry->m_byType = COMM_TYPE_MODEM;
    return 1;
}
